// Several runs at once, each writing its own range of one destination, some
// growing it: every byte lands where its run put it, through the kernel
// copy (small blocks) and through the workers of the parallel path (large
// ones, large enough for it on any number of CPUs), which must never cut
// short what another run has grown.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "checks.h"
#include "methods.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

struct ConcurrentCase {
  const char* name;
  int runs;
  std::uint64_t piece;  // odd, so that nothing lines up
};

void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentRunsTest : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentRunsTest, DisjointRangesOfOneDestinationAllLand) {
  const ConcurrentCase& c = GetParam();
  ScratchDir dir;
  const auto runs = static_cast<std::uint64_t>(c.runs);
  const std::string source = pattern_bytes(to_size(runs * c.piece), 1);
  const std::string original = pattern_bytes(to_size(runs / 2 * c.piece + 0x123), 2);
  dir.write("src", source);
  dir.write("dst", original);

  std::string command;
  std::string expected = original;
  for (int i = 0; i < c.runs; ++i) {
    // Run i copies source piece (runs - 1 - i) to destination piece i.
    const std::uint64_t from = static_cast<std::uint64_t>(c.runs - 1 - i) * c.piece;
    const std::uint64_t to = static_cast<std::uint64_t>(i) * c.piece;
    command += "\"$KELVARO\" src dst " + hex(from) + " " + hex(from + c.piece) + " " + hex(to) +
               " >out" + std::to_string(i) + " & pids=\"$pids $!\"\n";
    expected = expected_copy(expected, source, from, c.piece, to);
  }
  command += "status=0; for pid in $pids; do wait $pid || status=1; done; exit $status";
  const ToolRun run = run_shell(command, dir.path());
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (int i = 0; i < c.runs; ++i) {
    const std::string out = dir.read("out" + std::to_string(i));
    EXPECT_EQ(out.substr(0, hex(c.piece).size()), hex(c.piece)) << "run " << i;
  }
  EXPECT_TRUE(dir.read("dst") == expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConcurrentRunsTest,
                         ::testing::Values(ConcurrentCase{"SmallBlocks", 8, 0x140001},
                                           ConcurrentCase{"LargeBlocks", 6,
                                                          copy::parallel_threshold_with_few_workers +
                                                              0x100001}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro::testing
