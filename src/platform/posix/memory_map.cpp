// POSIX cannot fault a mapping's pages in ahead of use; the copy into them
// does.
#include "platform/unix/internal.h"

namespace kelvaro::unix_layer {

bool populate_for_writing(char*, std::size_t) { return false; }

}  // namespace kelvaro::unix_layer
