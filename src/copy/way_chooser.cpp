/*
 * Picks the way for a worker's next piece from the times a byte that note() collects; next()
 * changes nothing, so the choice moves on only as pieces are noted.
 */
#include "way_chooser.h"

#include <algorithm>

namespace kelvaro::copy {

Way WayChooser::next() const {
  if (!mapping_) return Way::written;
  const Way untried = other(current_);
  // The untimed first piece leaves count at 0, so each way gets two pieces at the start.
  if (timings_[index(current_)].count == 0) return current_;
  if (timings_[index(untried)].count == 0) return untried;
  return since_try_ >= interval_ ? untried : current_;
}

void WayChooser::note(Way way, std::uint64_t bytes, std::chrono::steady_clock::duration took) {
  if (!mapping_ || bytes == 0) return;
  Timings& timings = timings_[index(way)];
  if (!timings.warm) {
    timings.warm = true;
    return;
  }
  timings.add(
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
      static_cast<double>(bytes));
  if (way == current_) {
    ++since_try_;
    return;
  }
  since_try_ = 0;
  if (timings.estimate() < timings_[index(current_)].estimate()) {
    current_ = way;
    interval_ = first_interval;
  } else {
    // Tries that keep losing come after 8, 16, 32, 64 and then 128 pieces.
    interval_ = std::min(interval_ * 2, last_interval);
  }
}

double WayChooser::Timings::estimate() const {
  const double a = last[0], b = last[1], c = last[2];
  if (count == 1) return a;
  if (count == 2) return (a + b) / 2;
  // The median without sorting: 9, 2 and 3 give max(2, min(9, 3)) = 3.
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace kelvaro::copy
