#include "failing_fuse.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "checks.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

constexpr const char* fs_type = "fuse.kelvaro_failing_fs";
constexpr long fuse_super_magic = 0x65735546;
constexpr std::chrono::seconds mount_timeout{10};
constexpr std::chrono::seconds exit_timeout{10};

std::string without_fuse(const std::string& why) { return "needs libfuse3 and /dev/fuse: " + why; }

// A field of /proc/self/mountinfo with its octal escapes (\040 for a
// space) undone.
std::string unescape(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        text += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

// What the daemon wrote to its standard output and error, for a message,
// without the warning libfuse 3.14.0 prints on every start.
std::string daemon_says(const std::string& path) {
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return "";
  std::istringstream lines(read_file(path));
  std::string said;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Ignoring invalid max threads value", 0) != 0) said += line + "\n";
  }
  return said.empty() ? "(nothing)" : said;
}

// How a child ended, for a message.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("died of ") + ::strsignal(WTERMSIG(status));
  return "ended";
}

// Waits up to `limit` for `pid` to end; true with `status` set when it did.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // not our child (any more)
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string why_no_fuse() {
  static const std::string why = []() -> std::string {
#ifndef KELVARO_FAILING_FS
    return without_fuse("kelvaro_failing_fs was not built (pkg-config found no fuse3)");
#else
    if (::access(KELVARO_FAILING_FS, X_OK) != 0) {
      return without_fuse(std::string(KELVARO_FAILING_FS) + " is missing");
    }
    struct stat st {};
    if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) {
      return without_fuse("there is no /dev/fuse");
    }
    const auto known = [] {
      return read_file("/proc/filesystems").find("\tfuse\n") != std::string::npos;
    };
    if (!known() && run_shell("modprobe fuse >/dev/null 2>&1").exit_code != 0 && !known()) {
      return without_fuse("this kernel has no FUSE");
    }
    // libfuse opens the device itself also where fusermount3 mounts.
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return without_fuse(std::string("cannot open /dev/fuse: ") + std::strerror(errno));
    ::close(fd);
    if (!running_as_root() && !have_program("fusermount3")) {
      return without_fuse("not root, and fusermount3 is not installed");
    }
    return "";
#endif
  }();
  return why;
}

FailingFuse::FailingFuse() : FailingFuse(Settings{}) {}

FailingFuse::FailingFuse(const Settings& settings) {
  backing_ = dir_.file("backing");
  const std::string target = dir_.file("mnt");
  std::filesystem::create_directory(backing_);
  std::filesystem::create_directory(target);
  ::chmod(backing_.c_str(), 0755);
  backing_ = real_path(backing_);
  mount_point_ = real_path(target);
  // Outside the backing directory, so that they do not show on the mount.
  control_ = dir_.file("control");
  log_ = dir_.file("log");
  daemon_output_ = dir_.file("daemon-output");
#ifndef KELVARO_FAILING_FS
  (void)settings;
  error_ = why_no_fuse();
#else
  if (const std::string why = why_no_fuse(); !why.empty()) {
    error_ = why;
    return;
  }
  // default_permissions: the kernel checks modes, as on any file system,
  // although the daemon runs as root. allow_other: other users (the tool
  // run as one) may use the mount; only root may ask for it.
  std::string mount_options =
      "fsname=kelvaro_failing_fs,subtype=kelvaro_failing_fs,default_permissions";
  if (running_as_root()) mount_options += ",allow_other";
  std::vector<std::string> args{KELVARO_FAILING_FS,  "--backing=" + backing_,
                                "--control=" + control_, "--log=" + log_};
  if (!settings.seek_holes) args.push_back("--no-lseek");
  for (const char* arg : {"-f", "-o"}) args.emplace_back(arg);
  args.push_back(mount_options);
  args.push_back(mount_point_);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int output = ::open(daemon_output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output < 0 || null_fd < 0) {
    error_ = "cannot open " + daemon_output_ + " or /dev/null: " + std::strerror(errno);
    if (output >= 0) ::close(output);
    if (null_fd >= 0) ::close(null_fd);
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(125);
    // The daemon handles these (it unmounts), unless they are ignored or
    // blocked, which a test may have arranged for itself.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      ::sigaction(signal_number, &default_action, nullptr);
    }
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(output);
  ::close(null_fd);
  if (pid < 0) {
    error_ = std::string("fork failed: ") + std::strerror(fork_error);
    return;
  }
  daemon_ = pid;
  try {
    wait_for_mount();
  } catch (...) {
    // No destructor runs for an object whose constructor throws.
    unmount();
    throw;
  }
#endif
}

