// Helpers for end-to-end tests: run the built tool, capture what it prints,
// and manage a scratch directory of files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaro::testing {

// The path of the Kelvaro binary under test. The environment variable
// KELVARO_TEST_TOOL, when set, names a command to run instead: a script
// that runs the built binary under a checker such as valgrind.
const std::string& tool_path();

// Whether KELVARO_TEST_TOOL replaced the built binary.
bool tool_is_wrapped();

struct ToolRun {
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  int exit_code = -1;     // exit status, or -1 if the process did not exit
  int signal = 0;         // the signal that ended it, or 0
  bool timed_out = false; // killed after the time limit
};

// Runs the tool with `args` (not including the program name) in `cwd`.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd = ".",
                 int timeout_seconds = 120);

// Runs `command` with /bin/sh -c in `cwd`; the environment variable KELVARO
// holds the tool's path.
ToolRun run_shell(const std::string& command, const std::string& cwd = ".",
                  int timeout_seconds = 120);

// Whether `program` is found on PATH.
bool have_program(const std::string& program);

// A fresh directory under the system's temporary directory (or `parent`),
// removed with everything in it when the object is destroyed.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent = "");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// Returns `size` bytes of a fixed pattern that differs at every offset
// modulo a large prime, so a misplaced byte shows.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// The destination after copying source[start, start + length) to `to`
// through a separate buffer, a gap before `to` reading as zero bytes: what
// every copy, in any direction and through any path, must give.
std::string expected_copy(std::string destination, const std::string& source,
                          std::uint64_t start, std::uint64_t length, std::uint64_t to);

// Whether a line of the strace output `trace` shows `call` returning a
// positive count for real, not injected.
bool trace_has_successful_call(const std::string& trace, const std::string& call);

// Shell-quotes `text` for run_shell.
std::string shell_quote(const std::string& text);

}  // namespace kelvaro::testing
