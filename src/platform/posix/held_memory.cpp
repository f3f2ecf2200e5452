// Held memory on POSIX.1-2017, which has no anonymous mapping: the C++
// heap, whose pages the bytes' arrival brings in; the system does not say
// how much memory it has available.
#include <new>

#include "platform/held_memory.h"

namespace kelvaro {

std::unique_ptr<HeldMemory> HeldMemory::reserve(std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  char* data = new (std::nothrow) char[static_cast<std::size_t>(size)];
  if (data == nullptr) return nullptr;
  return std::unique_ptr<HeldMemory>(new HeldMemory(data, size));
}

HeldMemory::~HeldMemory() { delete[] data_; }

IoError HeldMemory::make_present(ByteRange) { return {}; }

std::optional<std::uint64_t> available_memory() { return std::nullopt; }

}  // namespace kelvaro
