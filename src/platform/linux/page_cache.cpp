// What of a file Linux holds in memory, by cachestat(2) (Linux 6.5).
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/page_cache.h"
#include "platform/system.h"

namespace kelvaro {
namespace {

// cachestat(2), which the C library does not wrap yet, by the number the
// system's headers give it; its number differs between architectures
// (Alpha, MIPS, x32). Headers older than Linux 6.5 lack it: then by the
// number of the kernel's tables for the architectures this tool is built
// for, and on any other architecture not at all.
#if defined(SYS_cachestat)
constexpr long cachestat_call = SYS_cachestat;
#elif (defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || \
    defined(__aarch64__) || (defined(__arm__) && defined(__ARM_EABI__))
constexpr long cachestat_call = 451;
#else
constexpr long cachestat_call = -1;
#endif

struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};

struct Cachestat {
  std::uint64_t cached_pages;
  std::uint64_t dirty_pages;
  std::uint64_t writeback_pages;
  std::uint64_t evicted_pages;
  std::uint64_t recently_evicted_pages;
};

std::optional<Cachestat> cachestat(int fd, ByteRange range) {
  CachestatRange asked{range.begin, range.length()};
  Cachestat stat{};
  if (cachestat_call < 0 || range.empty() || ::syscall(cachestat_call, fd, &asked, &stat, 0) != 0) {
    return std::nullopt;
  }
  return stat;
}

}  // namespace

std::optional<std::uint64_t> cached_bytes(int fd, ByteRange range) {
  const std::optional<Cachestat> stat = cachestat(fd, range);
  if (!stat) return std::nullopt;
  return stat->cached_pages * page_size();
}

std::optional<std::uint64_t> unwritten_bytes(int fd, ByteRange range) {
  const std::optional<Cachestat> stat = cachestat(fd, range);
  if (!stat) return std::nullopt;
  return (stat->dirty_pages + stat->writeback_pages) * page_size();
}

}  // namespace kelvaro
