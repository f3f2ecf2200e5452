// Running the built tool for end-to-end tests, and capturing what it
// prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "syscalls.h"

namespace kelvaro::testing {

// The path of the Kelvaro binary under test. The environment variable
// KELVARO_TEST_TOOL, when set, names a command to run instead: a script
// that runs the built binary under a checker such as valgrind, or another
// build of the tool, such as the Windows one (Kelvaro.exe).
const std::string& tool_path();

// Whether KELVARO_TEST_TOOL replaced the built binary.
bool tool_is_wrapped();

// The command that runs the tool, words split at spaces, from the
// environment variable KELVARO_TEST_EMULATOR: for the Windows build, Wine
// (/usr/lib/wine/wine64 on Debian). Empty: the tool runs itself.
const std::vector<std::string>& tool_emulator();

// Whether the tool under test is a build for Windows (a .exe), which the
// tests that watch or steer Linux's system calls cannot test.
bool tool_is_windows_build();

// Whether the tool under test is a 32-bit ELF program (an i686 or armhf
// build), by the class its ELF header gives; false for anything else.
bool tool_is_32_bit_elf();

struct ToolRun {
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  int exit_code = -1;     // exit status, or -1 if the process did not exit
  int signal = 0;         // the signal that ended it, or 0
  bool timed_out = false; // killed after the time limit
  bool signalled = false;  // the signal of RunSettings was sent
  // From that signal to the end of the run, in seconds.
  double seconds_after_signal = 0;
};

struct RunSettings {
  int timeout_seconds = 120;
  // Standard error is a pseudo-terminal; `err` receives what it showed.
  bool stderr_on_terminal = false;
  // Where not 0, how many columns that terminal says it has.
  unsigned terminal_columns = 0;
  // A signal sent to the process once `signal_when` (polled every
  // millisecond; none: at once) returns true. The command must exec the
  // tool for the signal to reach it.
  int signal = 0;
  std::function<bool()> signal_when;
  // Sends the signal to the whole process group, as a terminal's Ctrl-C
  // does, instead of to the process alone.
  bool signal_process_group = false;
  // A second signal sent right after the first, if any.
  int then_signal = 0;
  // Sends the signal to one of the tool's worker processes (a child of
  // it) instead, once one runs and `signal_when` holds.
  bool signal_a_worker = false;
  // With signal_a_worker: the worker started last, which copies the
  // block's last part, rather than the first.
  bool newest_worker = false;
  // With signal_a_worker: a signal sent to the tool itself right after the
  // one to the worker, if any.
  int then_signal_the_tool = 0;
};

// Runs the tool with `args` (not including the program name) in `cwd`.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd = ".",
                 int timeout_seconds = 120);

// Runs `command` with /bin/sh -c in `cwd`; the environment variable KELVARO
// holds the tool's path, or that of a script that runs it under its
// emulator.
ToolRun run_shell(const std::string& command, const std::string& cwd = ".",
                  int timeout_seconds = 120);

ToolRun run_shell(const std::string& command, const std::string& cwd,
                  const RunSettings& settings);

// A copy of the tool (or the wrapper that replaces it) in a directory that
// an unprivileged user can reach, for running the tool as one: the build
// tree may lie where only its owner may enter.
const std::string& tool_path_for_other_users();

// Whether `program` is found on PATH.
bool have_program(const std::string& program);

// Whether a line of the strace output `trace` shows `call` returning a
// positive count for real, not injected.
bool trace_has_successful_call(const std::string& trace, Call call);

// Whether a line of the strace output `trace` shows `call` made at all.
bool trace_has_call(const std::string& trace, Call call);

// Shell-quotes `text` for run_shell.
std::string shell_quote(const std::string& text);

}  // namespace kelvaro::testing
