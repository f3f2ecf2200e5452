// The benchmark's bare ways of copying a block, to judge the tool's rows
// by: the copy alone, by one way, with none of what the tool does around
// it (no lookups of holes, no reservation, no keeping of the old bytes, no
// choice between ways). Linux only.
//
//   kelvaro_bench_ways WAY[+kept] SOURCE DESTINATION FROM LENGTH TO   (decimal)
//
// WAY is one of
//   written    pread into a 512 KiB buffer and pwrite out of it;
//   mapped     pread straight into a shared mapping of the destination,
//              each 2 MiB piece's pages dropped once written;
//   populated  the same, each piece's pages mapped in for reading first
//              (MADV_POPULATE_READ), which tmpfs maps in writable;
//   kernel     copy_file_range;
//   direct     the written way, the source read past its page cache
//              (O_DIRECT) in whole 4 KiB blocks, into a buffer aligned to
//              them;
//   direct-mapped  the source read so, then copied into a shared mapping
//              of the destination, as mapped drops its pages.
// With +kept (written, mapped and populated), the old bytes of each 512 KiB
// of the destination are read into private anonymous memory just before
// they are written over, as the tool keeps them where it keeps them in
// memory: in huge pages, the rest in small pages where the first huge page
// was slow to come. What keeping costs at the least, each worker keeping
// and freeing its own pieces.
// Workers: one process for each CPU this process may use, up to 8, each
// taking the block's next 16 MiB in turn, in 2 MiB pieces; one CPU, one
// process. Prints nothing; exits 1 with a message where a call fails.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace {

constexpr std::uint64_t piece_size = 2u << 20;
constexpr std::uint64_t take_size = 16u << 20;
constexpr std::size_t buffer_size = 512u << 10;
constexpr unsigned max_workers = 8;
constexpr std::uint64_t page = 4096;
constexpr std::uint64_t huge_page = 2u << 20;
// The tool's bound for a huge page's processor time before it falls back
// to small pages (src/platform/linux/held_memory.cpp).
constexpr std::int64_t slow_huge_page_ns = 1000 * 1000;
// What direct reads lie on: a page holds a whole number of any device's
// logical blocks but those larger than a page, which are rare.
constexpr std::uint64_t direct_unit = page;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "kelvaro_bench_ways: %s: %s\n", what, std::strerror(errno));
  std::_Exit(1);
}

void read_all(int fd, char* to, std::uint64_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, to, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail("pread");
    to += got, size -= static_cast<std::uint64_t>(got), at += static_cast<std::uint64_t>(got);
  }
}

void write_all(int fd, const char* from, std::uint64_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t put = ::pwrite(fd, from, size, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) fail("pwrite");
    from += put, size -= static_cast<std::uint64_t>(put), at += static_cast<std::uint64_t>(put);
  }
}

struct Block {
  std::string way;
  int source = -1, destination = -1;
  int direct_source = -1;  // the source opened with O_DIRECT, for the direct ways
  std::uint64_t from = 0, length = 0, to = 0;
  char* mapping = nullptr;        // the destination from mapping_base on
  std::uint64_t mapping_base = 0;
  char* kept = nullptr;  // room for the block's old bytes, with +kept
};

std::int64_t thread_time_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1000 * 1000 * 1000 + now.tv_nsec;
}

// Room for `size` bytes of old bytes, as the tool reserves it: on a huge
// page's boundary, in huge pages unless the first was slow to come.
char* reserve_kept(std::uint64_t size) {
  const std::size_t length = static_cast<std::size_t>(size + huge_page);
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) fail("mmap");
  const auto address = reinterpret_cast<std::uintptr_t>(mapped);
  char* data = static_cast<char*>(mapped) + (huge_page - address % huge_page) % huge_page;
  ::madvise(data, static_cast<std::size_t>(size), MADV_HUGEPAGE);
  const std::int64_t start = thread_time_ns();
  if (::madvise(data, static_cast<std::size_t>(std::min(size, huge_page)),
                MADV_POPULATE_WRITE) != 0) {
    fail("madvise(MADV_POPULATE_WRITE)");
  }
  if (thread_time_ns() - start > slow_huge_page_ns) {
    ::madvise(data, static_cast<std::size_t>(size), MADV_NOHUGEPAGE);
  }
  return data;
}

// Keeps the destination's old bytes of [offset, offset + n) of the block.
void keep(const Block& b, std::uint64_t offset, std::uint64_t n) {
  if (b.kept == nullptr) return;
  char* at = b.kept + offset;
  char* first_page = b.kept + offset / page * page;
  if (::madvise(first_page, static_cast<std::size_t>(at + n - first_page),
                MADV_POPULATE_WRITE) != 0) {
    fail("madvise(MADV_POPULATE_WRITE)");
  }
  read_all(b.destination, at, n, b.to + offset);
}

// Reads [at, at + n) of the source past its page cache, in whole blocks:
// where the bytes lie in `buffer` (n + 2 blocks).
const char* read_direct(const Block& b, char* buffer, std::uint64_t n, std::uint64_t at) {
  const std::uint64_t begin = at / direct_unit * direct_unit;
  const std::uint64_t end = (at + n + direct_unit - 1) / direct_unit * direct_unit;
  read_all(b.direct_source, buffer, end - begin, begin);
  return buffer + (at - begin);
}

// Drops the whole pages of the destination's [offset, offset + size) of
// the block from the mapping: the edges may be another piece's.
void drop_pages(const Block& b, std::uint64_t offset, std::uint64_t size) {
  char* begin = b.mapping + ((b.to + offset + page - 1) / page * page - b.mapping_base);
  char* end = b.mapping + ((b.to + offset + size) / page * page - b.mapping_base);
  if (end > begin && ::madvise(begin, static_cast<std::size_t>(end - begin), MADV_DONTNEED) != 0) {
    fail("madvise(MADV_DONTNEED)");
  }
}

