#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "io/file_io.h"
#include "platform/interrupt.h"
#include "platform/page_cache.h"
#include "platform/system.h"

namespace kelvaro {
namespace {

using Clock = std::chrono::steady_clock;

// What a user waits on for more than half a second shows what it is doing:
// the line comes early enough to be there by then.
constexpr auto first_showing = std::chrono::milliseconds(300);
constexpr auto between_updates = std::chrono::milliseconds(250);
// How often the thread looks at the copy's phase and counts.
constexpr auto tick = std::chrono::milliseconds(50);
// A time left beyond this says nothing a user can use, and would make the
// line wider than a terminal.
constexpr double longest_time_left = 100.0 * 3600;

// A byte count with a binary unit: "512 B", "1.5 KiB", "340 MiB".
std::string human_size(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 || bytes >= 10 ? "%.0f %s" : "%.1f %s", bytes,
                units[unit]);
  return text;
}

// "0:07", "12:34", "1:02:03".
std::string duration(double seconds) {
  const auto total = static_cast<std::uint64_t>(std::max(seconds, 0.0) + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, total / 3600,
                  total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, total / 60, total % 60);
  }
  return text;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

const char* phase_name(CopyPhase phase) {
  switch (phase) {
    case CopyPhase::examining: return "Looking at where the data lies: ";
    case CopyPhase::keeping: return "Keeping the bytes the block will overwrite: ";
    case CopyPhase::reserving: return "Reserving space: ";
    case CopyPhase::reserving_temporary: return "Reserving space in /tmp: ";
    case CopyPhase::to_temporary: return "Copying to /tmp: ";
    case CopyPhase::from_temporary: return "Copying from /tmp: ";
    case CopyPhase::removing_temporary: return "Removing the temporary file: ";
    case CopyPhase::copying: break;
  }
  return "Copying: ";
}

bool is_reserving(CopyPhase phase) {
  return phase == CopyPhase::reserving || phase == CopyPhase::reserving_temporary;
}

// "<done> of <total> (<n>%)".
std::string share_text(std::uint64_t done, std::uint64_t total) {
  std::string text = human_size(static_cast<double>(done));
  text.append(" of ").append(human_size(static_cast<double>(total)));
  char percent[16];
  std::snprintf(percent, sizeof percent, " (%d%%)",
                total == 0 ? 100 : static_cast<int>(100.0 * static_cast<double>(done) /
                                                    static_cast<double>(total)));
  return text.append(percent);
}

// ", <rate>/s, <m:ss> left", the time left where it says something; ""
// without a rate.
std::string rate_text(std::uint64_t done, std::uint64_t total, std::optional<double> rate) {
  if (!rate || *rate <= 0) return "";
  std::string text = ", " + human_size(*rate) + "/s";
  const double left = static_cast<double>(total - std::min(done, total)) / *rate;
  if (left < longest_time_left) text.append(", ").append(duration(left)).append(" left");
  return text;
}

}  // namespace

bool shows_progress(int fd) { return is_terminal(fd); }

void RecentRate::restart(double seconds, std::uint64_t count) {
  samples_.clear();
  samples_.push_back({seconds, count});
  last_change_ = seconds;
}

void RecentRate::add(double seconds, std::uint64_t count) {
  if (samples_.empty() || count != samples_.back().count) last_change_ = seconds;
  samples_.push_back({seconds, count});
  // The oldest sample kept is the last one at least a window old, so that
  // the rate spans the whole window once there is one.
  while (samples_.size() > 2 && seconds - samples_[1].seconds >= window_seconds) {
    samples_.pop_front();
  }
}

std::optional<double> RecentRate::per_second() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const double span = last.seconds - first.seconds;
  if (span < 0.5 || last.count < first.count) return std::nullopt;
  return static_cast<double>(last.count - first.count) / span;
}

double RecentRate::unchanged_for(double seconds) const { return seconds - last_change_; }

