#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace kelvaro::testing {

const std::string& tool_path() {
  static const std::string path = [] {
    const char* wrapped = std::getenv("KELVARO_TEST_TOOL");
    return std::string(wrapped != nullptr && *wrapped != '\0' ? wrapped : KELVARO_BINARY);
  }();
  return path;
}

bool tool_is_wrapped() { return tool_path() != KELVARO_BINARY; }

const std::vector<std::string>& tool_emulator() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> split;
    const char* emulator = std::getenv("KELVARO_TEST_EMULATOR");
    std::istringstream in(emulator != nullptr ? emulator : "");
    for (std::string word; in >> word;) split.push_back(word);
    return split;
  }();
  return words;
}

bool tool_is_windows_build() {
  const std::string& path = tool_path();
  if (path.size() < 4) return false;
  std::string suffix = path.substr(path.size() - 4);
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return suffix == ".exe";
}

bool tool_is_32_bit_elf() {
  // e_ident: the magic number, then the class (1: 32-bit, 2: 64-bit).
  std::ifstream in(tool_path(), std::ios::binary);
  char ident[5] = {};
  return in.read(ident, sizeof ident) && std::string_view(ident, 4) == "\x7f" "ELF" &&
         ident[4] == 1;
}

namespace {

void drain(int fd, std::string& into, bool& open) {
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

// Opens a pseudo-terminal; `controller` and `terminal` receive its two ends.
void open_terminal(int& controller, int& terminal) {
  controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
}

// A child process of `pid`: the oldest, or the newest, as the kernel lists
// them in that order; 0 while it has none.
pid_t a_child_of(pid_t pid, bool newest) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  long chosen = 0;
  for (long child = 0; children >> child;) {
    chosen = child;
    if (!newest) break;
  }
  return static_cast<pid_t>(chosen);
}

ToolRun spawn_and_wait(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& extra_env, const RunSettings& settings) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (settings.stderr_on_terminal) {
    // The reading end is the terminal's controller, the writing end the
    // terminal the tool sees as its standard error.
    open_terminal(err_pipe[0], err_pipe[1]);
    if (settings.terminal_columns != 0) {
      struct winsize size {};
      size.ws_row = 24;
      size.ws_col = static_cast<unsigned short>(settings.terminal_columns);
      if (::ioctl(err_pipe[1], TIOCSWINSZ, &size) != 0) {
        throw std::runtime_error("cannot set the pseudo-terminal's size");
      }
    }
  } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  // fork rather than posix_spawn: the child must change directory and get
  // /dev/null as standard input.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& entry : extra_env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> raw;
    for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ToolRun run;
  bool out_open = true;
  bool err_open = true;
  bool signal_sent = settings.signal == 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point signalled_at;
  const auto deadline = Clock::now() + std::chrono::seconds(settings.timeout_seconds);
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      run.timed_out = true;
      break;
    }
    if (!signal_sent && (!settings.signal_when || settings.signal_when())) {
      const pid_t target = settings.signal_process_group ? -pid
                           : settings.signal_a_worker    ? a_child_of(pid, settings.newest_worker)
                                                         : pid;
      if (target != 0) {
        ::kill(target, settings.signal);
        if (settings.then_signal != 0) ::kill(target, settings.then_signal);
        if (settings.then_signal_the_tool != 0) ::kill(pid, settings.then_signal_the_tool);
        signalled_at = Clock::now();
        signal_sent = true;
        run.signalled = true;
      }
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    const int wait_ms = signal_sent ? static_cast<int>(left.count()) : 1;
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) drain(out_pipe[0], run.out, out_open);
    // A terminal whose last writer has gone reports EIO, which ends it too.
    if (fds[1].revents != 0) drain(err_pipe[0], run.err, err_open);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (settings.signal != 0 && signal_sent) {
    run.seconds_after_signal = std::chrono::duration<double>(Clock::now() - signalled_at).count();
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  // A sanitizer's finding in a worker process ends that worker alone, and
  // the tool then finishes its part itself: the report on standard error
  // is all that shows it.
  for (const char* finding : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                              "WARNING: ThreadSanitizer", "runtime error:"}) {
    if (const std::size_t at = run.err.find(finding); at != std::string::npos) {
      ADD_FAILURE() << "a sanitizer reported on the tool's standard error:\n"
                    << run.err.substr(at, 4000);
      break;
    }
  }
  return run;
}

}  // namespace

