// Progress on a terminal: a copy that runs for more than a second shows one
// line on standard error, bytes done of the total, the rate and the time
// left, and erases it before the run ends. Nothing changes where standard
// error is not a terminal, or the copy is quick. The copies are made slow
// by the preload library, which delays every read, write and kernel copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "checks.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

// Why the Windows build skips these tests.
constexpr const char* needs_the_linux_build =
    "it slows the Linux build down with the preload library";

const std::string erase_line = "\r\033[K";

struct Copy {
  ScratchDir dir;
  std::string source = pattern_bytes(8 * MiB + 0x123, 1);
  std::string original = pattern_bytes(MiB, 2);

  Copy() {
    dir.write("src", source);
    dir.write("dst", original);
  }
  // The tool's command, each transfer delayed by `delay_ms`.
  std::string command(int delay_ms) const {
    // The buffered path: nine pieces, each read and written.
    return "exec " +
           shim_command("KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_DELAY_MS=" +
                        std::to_string(delay_ms)) +
           " src dst 0 " + hex(source.size()) + " 10";
  }
  std::string copied() const { return expected_copy(original, source, 0, source.size(), 0x10); }
};

RunSettings on_terminal() {
  RunSettings settings;
  settings.stderr_on_terminal = true;
  settings.timeout_seconds = 60;
  return settings;
}

TEST(Progress, SlowCopyOnTerminalShowsAndErasesOneLine) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  const Copy copy;
  // Eighteen transfers of 150 ms: about 2.7 s.
  const ToolRun run = run_shell(copy.command(150), copy.dir.path(), on_terminal());
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, hex(copy.source.size()) + warning_text) << "standard output changed";
  EXPECT_TRUE(copy.dir.read("dst") == copy.copied());
  // "\r<done> of 8.0 MiB (<n>%), <rate>/s, <m:ss> left\033[K", updated.
  const std::string& shown = run.err;
  const std::size_t first = shown.find("\r");
  ASSERT_NE(first, std::string::npos) << "nothing was shown";
  EXPECT_NE(shown.find(" of 8.0 MiB ("), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left\033[K"), std::string::npos) << shown;
  EXPECT_GE(std::count(shown.begin(), shown.end(), '\r'), 3) << "the line was not updated";
  ASSERT_GE(shown.size(), erase_line.size());
  EXPECT_EQ(shown.substr(shown.size() - erase_line.size()), erase_line)
      << "the line was left behind";
  EXPECT_EQ(shown.find('\n'), std::string::npos) << "more than one line";
}

TEST(Progress, NothingWhenStandardErrorIsNotATerminal) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  const Copy copy;
  const ToolRun run = run_shell(copy.command(150), copy.dir.path(), 60);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, hex(copy.source.size()) + warning_text);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(copy.dir.read("dst") == copy.copied());
}

TEST(Progress, NothingForAQuickCopyOnTerminal) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  const Copy copy;
  const ToolRun run = run_shell(copy.command(0), copy.dir.path(), on_terminal());
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(copy.dir.read("dst") == copy.copied());
}

}  // namespace
}  // namespace kelvaro::testing
