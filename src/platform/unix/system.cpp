// The process on every POSIX system.
#include <signal.h>
#include <unistd.h>

#include "platform/system.h"

namespace kelvaro {

void prepare_process() {
  // Past the file-size limit, or into a closed pipe, a write must fail with
  // an error the tool reports instead of killing it.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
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
