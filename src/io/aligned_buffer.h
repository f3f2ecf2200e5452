// A buffer aligned to the page, as transfers between the page cache and a
// buffer are best served: they then copy whole pages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include "platform/system.h"

namespace kelvaro {

struct AlignedDelete {
  std::size_t alignment;
  void operator()(char* p) const { ::operator delete(p, std::align_val_t{alignment}); }
};

using AlignedBuffer = std::unique_ptr<char, AlignedDelete>;

// `size` bytes aligned to `alignment` (a power of two) and to the page;
// empty when memory runs out.
inline AlignedBuffer make_aligned_buffer(std::size_t size, std::size_t alignment) {
  alignment = std::max(alignment, static_cast<std::size_t>(page_size()));
  return AlignedBuffer(
      static_cast<char*>(::operator new(size, std::align_val_t{alignment}, std::nothrow)),
      AlignedDelete{alignment});
}

// `size` bytes aligned to the page; empty when memory runs out.
inline AlignedBuffer make_page_aligned_buffer(std::size_t size) {
  return make_aligned_buffer(size, 1);
}

}  // namespace kelvaro
