// The parallel path: one shared, writable mapping of the block's range in
// the destination, and threads that each pread a chunk of the source
// straight into it. The kernel makes the one copy, and no thread waits on
// the destination's inode lock as pwrite would. Only for ranges that
// cannot overlap, since chunks land in any order.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "holes.h"
#include "interrupt.h"
#include "paths.h"

namespace kelvaro::copy {
namespace {

// What one thread copies at a time; see doc/performance.md.
constexpr std::uint64_t chunk_size = std::uint64_t{4} << 20;

// The buffered path's size, for a chunk that the mapping cannot take.
constexpr std::size_t fallback_buffer_size = std::size_t{1} << 20;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

class ParallelCopy {
 public:
  ParallelCopy(CopyContext& context, const Piece& rest, char* mapping, std::uint64_t map_begin,
               std::uint64_t page)
      : context_(context), rest_(rest), mapping_(mapping), map_begin_(map_begin), page_(page) {}

  // Copies chunks until none is left or the copy is to stop.
  void work() {
    SourceLayout layout(context_);
    std::unique_ptr<char, FreeDeleter> fallback;
    while (!context_.should_stop()) {
      const std::uint64_t index = next_chunk_.fetch_add(1, std::memory_order_relaxed);
      const Piece chunk = chunk_at(index);
      if (chunk.size == 0) return;
      const Step step = layout.for_each_run(
          chunk.source_range(), [&](ByteRange run) { return copy_run(run, fallback); },
          [&](ByteRange hole) {
            return land_hole(context_, {context_.landing(hole.begin),
                                        context_.landing(hole.end)});
          });
      if (step != Step::done) return;
      release(chunk);
      context_.count_done(chunk.size);
    }
  }

 private:
  // Chunk `index`: its ends lie on multiples of the chunk size in the
  // destination, so that no two threads ever share a page; empty past the
  // end.
  Piece chunk_at(std::uint64_t index) const {
    const std::uint64_t base = rest_.destination / chunk_size * chunk_size;
    const std::uint64_t begin = std::max(rest_.destination, base + index * chunk_size);
    const std::uint64_t end = std::min(rest_.destination + rest_.size, base + (index + 1) * chunk_size);
    if (begin >= end) return {};
    const std::uint64_t offset = begin - rest_.destination;
    return {rest_.source + offset, begin, end - begin};
  }

  char* address(std::uint64_t destination) const { return mapping_ + (destination - map_begin_); }

  Step copy_run(ByteRange run, std::unique_ptr<char, FreeDeleter>& fallback) {
    const std::uint64_t destination = context_.landing(run.begin);
    std::size_t got = 0;
    const IoError error = pread_full(context_.source_fd(), address(destination),
                                     static_cast<std::size_t>(run.length()), run.begin, got);
    context_.touch({destination, destination + got});
    // A page of the mapping that cannot be had (no space for it, or the
    // file was cut short meanwhile) makes the read fail with EFAULT; the
    // buffered way then tells what is wrong.
    if (error.is(EFAULT)) return copy_buffered(ByteRange{run.begin + got, run.end}, fallback);
    if (error) return context_.fail(CopyFailure::read_failed, error);
    if (got < run.length()) return context_.fail(CopyFailure::source_ended, {});
    return Step::done;
  }

  Step copy_buffered(ByteRange run, std::unique_ptr<char, FreeDeleter>& buffer) {
    if (!buffer) buffer.reset(static_cast<char*>(std::malloc(fallback_buffer_size)));
    if (!buffer) return context_.fail(CopyFailure::read_failed, IoError::from_errno(ENOMEM));
    for (std::uint64_t position = run.begin; position < run.end;) {
      const auto size = static_cast<std::size_t>(
          std::min<std::uint64_t>(fallback_buffer_size, run.end - position));
      std::size_t got = 0;
      if (IoError error = pread_full(context_.source_fd(), buffer.get(), size, position, got)) {
        return context_.fail(CopyFailure::read_failed, error);
      }
      if (got < size) return context_.fail(CopyFailure::source_ended, {});
      const std::uint64_t destination = context_.landing(position);
      std::size_t written = 0;
      const IoError error =
          pwrite_full(context_.destination_fd(), buffer.get(), size, destination, written);
      context_.touch({destination, destination + written});
      if (error) return context_.fail(CopyFailure::write_failed, error);
      position += size;
    }
    return Step::done;
  }

  // Drops the chunk's pages from this process, so that the resident set
  // stays small; they stay in the page cache, dirty, to be written back.
  void release(const Piece& chunk) const {
    const std::uint64_t begin = chunk.destination / page_ * page_;
    const std::uint64_t end = (chunk.destination + chunk.size + page_ - 1) / page_ * page_;
    ::madvise(address(begin), end - begin, MADV_DONTNEED);
  }

  CopyContext& context_;
  const Piece rest_;
  char* const mapping_;
  const std::uint64_t map_begin_;
  const std::uint64_t page_;
  std::atomic<std::uint64_t> next_chunk_{0};
};

struct Unmapper {
  std::size_t size;
  void operator()(char* address) const { ::munmap(address, size); }
};

}  // namespace

Step copy_in_parallel(CopyContext& context, PieceCursor& cursor) {
  if (context.plan().may_overlap || !context.request().destination->regular()) {
    return Step::fall_back;
  }
  const Piece rest = cursor.rest();
  if (rest.size == 0) return Step::done;
  const int fd = context.destination_fd();
  // The mapping must not reach past the end of the file. The last byte is
  // the block's: written now as a zero, it gets its byte with its chunk.
  const std::uint64_t end = rest.destination + rest.size;
  if (current_length(fd, end) < end) {
    context.touch({end - 1, end});
    if (extend_to(fd, end)) return Step::fall_back;
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t map_begin = rest.destination / page * page;
  if (end - map_begin > SIZE_MAX) return Step::fall_back;
  const auto map_size = static_cast<std::size_t>(end - map_begin);
  void* address = ::mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off_t>(map_begin));
  if (address == MAP_FAILED) return Step::fall_back;
  const std::unique_ptr<char, Unmapper> mapping(static_cast<char*>(address),
                                                Unmapper{map_size});
  context.used(CopyPath::parallel);

  ParallelCopy copy(context, rest, mapping.get(), map_begin, page);
  std::vector<std::thread> helpers;
  {
    // Signals go to this thread alone; the helpers see them as the stop
    // they cause.
    const InterruptsBlocked blocked;
    for (unsigned i = 1; i < context.plan().threads; ++i) {
      try {
        helpers.emplace_back([&copy] { copy.work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads copy the same chunks
      }
    }
  }
  copy.work();
  for (std::thread& helper : helpers) helper.join();
  if (context.has_failed()) return Step::failed;
  cursor.complete(rest);
  return Step::done;
}

}  // namespace kelvaro::copy
