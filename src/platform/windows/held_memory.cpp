// Held memory on Windows: address space reserved at once, each part
// committed as it is about to be filled, so that a lack of memory shows
// there (VirtualAlloc); huge pages need a privilege users do not have.
#include <windows.h>

#include "platform/held_memory.h"

namespace kelvaro {

std::unique_ptr<HeldMemory> HeldMemory::reserve(std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  void* data = ::VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE, PAGE_NOACCESS);
  if (data == nullptr) return nullptr;
  return std::unique_ptr<HeldMemory>(new HeldMemory(static_cast<char*>(data), size));
}

HeldMemory::~HeldMemory() { ::VirtualFree(data_, 0, MEM_RELEASE); }

IoError HeldMemory::make_present(ByteRange range) {
  const ByteRange inside = intersection(range, {0, size_});
  if (inside.empty()) return {};
  // Committing pages committed already is allowed, and commits whole pages.
  if (::VirtualAlloc(data_ + inside.begin, static_cast<SIZE_T>(inside.length()), MEM_COMMIT,
                     PAGE_READWRITE) == nullptr) {
    return IoError::out_of_memory();
  }
  return {};
}

std::optional<std::uint64_t> available_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
  return std::uint64_t{status.ullAvailPhys};
}

}  // namespace kelvaro