namespace {

// What "$KELVARO" names in a shell command: the tool, or a script that
// runs it under its emulator, since the shell takes it as one word.
const std::string& tool_command() {
  static const std::string command = [] {
    if (tool_emulator().empty()) return tool_path();
    static const ScratchDir scripts;
    std::string script = "#!/bin/sh\nexec";
    for (const std::string& word : tool_emulator()) script.append(" ").append(shell_quote(word));
    script.append(" ").append(shell_quote(tool_path())).append(" \"$@\"\n");
    const std::string path = scripts.file("Kelvaro");
    write_file(path, script);
    ::chmod(scripts.path().c_str(), 0755);
    ::chmod(path.c_str(), 0755);
    return path;
  }();
  return command;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd,
                 int timeout_seconds) {
  std::vector<std::string> argv = tool_emulator();
  argv.push_back(tool_path());
  argv.insert(argv.end(), args.begin(), args.end());
  RunSettings settings;
  settings.timeout_seconds = timeout_seconds;
  return spawn_and_wait(argv, cwd, {}, settings);
}

ToolRun run_shell(const std::string& command, const std::string& cwd,
                  int timeout_seconds) {
  RunSettings settings;
  settings.timeout_seconds = timeout_seconds;
  return run_shell(command, cwd, settings);
}

ToolRun run_shell(const std::string& command, const std::string& cwd,
                  const RunSettings& settings) {
  return spawn_and_wait({"/bin/sh", "-c", command}, cwd, {"KELVARO=" + tool_command()}, settings);
}

const std::string& tool_path_for_other_users() {
  static const std::string path = [] {
    // A wrapper sits where every user can reach it already; a tool for an
    // emulator is copied out like the host's own, behind a script of its own.
    if (tool_is_wrapped() && tool_emulator().empty()) return tool_command();
    static const ScratchDir shared;
    ::chmod(shared.path().c_str(), 0755);
    const std::string copy = shared.file(tool_emulator().empty() ? "Kelvaro" : "Kelvaro.bin");
    std::filesystem::copy_file(tool_path(), copy);
    ::chmod(copy.c_str(), 0755);
    if (tool_emulator().empty()) return copy;
    std::string script = "#!/bin/sh\nexec";
    for (const std::string& word : tool_emulator()) script.append(" ").append(shell_quote(word));
    script.append(" ").append(shell_quote(copy)).append(" \"$@\"\n");
    const std::string launcher = shared.file("Kelvaro");
    write_file(launcher, script);
    ::chmod(launcher.c_str(), 0755);
    return launcher;
  }();
  return path;
}

bool have_program(const std::string& program) {
  return run_shell("command -v " + shell_quote(program) + " >/dev/null 2>&1").exit_code == 0;
}

namespace {

// The name of the call on a line of strace's output: "name(" after the
// process id that -f puts first ("1234 " in a file, "[pid 1234] " on a
// terminal), or "<... name resumed>" where another thread's line came
// between the call and its end.
std::string_view call_on_line(std::string_view line) {
  constexpr std::string_view pid = "[pid ";
  if (line.substr(0, pid.size()) == pid) line.remove_prefix(pid.size());
  const std::size_t name = line.find_first_not_of("0123456789] ");
  if (name == std::string_view::npos) return {};
  line.remove_prefix(name);
  constexpr std::string_view resumed = "<... ";
  if (line.substr(0, resumed.size()) == resumed) {
    line.remove_prefix(resumed.size());
    return line.substr(0, line.find(' '));
  }
  const std::size_t open = line.find('(');
  return open == std::string_view::npos ? std::string_view{} : line.substr(0, open);
}

// Calls `visit` with each line of `trace` that shows `call`, until it
// returns true; returns whether one did.
template <typename Visit>
bool any_line_with_call(const std::string& trace, Call call, Visit&& visit) {
  const std::string_view text = trace;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    if (call_on_line(line) == syscall_name(call) && visit(line)) return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

bool trace_has_successful_call(const std::string& trace, Call call) {
  return any_line_with_call(trace, call, [](std::string_view line) {
    const std::size_t result = line.rfind(") = ");
    return line.find("INJECTED") == std::string_view::npos && result != std::string_view::npos &&
           result + 4 < line.size() && line[result + 4] >= '1' && line[result + 4] <= '9';
  });
}

bool trace_has_call(const std::string& trace, Call call) {
  return any_line_with_call(trace, call, [](std::string_view) { return true; });
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace kelvaro::testing
