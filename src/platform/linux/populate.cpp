// Faulting a mapping's pages in for writing ahead of use (Linux 5.14).
#include <sys/mman.h>

#include "platform/memory_map.h"

namespace kelvaro {

bool WritableMapping::populate(ByteRange range) const {
  const ByteRange pages = intersection(range, range_);
  return pages.empty() ||
         ::madvise(at(pages.begin), static_cast<std::size_t>(pages.length()),
                   MADV_POPULATE_WRITE) == 0;
}

}  // namespace kelvaro