std::string copying_text(CopyPhase phase, std::uint64_t done, std::uint64_t total,
                         std::optional<double> rate, double stalled) {
  std::string text = phase_name(phase) + share_text(done, total);
  if (stalled >= RecentRate::stall_seconds && done < total) {
    return text.append(", stalled for ").append(duration(stalled));
  }
  return text.append(rate_text(done, total, rate));
}

std::string reserving_text(CopyPhase phase, std::uint64_t passed, std::uint64_t total,
                           std::optional<double> rate, double seconds) {
  std::string text = phase_name(phase) + share_text(passed, total);
  const std::string at_rate = rate_text(passed, total, rate);
  if (!at_rate.empty()) return text.append(at_rate);
  return text.append(", ").append(duration(seconds)).append(" so far");
}

std::string phase_time_text(CopyPhase phase, double seconds) {
  return std::string(phase_name(phase)).append(duration(seconds)).append(" so far");
}

std::string flushing_text(std::optional<std::uint64_t> unwritten, double seconds,
                          bool stop_seen) {
  // The block is copied once the flush begins, and a flush cannot be cut
  // short: a stop is acknowledged, and the run then ends as copied.
  std::string text = stop_seen
                         ? "Stop seen after the copy; flushing to the device, which cannot "
                           "be cut short: "
                         : "Flushing to the device: ";
  if (unwritten && *unwritten > 0) {
    text.append(human_size(static_cast<double>(*unwritten))).append(" left, ");
  }
  return text.append(duration(seconds)).append(" so far");
}

std::string undo_text(UndoStep step, double seconds) {
  const char* name = "Putting the destination back: ";
  switch (step) {
    case UndoStep::giving_back_space: name = "Giving back the space: "; break;
    case UndoStep::setting_length_back: name = "Setting the length back: "; break;
    case UndoStep::putting_back: break;
  }
  return std::string(name).append(duration(seconds)).append(" so far");
}

std::string closing_destination_text(double seconds) {
  return std::string("Closing the destination: ").append(duration(seconds)).append(" so far");
}

std::string closing_text(std::uint64_t bytes, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  std::string text = "Copied ";
  text.append(human_size(static_cast<double>(bytes))).append(" in ").append(time);
  if (seconds > 0) {
    text.append(", ").append(human_size(static_cast<double>(bytes) / seconds)).append("/s");
  }
  return text;
}

std::string fitted(std::string text, unsigned columns) {
  if (columns > 0 && text.size() >= columns) text.resize(columns - 1);
  return text;
}

ProgressLine::ProgressLine(int fd, std::uint64_t total, const std::atomic<std::uint64_t>& done,
                           const std::atomic<std::uint64_t>& reserved,
                           const std::atomic<CopyPhase>& phase)
    : fd_(fd), total_(total), done_(done), reserved_(reserved), phase_(phase) {
  if (fd_ < 0) return;
  start_ = Clock::now();
  step_start_ = start_;
  next_draw_ = start_ + first_showing;
  rate_.restart(0, 0);
  start_drawing();
}

void ProgressLine::start_drawing() {
  // The line is a courtesy: without a thread, the copy goes on without it.
  try {
    const InterruptsBlocked blocked;
    thread_ = std::thread([this] { show(); });
  } catch (const std::system_error&) {
  }
}

void ProgressLine::end_thread() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    thread_ended_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void ProgressLine::start_thread() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_ended_) return;
    thread_ended_ = false;
    if (step_ == Step::closed || step_ == Step::stopped) return;
  }
  start_drawing();
}

ProgressLine::~ProgressLine() { enter(Step::stopped); }

void ProgressLine::flushing(int fd, ByteRange range) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    flushed_fd_ = fd;
    flushed_range_ = range;
  }
  enter(Step::flush);
}

void ProgressLine::flushed() {
  // The line's text is made under the lock: once this returns, no call on
  // the descriptor is under way either.
  const std::lock_guard<std::mutex> lock(mutex_);
  flushed_fd_ = -1;
}

void ProgressLine::undoing(UndoStep step) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    undo_step_ = step;
  }
  enter(Step::undo);
}

void ProgressLine::closing() { enter(Step::closing); }

