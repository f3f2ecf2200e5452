// Writable mappings of files on every POSIX system; faulting their pages
// in ahead of use is each system's own (unix/internal.h).
#include <sys/mman.h>

#include <cstdint>

#include "platform/memory_map.h"
#include "platform/unix/internal.h"

namespace kelvaro {

// Null means the range could not be mapped; otherwise the returned object owns the mapping and its
// destructor unmaps it.
std::unique_ptr<WritableMapping> WritableMapping::map(int fd, ByteRange range) {
  // Where size_t has 32 bits, the cast below would cut a longer range short.
  if (range.empty() || range.length() > SIZE_MAX) return nullptr;
  // MAP_SHARED carries stores through to the file. mmap refuses an offset that is not
  // page-aligned.
  void* address = ::mmap(nullptr, static_cast<std::size_t>(range.length()),
                         PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(range.begin));
  if (address == MAP_FAILED) return nullptr;
  return std::unique_ptr<WritableMapping>(new WritableMapping(static_cast<char*>(address), range));
}

WritableMapping::~WritableMapping() {
  ::munmap(base_, static_cast<std::size_t>(range_.length()));
}

void WritableMapping::unmap_in_ending_worker() const {
  ::munmap(base_, static_cast<std::size_t>(range_.length()));
}

bool WritableMapping::populate(ByteRange range) const {
  // Clipped to the mapping: of 0 to 8192 asked from one over 4096 to 12288, 4096 to 8192 remains.
  // Nothing left counts as success.
  const ByteRange pages = intersection(range, range_);
  return pages.empty() || unix_layer::populate_ahead(
                              at(pages.begin), static_cast<std::size_t>(pages.length()));
}

void WritableMapping::release(ByteRange range) const {
  const ByteRange pages = intersection(range, range_);
  // On a shared file mapping MADV_DONTNEED loses no stores; a later access faults the page in
  // again.
  if (!pages.empty()) {
    ::madvise(at(pages.begin), static_cast<std::size_t>(pages.length()), MADV_DONTNEED);
  }
}

}  // namespace kelvaro
