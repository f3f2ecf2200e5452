// Linux's part of a writable mapping: faulting its pages in for writing
// ahead of use (MADV_POPULATE_WRITE, Linux 5.14).
#include <sys/mman.h>

#include "platform/unix/internal.h"

namespace kelvaro::unix_layer {

bool populate_for_writing(char* address, std::size_t length) {
  return ::madvise(address, length, MADV_POPULATE_WRITE) == 0;
}

}  // namespace kelvaro::unix_layer
