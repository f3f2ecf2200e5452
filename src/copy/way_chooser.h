// For one worker of the parallel method, which of its two ways to copy its
// next piece: the one that has been quicker for it of late, and now and
// then the other, to see whether it has become quicker. Internal to the
// engine.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kelvaro::copy {

// mapped: read straight into a mapping of the destination; written: read
// into a buffer and written from it (parallel.cpp).
enum class Way { mapped, written };

inline Way other(Way way) { return way == Way::mapped ? Way::written : Way::mapped; }

// A way's first piece is not timed, as it also pays for what the way sets
// up (the buffer's pages, the mapping's page tables); the first four
// pieces try both. Each time the other way proves slower, the worker waits
// twice as many pieces before it tries it again, so that a way much slower
// here costs a few pieces of a block; once it proves quicker, the two swap.
// See doc/performance.md, "Which way".
class WayChooser {
 public:
  // Without `mapping`, every piece is written.
  WayChooser(bool mapping, Way first) : mapping_(mapping), current_(mapping ? first : Way::written) {}

  Way next() const;
  // Notes that `way` copied a whole piece of `bytes` in `took`.
  void note(Way way, std::uint64_t bytes, std::chrono::steady_clock::duration took);

  // The pieces between two tries of the other way, right after a swap and
  // at the most.
  static constexpr unsigned first_interval = 4;
  static constexpr unsigned last_interval = 128;

 private:
  // A way's last three times a byte; their median, so that one piece slowed
  // by something else (another process on the CPU) does not decide.
  struct Timings {
    bool warm = false;
    std::array<double, 3> last{};
    unsigned count = 0;
    void add(double value) { last[count++ % last.size()] = value; }
    double estimate() const;
  };

  static std::size_t index(Way way) { return way == Way::mapped ? 0 : 1; }

  const bool mapping_;
  Way current_;
  std::array<Timings, 2> timings_{};
  unsigned since_try_ = 0;
  unsigned interval_ = first_interval;
};

}  // namespace kelvaro::copy