void ProgressLine::close() { enter(Step::closed); }

void ProgressLine::enter(Step step) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Once closed or stopped, the line is gone for good.
    if (step_ == Step::closed || step_ == Step::stopped) return;
    step_ = step;
    ++steps_entered_;
  }
  changed_.notify_one();
  if ((step == Step::closed || step == Step::stopped) && thread_.joinable()) thread_.join();
}

std::string ProgressLine::text(Step step, double seconds, double now) {
  switch (step) {
    case Step::flush: {
      shown_stop_ = interrupt_signal() != 0;
      const std::optional<std::uint64_t> unwritten =
          flushed_fd_ < 0 ? std::nullopt : unwritten_bytes(flushed_fd_, flushed_range_);
      return flushing_text(unwritten, seconds, shown_stop_);
    }
    case Step::undo: return undo_text(undo_step_, seconds);
    case Step::closing: return closing_destination_text(seconds);
    case Step::copy:
    case Step::closed:
    case Step::stopped: break;
  }
  // A staged copy counts the block twice: first into the temporary file,
  // then out of it. The reservation counts how far it has come on its own.
  const CopyPhase phase = phase_.load();
  std::uint64_t done = 0;
  if (is_reserving(phase)) {
    done = std::min(reserved_.load(std::memory_order_relaxed), total_);
  } else {
    const std::uint64_t counted = done_.load(std::memory_order_relaxed);
    const std::uint64_t before = phase == CopyPhase::from_temporary ? total_ : 0;
    done = std::min(counted - std::min(counted, before), total_);
  }
  if (phase != shown_phase_) {
    shown_phase_ = phase;
    phase_start_ = now;
    rate_.restart(now, done);
  } else {
    rate_.add(now, done);
  }
  switch (phase) {
    case CopyPhase::examining:
    case CopyPhase::keeping:
    case CopyPhase::removing_temporary: return phase_time_text(phase, now - phase_start_);
    case CopyPhase::reserving:
    case CopyPhase::reserving_temporary:
      return reserving_text(phase, done, total_, rate_.per_second(), now - phase_start_);
    case CopyPhase::copying:
    case CopyPhase::to_temporary:
    case CopyPhase::from_temporary: break;
  }
  return copying_text(phase, done, total_, rate_.per_second(), rate_.unchanged_for(now));
}

void ProgressLine::show() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const std::uint64_t seen = drawn_steps_;
    changed_.wait_until(lock, Clock::now() + tick,
                        [&] { return steps_entered_ != seen || thread_ended_; });
    if (thread_ended_) return;
    const Step step = step_;
    if (step == Step::closed || step == Step::stopped) break;
    const Clock::time_point now = Clock::now();
    const bool new_step = steps_entered_ != drawn_steps_;
    if (new_step) step_start_ = now;
    std::string line("\r");
    line.append(fitted(text(step, seconds_between(step_start_, now), seconds_between(start_, now)),
                       terminal_columns(fd_)));
    line.append("\033[K");
    // A new phase, or a stop seen, is shown at once; within one, four
    // times a second.
    const bool changed = new_step || shown_phase_ != drawn_phase_ || shown_stop_ != drawn_stop_;
    drawn_steps_ = steps_entered_;
    drawn_phase_ = shown_phase_;
    drawn_stop_ = shown_stop_;
    if (now < start_ + first_showing || (!changed && now < next_draw_)) continue;
    lock.unlock();
    // A line that cannot be written is no reason to stop the copy.
    static_cast<void>(write_all(fd_, line.data(), line.size()));
    lock.lock();
    shown_ = true;
    next_draw_ = now + between_updates;
  }
  const Step last = step_;
  lock.unlock();
  if (!shown_) return;
  std::string line("\r");
  if (last == Step::closed) {
    line.append(closing_text(total_, seconds_between(start_, Clock::now()))).append("\033[K\n");
  } else {
    line.append("\033[K");
  }
  static_cast<void>(write_all(fd_, line.data(), line.size()));
}

}  // namespace kelvaro
