/*
 * Checks that a run without arguments exits with 2, unlike failed copies, which exit with 1.
 */
#include <gtest/gtest.h>

#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

TEST(EndToEnd, Placeholder) {
  ToolRun run = run_tool({});
  EXPECT_EQ(run.exit_code, 2);
}

}  // namespace
}  // namespace kelvaro::testing
