// The line on standard error that shows, on a terminal, what a run is doing
// while a user may wait on it: looking at the files, keeping the bytes the
// block will overwrite, reserving space (how far through the block), copying
// (bytes done of the total, the rate over the last seconds, the time left,
// or how long nothing has moved), copying into and out of a temporary file,
// flushing to a device, each step of undoing a failed run, closing the
// destination; and, once a run that showed it has copied the block, a
// closing line in its place. Only on a terminal, so that nothing changes
// for scripts and pipes; every text it shows is built here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/byte_range.h"
#include "copy/copy.h"
#include "undo/undo_step.h"

namespace kelvaro {

// Whether `fd` is a terminal that progress should be shown on.
bool shows_progress(int fd);

// The rate at which a count grows, over the last few seconds of samples.
class RecentRate {
 public:
  // How far back the rate looks, and how long nothing may move before the
  // line says so.
  static constexpr double window_seconds = 5;
  static constexpr double stall_seconds = 2;

  // Starts over, as at the beginning of a phase.
  void restart(double seconds, std::uint64_t count);
  void add(double seconds, std::uint64_t count);
  // Per second, over the window; none until the samples span half a second.
  std::optional<double> per_second() const;
  // How long the count has stayed as it is.
  double unchanged_for(double seconds) const;

 private:
  struct Sample {
    double seconds;
    std::uint64_t count;
  };
  std::deque<Sample> samples_;
  double last_change_ = 0;
};

// The texts, without the carriage return and the erasing around them.
// `rate` is per second; `stalled` how long nothing has moved; `seconds`
// how long the phase has taken.
std::string copying_text(CopyPhase phase, std::uint64_t done, std::uint64_t total,
                         std::optional<double> rate, double stalled);
// Reserving never says stalled: one step of it may take seconds.
std::string reserving_text(CopyPhase phase, std::uint64_t passed, std::uint64_t total,
                           std::optional<double> rate, double seconds);
// For the phases that show only how long they have taken.
std::string phase_time_text(CopyPhase phase, double seconds);
// `stop_seen`: a stop came during the flush, which goes on.
std::string flushing_text(std::optional<std::uint64_t> unwritten, double seconds,
                          bool stop_seen = false);
std::string undo_text(UndoStep step, double seconds);
std::string closing_destination_text(double seconds);
std::string closing_text(std::uint64_t bytes, double seconds);
// `text` cut to fit a line of a terminal `columns` wide (0: not known)
// with the cursor still on it: a line that wrapped could not be redrawn
// in place.
std::string fitted(std::string text, unsigned columns);

class ProgressLine final : public ThreadBeside {
 public:
  // Shows nothing with `fd` -1. Otherwise watches `done` grow towards
  // `total` (twice over for a staged copy), and while reserving `reserved`,
  // in the phases `phase` names. The line appears on `fd` once the run has
  // gone on for 0.3 seconds, changes four times a second, and at once when
  // the phase changes.
  ProgressLine(int fd, std::uint64_t total, const std::atomic<std::uint64_t>& done,
               const std::atomic<std::uint64_t>& reserved, const std::atomic<CopyPhase>& phase);
  // Stops, and erases the line if it is shown.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The copy is done and `range` of the device `fd` is being flushed.
  void flushing(int fd, ByteRange range);
  // The flush has returned: the line asks nothing more of `fd`, which may
  // be closed from now on.
  void flushed();
  // The copy failed or was stopped, and undoing it has come to `step`.
  void undoing(UndoStep step);
  // The destination is being closed; the line asks nothing more of the
  // descriptor it was told of.
  void closing();
  // The block is copied: a line that was shown gives way to the closing
  // line, which stays.
  void close();

  // The thread that draws the line, ended while the engine starts worker
  // processes, and started again; the line stays as it was meanwhile.
  void end_thread() override;
  void start_thread() override;

 private:
  enum class Step { copy, flush, undo, closing, closed, stopped };

  void enter(Step step);
  void start_drawing();
  void show();
  std::string text(Step step, double seconds, double now);

  const int fd_;
  const std::uint64_t total_;
  const std::atomic<std::uint64_t>& done_;
  const std::atomic<std::uint64_t>& reserved_;
  const std::atomic<CopyPhase>& phase_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Step step_ = Step::copy;
  // How many steps have been entered: a step entered again (the next step
  // of undoing) is a new one too.
  std::uint64_t steps_entered_ = 0;
  // The thread is to end, and to be started again.
  bool thread_ended_ = false;
  int flushed_fd_ = -1;
  ByteRange flushed_range_;
  UndoStep undo_step_ = UndoStep::giving_back_space;
  // Drawing state, the thread's own, kept while it is ended.
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point step_start_;
  std::chrono::steady_clock::time_point next_draw_;
  bool shown_ = false;
  std::uint64_t drawn_steps_ = 0;
  CopyPhase drawn_phase_ = CopyPhase::examining;
  bool drawn_stop_ = false;
  RecentRate rate_;
  CopyPhase shown_phase_ = CopyPhase::examining;
  bool shown_stop_ = false;
  double phase_start_ = 0;
  std::thread thread_;
};

}  // namespace kelvaro
