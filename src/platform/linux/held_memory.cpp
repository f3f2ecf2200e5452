// Held memory on Linux: private anonymous memory, in transparent huge pages
// where the system gives them (MADV_HUGEPAGE), each part made present in one
// call (MADV_POPULATE_WRITE, Linux 5.14) rather than a fault a page. Where a
// huge page takes longer to come than its small pages would, as on a
// virtual machine whose host must first back memory the guest handed back,
// the rest comes in small pages (doc/performance.md, "Keeping the old
// bytes").
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "memory_limits.h"
#include "platform/held_memory.h"

namespace kelvaro {
namespace {

constexpr std::uint64_t small_page = 4096;
constexpr std::uint64_t huge_page = std::uint64_t{2} << 20;
// The processor time a huge page may take to be made present before the
// rest comes in small pages: more than its 512 small pages take on the
// machines measured (0.5-0.6 ms), where a huge page takes 0.05-0.1 ms when
// it comes quickly and 4-10 ms when it does not. Processor time, so that a
// thread that merely waited for a processor meanwhile is not taken for one
// that waited for its memory.
constexpr std::int64_t slow_huge_page_ns = 1000 * 1000;

std::int64_t thread_time_ns() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return std::int64_t{now.tv_sec} * 1000 * 1000 * 1000 + now.tv_nsec;
}

}  // namespace

std::unique_ptr<HeldMemory> HeldMemory::reserve(std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  // Room for a huge page's worth more, so that the memory can start on a
  // huge page's boundary, where a huge page can back it.
  const std::size_t length = static_cast<std::size_t>(size) + huge_page;
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* const start = static_cast<char*>(mapped);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
  char* const data = start + (huge_page - address % huge_page) % huge_page;
  const auto head = static_cast<std::size_t>(data - start);
  if (head != 0) ::munmap(start, head);
  // The tail starts on the page after the last byte, as munmap takes only
  // whole pages: unaligned, it would stay mapped once the memory is gone.
  const auto kept = static_cast<std::size_t>((size + small_page - 1) / small_page * small_page);
  const auto tail = length - head - kept;
  if (tail != 0) ::munmap(data + kept, tail);
  std::unique_ptr<HeldMemory> memory(new HeldMemory(data, size));
  // Refused where the kernel has no huge pages: small pages then.
  ::madvise(data, static_cast<std::size_t>(size), MADV_HUGEPAGE);
  // The first huge page tells whether they come quickly, before threads
  // that keep at once each wait for a slow one.
  if (size >= huge_page) memory->make_present({0, huge_page});
  return memory;
}

HeldMemory::~HeldMemory() { ::munmap(data_, static_cast<std::size_t>(size_)); }

IoError HeldMemory::make_present(ByteRange range) {
  const ByteRange pages{range.begin / small_page * small_page,
                        std::min(size_, (range.end + small_page - 1) / small_page * small_page)};
  if (pages.empty()) return {};
  const bool timed = !small_pages_.load(std::memory_order_relaxed);
  const std::int64_t start = timed ? thread_time_ns() : 0;
  while (::madvise(data_ + pages.begin, static_cast<std::size_t>(pages.length()),
                   MADV_POPULATE_WRITE) != 0) {
    // A kernel without the call: the bytes' arrival faults the pages in.
    if (errno == EINVAL) return {};
    if (errno != EINTR) return IoError::out_of_memory();
  }
  const auto huge_pages = static_cast<std::int64_t>((pages.length() + huge_page - 1) / huge_page);
  if (timed && thread_time_ns() - start > slow_huge_page_ns * huge_pages &&
      !small_pages_.exchange(true)) {
    // Pages made present stay as they are.
    ::madvise(data_, static_cast<std::size_t>(size_), MADV_NOHUGEPAGE);
  }
  return {};
}

std::optional<std::uint64_t> available_memory() {
  std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
  if (meminfo == nullptr) return std::nullopt;
  std::optional<std::uint64_t> available;
  char line[128];
  while (std::fgets(line, sizeof line, meminfo) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      available = std::uint64_t{kib} * 1024;
      break;
    }
  }
  std::fclose(meminfo);
  // In a container, its limit may leave less than the machine has.
  if (const std::optional<std::uint64_t> room = linux_layer::room_under_group_limits()) {
    available = std::min(available.value_or(*room), *room);
  }
  return available;
}

}  // namespace kelvaro
