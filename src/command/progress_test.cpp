// The progress line's texts and the rate it shows: over the last seconds,
// not since the start, so that a copy that slows down or stalls shows it.
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kelvaro {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

// One row of the table below: the arguments of copying_text and the exact line expected. A rate of
// nullopt stands for too few samples, which is not the same as a rate of 0.
struct CopyingCase {
  const char* name;
  CopyPhase phase;
  std::uint64_t done;
  std::uint64_t total;
  std::optional<double> rate;
  double stalled;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CopyingCase. A failing case then prints its name instead of the raw bytes of the struct.
void PrintTo(const CopyingCase& c, std::ostream* os) { *os << c.name; }

class CopyingText : public ::testing::TestWithParam<CopyingCase> {};

TEST_P(CopyingText, SaysThePhaseCountsAndTimeLeft) {
  const CopyingCase& c = GetParam();
  EXPECT_EQ(copying_text(c.phase, c.done, c.total, c.rate, c.stalled), c.text);
}

// Percentages are cut, not rounded: 512 MiB of 4 GiB is 12.5% and shows as 12%. Time left is what
// remains over the rate: 3.5 GiB at 1.9 GiB/s is 1.84 s, shown as 0:02, and 3723 MiB at 1 MiB/s is
// 1:02:03. At 1 B/s it would be over a century, so it is left out. The stall rows lie on both
// sides of stall_seconds: 1.9 s still shows the rate, while 6.2 s replaces both rate and time
// left.
const CopyingCase copying_cases[] = {
    {"NoRateYet", CopyPhase::copying, 0, 4 * GiB, std::nullopt, 0, "Copying: 0 B of 4.0 GiB (0%)"},
    {"RateAndTimeLeft", CopyPhase::copying, 512 * MiB, 4 * GiB, 1.9 * GiB, 0.5,
     "Copying: 512 MiB of 4.0 GiB (12%), 1.9 GiB/s, 0:02 left"},
    {"HoursLeft", CopyPhase::copying, 0, 3723 * MiB, 1.0 * MiB, 0,
     "Copying: 0 B of 3.6 GiB (0%), 1.0 MiB/s, 1:02:03 left"},
    {"TooLongToSayHowLong", CopyPhase::copying, 512 * MiB, 4 * GiB, 1.0, 0,
     "Copying: 512 MiB of 4.0 GiB (12%), 1 B/s"},
    {"StalledSaysForHowLong", CopyPhase::copying, 512 * MiB, 4 * GiB, 0.4 * GiB, 6.2,
     "Copying: 512 MiB of 4.0 GiB (12%), stalled for 0:06"},
    {"NotYetStalled", CopyPhase::copying, 512 * MiB, 4 * GiB, 0.5 * GiB, 1.9,
     "Copying: 512 MiB of 4.0 GiB (12%), 512 MiB/s, 0:07 left"},
    {"AllDoneIsNoStall", CopyPhase::copying, 4 * GiB, 4 * GiB, 0.0, 3,
     "Copying: 4.0 GiB of 4.0 GiB (100%)"},
    {"IntoTheTemporaryFile", CopyPhase::to_temporary, 1 * GiB, 2 * GiB, 1.0 * GiB, 0,
     "Copying to /tmp: 1.0 GiB of 2.0 GiB (50%), 1.0 GiB/s, 0:01 left"},
    {"OutOfTheTemporaryFile", CopyPhase::from_temporary, 1 * GiB, 2 * GiB, std::nullopt, 0,
     "Copying from /tmp: 1.0 GiB of 2.0 GiB (50%)"},
};

// The row's name becomes the suffix of the test's name, so names must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, CopyingText, ::testing::ValuesIn(copying_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Reserving shows how far through the block it has come, and the time
// left at its rate; without a rate, how long it has taken: never a stall,
// since one step of it may take seconds.
TEST(PhaseTexts, ReservingSaysHowFarNeverStalled) {
  EXPECT_EQ(reserving_text(CopyPhase::reserving, 0, 3 * GiB, std::nullopt, 3.2),
            "Reserving space: 0 B of 3.0 GiB (0%), 0:03 so far");
  // The 0:03 is time left, not the 3 seconds passed in: 1536 MiB remain at 512 MiB/s.
  EXPECT_EQ(reserving_text(CopyPhase::reserving, 1536 * MiB, 3 * GiB, 512.0 * MiB, 3),
            "Reserving space: 1.5 GiB of 3.0 GiB (50%), 512 MiB/s, 0:03 left");
  // A rate of 0 counts as no rate, since no time left can be worked out from it. The 9.6 seconds
  // round to the nearest second, 0:10.
  EXPECT_EQ(reserving_text(CopyPhase::reserving, 64 * MiB, 3 * GiB, 0.0, 9.6),
            "Reserving space: 64 MiB of 3.0 GiB (2%), 0:10 so far");
  EXPECT_EQ(reserving_text(CopyPhase::reserving_temporary, 0, 2 * GiB, std::nullopt, 0),
            "Reserving space in /tmp: 0 B of 2.0 GiB (0%), 0:00 so far");
}

TEST(PhaseTexts, NameThePhaseAndHowLongItHasTaken) {
  EXPECT_EQ(flushing_text(1229 * MiB, 5.2), "Flushing to the device: 1.2 GiB left, 0:05 so far");
  // This 0 is a known count with nothing left, unlike the nullopt below, yet both drop the amount
  // from the line.
  EXPECT_EQ(flushing_text(0, 5.2), "Flushing to the device: 0:05 so far");
  EXPECT_EQ(flushing_text(std::nullopt, 65), "Flushing to the device: 1:05 so far");
  EXPECT_EQ(flushing_text(1229 * MiB, 5.2, true),
            "Stop seen after the copy; flushing to the device, which cannot be cut short: "
            "1.2 GiB left, 0:05 so far");
  EXPECT_EQ(phase_time_text(CopyPhase::examining, 1.2),
            "Looking at where the data lies: 0:01 so far");
  EXPECT_EQ(phase_time_text(CopyPhase::keeping, 2),
            "Keeping the bytes the block will overwrite: 0:02 so far");
  EXPECT_EQ(phase_time_text(CopyPhase::removing_temporary, 0.4),
            "Removing the temporary file: 0:00 so far");
  EXPECT_EQ(undo_text(UndoStep::giving_back_space, 1), "Giving back the space: 0:01 so far");
  EXPECT_EQ(undo_text(UndoStep::setting_length_back, 2), "Setting the length back: 0:02 so far");
  EXPECT_EQ(undo_text(UndoStep::putting_back, 3.3), "Putting the destination back: 0:03 so far");
  EXPECT_EQ(closing_destination_text(4), "Closing the destination: 0:04 so far");
}

TEST(PhaseTexts, ClosingLineGivesBytesTimeAndRate) {
  // The time keeps one decimal and the rate is rounded: 3072 MiB over 15.24 s is 201.6 MiB/s,
  // shown as 202.
  EXPECT_EQ(closing_text(3 * GiB, 15.24), "Copied 3.0 GiB in 15.2 s, 202 MiB/s");
  EXPECT_EQ(closing_text(512, 0.5), "Copied 512 B in 0.5 s, 1.0 KiB/s");
  // With no time elapsed there is nothing to divide by, so the rate is dropped.
  EXPECT_EQ(closing_text(512, 0), "Copied 512 B in 0.0 s");
}

TEST(PhaseTexts, FittedToTheTerminalLeavesTheCursorOnTheLine) {
  const std::string text = "Copying: 1.5 MiB of 8.0 MiB (18%)";  // 33 characters
  struct Case {
    unsigned columns;
    std::string shown;
  };
  // At most one character less than the width is shown, which leaves a column for the cursor: 34
  // columns hold all 33 characters, 33 columns hold 32, and 1 column holds none.
  for (const Case& c : {Case{0, text}, Case{80, text}, Case{34, text},
                        Case{33, text.substr(0, 32)}, Case{10, "Copying: "}, Case{1, ""}}) {
    EXPECT_EQ(fitted(text, c.columns), c.shown) << c.columns << " columns";
  }
}

// Samples every tenth of a second of a count growing at `per_second`
// from `from` to `to` seconds, on top of `count`; the count reached.
std::uint64_t grow(RecentRate& rate, double from, double to, double per_second,
                   std::uint64_t count) {
  const double start = from;
  // Each time is computed from the step number, so rounding errors do not add up, and the small
  // tolerance keeps the sample at `to` itself from being lost to them.
  for (int step = 0; from + step * 0.1 <= to + 1e-9; ++step) {
    const double now = from + step * 0.1;
    rate.add(now, count + static_cast<std::uint64_t>((now - start) * per_second));
  }
  // Passed as `count` to the next call, this keeps the count continuous: ten seconds at 100 MiB/s
  // from 0 give 1000 MiB.
  return count + static_cast<std::uint64_t>((to - start) * per_second);
}

TEST(RecentRate, NoneUntilTheSamplesSpanHalfASecond) {
  RecentRate rate;
  rate.restart(0, 0);
  // Even counted from the restart at 0, these samples span only 0.4 s.
  grow(rate, 0.1, 0.4, 100.0 * MiB, 0);
  EXPECT_FALSE(rate.per_second().has_value());
  // The count reaches 60 MiB at 0.6 s, which is 100 MiB/s only if the restart at 0 serves as the
  // first sample; measured from the one at 0.1 s it would be 120.
  grow(rate, 0.5, 0.6, 100.0 * MiB, 50 * MiB);
  // An assertion rather than an expectation, as reading an empty optional on the next line would
  // be undefined.
  ASSERT_TRUE(rate.per_second().has_value());
  EXPECT_NEAR(*rate.per_second(), 100.0 * MiB, 1.0 * MiB);
}

TEST(RecentRate, FollowsTheLastSecondsNotTheWholeRun) {
  RecentRate rate;
  rate.restart(0, 0);
  // Ten seconds at 100 MiB/s, then ten at 10 MiB/s: an average since the
  // start would still say 55.
  const std::uint64_t fast = grow(rate, 0, 10, 100.0 * MiB, 0);
  // The sample at 10 s is added twice with the same count. By 20 s the window starts at 15 s, well
  // past the fast part.
  grow(rate, 10, 20, 10.0 * MiB, fast);
  ASSERT_TRUE(rate.per_second().has_value());
  EXPECT_NEAR(*rate.per_second(), 10.0 * MiB, 0.5 * MiB);
}

TEST(RecentRate, ACountThatStopsShowsAsUnchangedAndSlowing) {
  RecentRate rate;
  rate.restart(0, 0);
  const std::uint64_t reached = grow(rate, 0, 6, 100.0 * MiB, 0);
  EXPECT_LT(rate.unchanged_for(6), 0.2);
  grow(rate, 6, 9, 0, reached);
  // The count last changed at about 6 s; the tolerance is a little more than one sample's spacing.
  EXPECT_NEAR(rate.unchanged_for(9), 3, 0.15);
  ASSERT_TRUE(rate.per_second().has_value());
  // The window from 4 to 9 s still holds two seconds of growth: 200 MiB over 5 s is 40 MiB/s.
  EXPECT_LT(*rate.per_second(), 50.0 * MiB);
  grow(rate, 9, 15, 0, reached);
  // By 15 s the window holds only equal counts, so the rate is exactly 0 and still present, not
  // none.
  EXPECT_EQ(*rate.per_second(), 0);
}

TEST(RecentRate, RestartForgetsThePhaseBefore) {
  RecentRate rate;
  rate.restart(0, 0);
  grow(rate, 0, 3, 100.0 * MiB, 0);
  // The count drops from 300 MiB to 0 here, as when a new phase counts from the beginning, so no
  // older sample may be compared with the new ones.
  rate.restart(3, 0);
  EXPECT_FALSE(rate.per_second().has_value());
  // The restart itself counts as a change, so a new phase does not begin as stalled.
  EXPECT_EQ(rate.unchanged_for(3), 0);
  grow(rate, 3, 4, 10.0 * MiB, 0);
  ASSERT_TRUE(rate.per_second().has_value());
  EXPECT_NEAR(*rate.per_second(), 10.0 * MiB, 1.0 * MiB);
}

}  // namespace
}  // namespace kelvaro