void copy_piece(const Block& b, std::uint64_t offset, std::uint64_t size, char* buffer) {
  if (b.way == "direct" || b.way == "direct-mapped") {
    for (std::uint64_t done = 0; done < size; done += buffer_size) {
      const std::uint64_t n = std::min<std::uint64_t>(buffer_size, size - done);
      const char* bytes = read_direct(b, buffer, n, b.from + offset + done);
      if (b.way == "direct") {
        write_all(b.destination, bytes, n, b.to + offset + done);
      } else {
        std::memcpy(b.mapping + (b.to + offset + done - b.mapping_base), bytes, n);
      }
    }
    if (b.way == "direct-mapped") drop_pages(b, offset, size);
  } else if (b.way == "written") {
    for (std::uint64_t done = 0; done < size; done += buffer_size) {
      const std::uint64_t n = std::min<std::uint64_t>(buffer_size, size - done);
      read_all(b.source, buffer, n, b.from + offset + done);
      keep(b, offset + done, n);
      write_all(b.destination, buffer, n, b.to + offset + done);
    }
  } else if (b.way == "kernel") {
    loff_t in = static_cast<loff_t>(b.from + offset), out = static_cast<loff_t>(b.to + offset);
    for (std::uint64_t left = size; left > 0;) {
      const ssize_t moved = ::copy_file_range(b.source, &in, b.destination, &out, left, 0);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) fail("copy_file_range");
      left -= static_cast<std::uint64_t>(moved);
    }
  } else {
    char* at = b.mapping + (b.to + offset - b.mapping_base);
    char* first_page = b.mapping + ((b.to + offset) / page * page - b.mapping_base);
    if (b.way == "populated" &&
        ::madvise(first_page, static_cast<std::size_t>(at + size - first_page),
                  MADV_POPULATE_READ) != 0) {
      fail("madvise(MADV_POPULATE_READ)");
    }
    for (std::uint64_t done = 0; done < size; done += buffer_size) {
      const std::uint64_t n = std::min<std::uint64_t>(buffer_size, size - done);
      keep(b, offset + done, n);
      read_all(b.source, at + done, n, b.from + offset + done);
    }
    drop_pages(b, offset, size);
  }
}

void work(const Block& b, std::atomic<std::uint64_t>& next) {
  // Aligned for direct reads, with room for a block more on either side.
  char* buffer = static_cast<char*>(
      ::operator new(buffer_size + 2 * direct_unit, std::align_val_t{direct_unit}));
  for (;;) {
    const std::uint64_t take = next.fetch_add(take_size);
    if (take >= b.length) break;
    const std::uint64_t take_end = std::min(b.length, take + take_size);
    for (std::uint64_t offset = take; offset < take_end; offset += piece_size) {
      copy_piece(b, offset, std::min(piece_size, take_end - offset), buffer);
    }
  }
  ::operator delete(buffer, std::align_val_t{direct_unit});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: kelvaro_bench_ways WAY SOURCE DESTINATION FROM LENGTH TO\n");
    return 2;
  }
  Block b;
  b.way = argv[1];
  const std::string suffix = "+kept";
  const bool kept = b.way.size() > suffix.size() &&
                    b.way.compare(b.way.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (kept) b.way.resize(b.way.size() - suffix.size());
  if (kept && b.way != "written" && b.way != "mapped" && b.way != "populated") {
    std::fprintf(stderr, "kelvaro_bench_ways: %s keeps nothing\n", argv[1]);
    return 2;
  }
  if (b.way != "written" && b.way != "mapped" && b.way != "populated" && b.way != "kernel" &&
      b.way != "direct" && b.way != "direct-mapped") {
    std::fprintf(stderr, "kelvaro_bench_ways: unknown way %s\n", argv[1]);
    return 2;
  }
  b.source = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  b.destination = ::open(argv[3], O_RDWR | O_CLOEXEC);
  if (b.source < 0 || b.destination < 0) fail("open");
  if (b.way == "direct" || b.way == "direct-mapped") {
    b.direct_source = ::open(argv[2], O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (b.direct_source < 0) fail("open(O_DIRECT)");
  }
  b.from = std::strtoull(argv[4], nullptr, 10);
  b.length = std::strtoull(argv[5], nullptr, 10);
  b.to = std::strtoull(argv[6], nullptr, 10);
  if (b.way == "mapped" || b.way == "populated" || b.way == "direct-mapped") {
    b.mapping_base = b.to / page * page;
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(b.to + b.length - b.mapping_base),
                          PROT_READ | PROT_WRITE, MAP_SHARED, b.destination,
                          static_cast<off_t>(b.mapping_base));
    if (mapped == MAP_FAILED) fail("mmap");
    b.mapping = static_cast<char*>(mapped);
  }
  // Reserved before the workers fork: each then makes its own pieces of
  // it present, and frees them as it ends.
  if (kept) b.kept = reserve_kept(b.length);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cpus =
      ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? unsigned(CPU_COUNT(&allowed)) : 1;
  const unsigned workers = std::clamp(cpus, 1u, max_workers);
  // The counter the workers take their parts from, shared with the forks.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) fail("mmap");
  auto* next = new (shared) std::atomic<std::uint64_t>(0);
  for (unsigned w = 1; w < workers; ++w) {
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
      work(b, *next);
      std::_Exit(0);
    }
  }
  work(b, *next);
  int failed = 0;
  for (int status = 0; ::wait(&status) > 0;) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  return failed;
}
