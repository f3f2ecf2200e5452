#include "way_chooser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelvaro::copy {
namespace {

constexpr std::uint64_t piece = 2 << 20;

// What a piece costs, per byte, the `use`-th time its way copies one (0:
// the first), when it is the block's piece number `index`.
using Cost = std::function<double(Way way, std::size_t index, std::size_t use)>;

// The way the chooser takes for each of `pieces` pieces, each timed as
// `cost` says.
std::vector<Way> run(bool mapping, Way first, std::size_t pieces, const Cost& cost) {
  WayChooser chooser(mapping, first);
  std::vector<Way> ways;
  std::size_t uses[2] = {0, 0};
  for (std::size_t i = 0; i < pieces; ++i) {
    const Way way = chooser.next();
    std::size_t& use = uses[way == Way::mapped ? 0 : 1];
    const auto took = std::chrono::nanoseconds(
        static_cast<std::int64_t>(cost(way, i, use++) * static_cast<double>(piece)));
    chooser.note(way, piece, took);
    ways.push_back(way);
  }
  return ways;
}

std::size_t count(const std::vector<Way>& ways, Way way, std::size_t from = 0,
                  std::size_t to = SIZE_MAX) {
  std::size_t n = 0;
  for (std::size_t i = from; i < ways.size() && i < to; ++i) n += ways[i] == way ? 1 : 0;
  return n;
}

// A way that costs `quick` per byte and the other `slow`, the first piece
// of each way paying `setup` times as much.
Cost steady(Way quicker, double setup = 1) {
  return [=](Way way, std::size_t, std::size_t use) {
    const double base = way == quicker ? 1.0 : 3.0;
    return use == 0 ? base * setup : base;
  };
}

TEST(WayChooser, WithoutAMappingEveryPieceIsWritten) {
  const std::vector<Way> ways = run(false, Way::mapped, 50, steady(Way::mapped));
  EXPECT_EQ(count(ways, Way::written), ways.size());
}

struct SteadyCase {
  const char* name;
  Way first;
  Way quicker;
  double setup;
};

void PrintTo(const SteadyCase& c, std::ostream* os) { *os << c.name; }

const SteadyCase steady_cases[] = {
    {"StartsOnTheQuickerWay", Way::mapped, Way::mapped, 1},
    {"StartsOnTheSlowerWay", Way::written, Way::mapped, 1},
    {"WrittenIsQuicker", Way::mapped, Way::written, 1},
    // A way's first piece also pays for what it sets up, and is not timed:
    // a way that is quicker once set up still wins.
    {"QuickerWayIsSlowToSetUp", Way::written, Way::mapped, 50},
};

class SteadyTest : public ::testing::TestWithParam<SteadyCase> {};

// Over a long block, nearly every piece goes the quicker way, but the other
// is still tried now and then, at most once per longest interval.
TEST_P(SteadyTest, TakesTheQuickerWayAndTriesTheOtherNowAndThen) {
  const SteadyCase& c = GetParam();
  constexpr std::size_t pieces = 1000;
  const std::vector<Way> ways = run(true, c.first, pieces, steady(c.quicker, c.setup));
  const Way slower = other(c.quicker);
  // The first four pieces try both ways; after that, each try of the
  // slower way doubles the wait before the next.
  EXPECT_LE(count(ways, slower), 20u);
  EXPECT_GE(count(ways, slower, 100), 1u) << "the slower way was never tried again";
  EXPECT_GE(count(ways, slower, 100), (pieces - 100) / (WayChooser::last_interval + 1));
  EXPECT_EQ(ways.back(), c.quicker);
}

INSTANTIATE_TEST_SUITE_P(Table, SteadyTest, ::testing::ValuesIn(steady_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Where the other way becomes the quicker one part way (the page cache's
// folios change, another process takes the CPU), the chooser swaps and
// stays there: within two of its longest intervals, as the median of three
// needs two quicker timings of the other way.
TEST(WayChooser, SwapsOnceTheOtherWayBecomesQuicker) {
  constexpr std::size_t change = 400;
  const Cost cost = [](Way way, std::size_t index, std::size_t) {
    const Way quicker = index < change ? Way::mapped : Way::written;
    return way == quicker ? 1.0 : 3.0;
  };
  const std::vector<Way> ways = run(true, Way::mapped, 1000, cost);
  EXPECT_GE(count(ways, Way::mapped, 0, change), change - 20);
  const std::size_t settled = change + 2 * WayChooser::last_interval + 4;
  EXPECT_GE(count(ways, Way::written, settled), (1000 - settled) - 10)
      << "still on the way that became slower";
}

// One slow piece now and then on the quicker way (another process on the
// CPU, a page fault storm) does not make the chooser leave it: it decides
// by the median of the last three.
TEST(WayChooser, HoldsWhenOnePieceIsSlow) {
  const Cost cost = [](Way way, std::size_t index, std::size_t) {
    if (way == Way::written) return 2.0;
    return index % 7 == 3 ? 20.0 : 1.0;
  };
  const std::vector<Way> ways = run(true, Way::mapped, 700, cost);
  EXPECT_GE(count(ways, Way::mapped, 20), 650u) << "a single slow piece moved it off the quicker way";
}

// Two ways that cost the same, with noise that makes either look quicker
// in turn, keep the chooser mostly on one way rather than swapping at every
// try: each try of the other way waits longer than the last unless it wins.
TEST(WayChooser, NoisyTimingsOfTwoEqualWaysDoNotMakeItFlapEveryPiece) {
  const Cost cost = [](Way, std::size_t index, std::size_t) {
    return 1.0 + 0.3 * static_cast<double>((index * 7919) % 5) / 4.0;
  };
  const std::vector<Way> ways = run(true, Way::mapped, 1000, cost);
  std::size_t swaps = 0;
  for (std::size_t i = 1; i < ways.size(); ++i) swaps += ways[i] != ways[i - 1] ? 1 : 0;
  EXPECT_LE(swaps, 200u);
}

}  // namespace
}  // namespace kelvaro::copy
