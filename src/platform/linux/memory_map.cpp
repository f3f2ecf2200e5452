// Linux's part of a writable mapping: mapping its pages in ahead of use
// (MADV_POPULATE_READ, Linux 5.14), as reads, which the kernel maps several
// pages at a fault (fault-around); where the file system does not track
// writes to mapped pages (tmpfs), they come in writable, and a copy into
// them takes no fault of its own (doc/performance.md, "tmpfs").
#include <sys/mman.h>

#include "platform/unix/internal.h"

namespace kelvaro::unix_layer {

bool populate_ahead(char* address, std::size_t length) {
  return ::madvise(address, length, MADV_POPULATE_READ) == 0;
}

}  // namespace kelvaro::unix_layer
