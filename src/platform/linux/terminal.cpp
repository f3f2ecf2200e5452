// The width of a terminal on Linux.
#include <sys/ioctl.h>

#include "platform/system.h"

namespace kelvaro {

unsigned terminal_columns(int fd) {
  struct winsize size {};
  return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace kelvaro
