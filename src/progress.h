// A line on standard error that shows how far a long copy has come: bytes
// done of the total, the rate and the time left. Only on a terminal, so
// that nothing changes for scripts and pipes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kelvaro {

// Whether `fd` is a terminal that progress should be shown on.
bool shows_progress(int fd);

// The line for `done` of `total` bytes after `seconds`, without the
// carriage return and the erasing that surround it.
std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds);

class ProgressLine {
 public:
  // Watches `done` grow towards `total`. The line appears on `fd` once the
  // copy has run for a second, and changes four times a second.
  ProgressLine(int fd, std::uint64_t total, const std::atomic<std::uint64_t>& done);
  // Stops, and erases the line if it was shown.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void show();

  const int fd_;
  const std::uint64_t total_;
  const std::atomic<std::uint64_t>& done_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvaro
