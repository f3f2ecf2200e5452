// POSIX cannot map a mapping's pages in ahead of use; the copy into them
// faults them in.
#include "platform/unix/internal.h"

namespace kelvaro::unix_layer {

bool populate_ahead(char*, std::size_t) { return false; }

}  // namespace kelvaro::unix_layer
