// POSIX cannot fault a mapping's pages in ahead of use; the copy into them
// does.
#include "platform/memory_map.h"

namespace kelvaro {

bool WritableMapping::populate(ByteRange) const { return false; }

}  // namespace kelvaro