void FailingFuse::wait_for_mount() {
  const auto deadline = std::chrono::steady_clock::now() + mount_timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      error_ = "kelvaro_failing_fs " + describe_status(status) + " before its mount was up: " +
               daemon_says(daemon_output_);
      return;
    }
    if (mount_listed()) {
      struct statfs vfs {};
      if (::statfs(mount_point_.c_str(), &vfs) == 0 && vfs.f_type == fuse_super_magic) {
        mounted_ = true;
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "the mount of kelvaro_failing_fs on " + mount_point_ + " was not up after " +
               std::to_string(mount_timeout.count()) + " s: " + daemon_says(daemon_output_);
      unmount();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FailingFuse::~FailingFuse() { unmount(); }

bool FailingFuse::mount_listed() const {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string type;
    rest >> type;
    if (type == fs_type && unescape(point) == mount_point_) return true;
  }
  return false;
}

void FailingFuse::arm(const std::vector<Fault>& faults) {
  std::string rules;
  for (const Fault& fault : faults) {
    if (fault.file.empty() || fault.file.find_first_of(" \t\n#") != std::string::npos) {
      ADD_FAILURE() << "a fault's file name may not be empty or hold white space or #: \""
                    << fault.file << "\"";
      continue;
    }
    switch (fault.call) {
      case Fault::Call::write: rules += "write"; break;
      case Fault::Call::fsync: rules += "fsync"; break;
      case Fault::Call::flush: rules += "flush"; break;
    }
    rules += " file=" + fault.file + " error=" + std::to_string(fault.error);
    if (fault.call == Fault::Call::write) {
      rules += " begin=0x" + hex(fault.begin) + " end=0x" + hex(fault.end);
    }
    rules += " count=" + std::to_string(fault.count) + "\n";
  }
  // Replaced in one step: the daemon never reads half of it.
  const std::string next = control_ + ".next";
  write_file(next, rules);
  if (::rename(next.c_str(), control_.c_str()) != 0) {
    ADD_FAILURE() << "cannot rename " << next << ": " << std::strerror(errno);
  }
}

std::string FailingFuse::log() const {
  std::error_code ignored;
  return std::filesystem::exists(log_, ignored) ? read_file(log_) : std::string();
}

std::size_t FailingFuse::injected() const {
  const std::string text = log();
  std::size_t count = 0;
  for (std::size_t at = text.find("(injected)\n"); at != std::string::npos;
       at = text.find("(injected)\n", at + 1)) {
    ++count;
  }
  return count;
}

// Whether the daemon left its loop because reading the device failed with
// ECONNABORTED, the kernel's answer for a connection it has ended (libfuse
// asks for it), as seen once right after an unmount here: the mount ended
// either way. fuse_main returns 8 when its loop fails.
bool FailingFuse::ended_by_aborted_connection(int status) const {
  return WIFEXITED(status) && WEXITSTATUS(status) == 8 &&
         daemon_says(daemon_output_).find("reading device: Software caused connection abort") !=
             std::string::npos;
}

void FailingFuse::unmount() {
  if (daemon_ < 0 && !mounted_) return;
  const bool was_mounted = mounted_;
  mounted_ = false;
  std::string problem;
  const auto unmount_command = [this](bool lazy) {
    if (running_as_root()) {
      return ::umount2(mount_point_.c_str(), lazy ? MNT_DETACH : 0) == 0
                 ? std::string()
                 : std::string(std::strerror(errno));
    }
    const ToolRun run =
        run_shell(std::string("fusermount3 -u") + (lazy ? "z " : " ") + shell_quote(mount_point_) +
                  " 2>&1");
    return run.exit_code == 0 ? std::string() : run.out;
  };
  if (was_mounted || mount_listed()) {
    if (const std::string failed = unmount_command(false); !failed.empty()) {
      problem = "could not unmount " + mount_point_ + ": " + failed;
      // Busy: detached now, gone once its last file is closed.
      (void)unmount_command(true);
    }
  }
  if (daemon_ >= 0) {
    int status = 0;
    // A mount left busy keeps its daemon until its last file is closed.
    const std::chrono::milliseconds patience =
        problem.empty() ? std::chrono::milliseconds(exit_timeout) : std::chrono::milliseconds(0);
    if (!wait_for_exit(daemon_, patience, status)) {
      // SIGTERM makes the daemon leave its loop and unmount.
      ::kill(daemon_, SIGTERM);
      if (!wait_for_exit(daemon_, std::chrono::seconds(5), status)) {
        ::kill(daemon_, SIGKILL);
        while (::waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
        }
      }
      if (problem.empty()) problem = "kelvaro_failing_fs did not end when unmounted";
    } else if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) &&
               !(problem.empty() && ended_by_aborted_connection(status))) {
      if (problem.empty()) problem = "kelvaro_failing_fs " + describe_status(status);
    }
    daemon_ = -1;
  }
  // A daemon that died leaves its mount behind, cut off.
  if (mount_listed()) (void)unmount_command(true);
  if (!problem.empty() && was_mounted) {
    ADD_FAILURE() << problem << "; its output: " << daemon_says(daemon_output_);
  }
}

}  // namespace kelvaro::testing
