// The width of a terminal where the system offers POSIX.1-2024's
// tcgetwinsize; elsewhere (macOS) it is not known, and the progress line
// is not cut to it.
#include <termios.h>

#include "platform/system.h"

namespace kelvaro {

unsigned terminal_columns(int fd) {
#if defined(KELVARO_HAVE_TCGETWINSIZE)
  struct winsize size {};
  return ::tcgetwinsize(fd, &size) == 0 ? size.ws_col : 0;
#else
  static_cast<void>(fd);
  return 0;
#endif
}

}  // namespace kelvaro
