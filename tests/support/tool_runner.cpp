#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

ToolRun spawn_and_wait(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& extra_env, int timeout_seconds) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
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
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ToolRun run;
  bool out_open = true;
  bool err_open = true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      run.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) drain(out_pipe[0], run.out, out_open);
    if (fds[1].revents != 0) drain(err_pipe[0], run.err, err_open);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd,
                 int timeout_seconds) {
  std::vector<std::string> argv{tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_and_wait(argv, cwd, {}, timeout_seconds);
}

ToolRun run_shell(const std::string& command, const std::string& cwd,
                  int timeout_seconds) {
  return spawn_and_wait({"/bin/sh", "-c", command}, cwd, {"KELVARO=" + tool_path()},
                        timeout_seconds);
}

bool have_program(const std::string& program) {
  return run_shell("command -v " + shell_quote(program) + " >/dev/null 2>&1").exit_code == 0;
}

ScratchDir::ScratchDir(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string templ = base + "/kelvaro-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed in " + base + ": " + std::strerror(errno));
  }
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may leave a read-only or immutable file; make it removable.
  run_shell("chattr -R -i " + shell_quote(path_) + " >/dev/null 2>&1; chmod -R u+rwx " +
            shell_quote(path_) + " >/dev/null 2>&1");
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  write_file(file(name), bytes);
}

std::string ScratchDir::read(const std::string& name) const { return read_file(file(name)); }

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2166136261u ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 16777619u + static_cast<std::uint32_t>(i % 65521);
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string expected_copy(std::string destination, const std::string& source,
                          std::uint64_t start, std::uint64_t length, std::uint64_t to) {
  if (destination.size() < to + length) destination.resize(to + length, '\0');
  destination.replace(to, length, source, start, length);
  return destination;
}

bool trace_has_successful_call(const std::string& trace, const std::string& call) {
  std::size_t begin = 0;
  while (begin < trace.size()) {
    std::size_t end = trace.find('\n', begin);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(begin, end - begin);
    const std::size_t result = line.rfind(") = ");
    if (line.find(call) != std::string::npos && line.find("INJECTED") == std::string::npos &&
        result != std::string::npos && line[result + 4] >= '1' && line[result + 4] <= '9') {
      return true;
    }
    begin = end + 1;
  }
  return false;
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
