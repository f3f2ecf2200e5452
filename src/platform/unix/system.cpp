// The process on every POSIX system.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.h"

namespace kelvaro {

void prepare_process() {
  // Past the file-size limit, or into a closed pipe, a write must fail with
  // an error the tool reports instead of killing it.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor the caller closed would be the number of the
  // next file opened, and a text meant for standard output or error would
  // be written into the source or the destination. Each is held open for
  // reading alone, in order, so that each open takes the lowest free
  // number, its own, and a write there fails as on a closed one.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (held < 0) held = ::open("/", O_RDONLY | O_DIRECTORY);
    if (held < 0) return;
  }
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

int standard_output() { return STDOUT_FILENO; }
int standard_error() { return STDERR_FILENO; }

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::uint64_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

}  // namespace kelvaro
