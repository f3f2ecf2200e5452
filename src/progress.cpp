/*
 * Keeps one status line up to date while a copy runs elsewhere. The constructor starts a thread in
 * show(), which sleeps between deadlines, reads the shared atomic count and writes the text that
 * progress_text builds. The destructor sets a flag under the mutex, wakes the thread and joins it,
 * so the count must outlive the object.
 */
#include "progress.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "file_io.h"
#include "platform/interrupt.h"
#include "platform/system.h"

namespace kelvaro {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto first_showing = std::chrono::seconds(1);
constexpr auto between_updates = std::chrono::milliseconds(250);

// A byte count with a binary unit: "512 B", "1.5 KiB", "340 MiB".
std::string human_size(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so that the index stays inside the table.
  while (bytes >= 1024 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  // One decimal is shown only below 10 of a larger unit: 1536 bytes give "1.5 KiB", 10240 give "10
  // KiB".
  std::snprintf(text, sizeof text, unit == 0 || bytes >= 10 ? "%.0f %s" : "%.1f %s", bytes,
                units[unit]);
  return text;
}

std::string duration(double seconds) {
  const auto total = static_cast<std::uint64_t>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, total / 3600,
                  total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, total / 60, total % 60);
  }
  return text;
}

}  // namespace

bool shows_progress(int fd) { return is_terminal(fd); }

std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds) {
  std::string text = human_size(static_cast<double>(done));
  text.append(" of ").append(human_size(static_cast<double>(total)));
  char percent[16];
  // The cast cuts the fraction off, so 999 of 1000 shows 99%. A total of zero counts as complete,
  // which avoids dividing by it.
  std::snprintf(percent, sizeof percent, " (%d%%)",
                total == 0 ? 100 : static_cast<int>(100.0 * static_cast<double>(done) /
                                                    static_cast<double>(total)));
  text += percent;
  // Without time or bytes there is no rate, and the time left would divide by zero.
  if (seconds <= 0 || done == 0) return text;
  // The rate is the average since the start: 100 of 400 MiB after 10 seconds is 10 MiB/s, and the
  // other 300 MiB give "0:30 left".
  const double rate = static_cast<double>(done) / seconds;
  text.append(", ").append(human_size(rate)).append("/s, ");
  text.append(duration(static_cast<double>(total - done) / rate)).append(" left");
  return text;
}

ProgressLine::ProgressLine(int fd, std::uint64_t total, const std::atomic<std::uint64_t>& done)
    : fd_(fd), total_(total), done_(done) {
  // The line is a courtesy: without a thread, the copy goes on without it.
  try {
    // A new thread inherits the signal mask of the one that starts it, so the block has to be in
    // place before the thread is made.
    const InterruptsBlocked blocked;
    thread_ = std::thread([this] { show(); });
  } catch (const std::system_error&) {
  }
}

ProgressLine::~ProgressLine() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between show()'s test of it
    // and its sleep, where it would be lost.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_one();
  // Not joinable when the thread could not be started.
  if (thread_.joinable()) thread_.join();
}

void ProgressLine::show() {
  const Clock::time_point start = Clock::now();
  bool shown = false;
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = start + first_showing;
  // The wait gives up the mutex while it sleeps. It returns false at the deadline, which draws the
  // line, and true once stopping_ is set, which ends the loop.
  while (!stop_requested_.wait_until(lock, next, [this] { return stopping_; })) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::string line("\r");
    line.append(progress_text(done_.load(std::memory_order_relaxed), total_, seconds));
    // Clears what a longer earlier line left to the right.
    line.append("\033[K");
    // A line that cannot be written is no reason to stop the copy.
    static_cast<void>(write_all(fd_, line.data(), line.size()));
    shown = true;
    // Counted from the last deadline, not from now, so that the time spent writing does not add
    // up.
    next += between_updates;
  }
  if (shown) {
    static const char erase[] = "\r\033[K";
    // The size leaves out the string's closing null.
    static_cast<void>(write_all(fd_, erase, sizeof erase - 1));
  }
}

}  // namespace kelvaro
