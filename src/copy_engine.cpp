#include "copy_engine.h"

#include <linux/magic.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "file_io.h"

namespace kelvaro {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// The buffered path's buffer. Measured for a 1 GiB block at unaligned
// offsets, page cache warm, seven interleaved rounds, time against dd bs=1M:
// ext4 256 KiB 0.95, 512 KiB 1.00, 1 MiB 0.96, 2 MiB 1.00, 128 KiB 1.04,
// 4 MiB 1.04; tmpfs 0.98, 0.94, 0.98, 1.02, 1.00, 1.05. So 256 KiB to 1 MiB
// is a plateau; 1 MiB takes the fewest calls there.
constexpr std::size_t buffer_size = std::size_t{1} << 20;

// The pipelined path's ring: the reader thread runs up to `ring_slots`
// pieces ahead of the writer. Measured for 1 GiB: 4 x 256 KiB, 2 x 512 KiB
// and 2 x 1 MiB are alike (0.62-0.66 of dd's time on ext4, tmpfs and
// between them); 4 x 128 KiB is 0.67-0.77. 1 MiB in all keeps the resident
// set small.
constexpr std::size_t ring_piece_size = std::size_t{256} << 10;
constexpr unsigned ring_slots = 4;

// From this block size on, `automatic` overlaps reads with writes on a
// second thread. Measured with the page cache warm, medians of 11, for
// reading ahead / the buffered path / copy_file_range: ext4 8 MiB 5.2 /
// 5.5 / 6.2 ms, 16 MiB 7.6 / 11.5 / 12.5 ms, 64 MiB 22.6 / 41.1 / 45.7 ms;
// tmpfs 8 MiB 3.9 / 5.4 / 4.0 ms, 16 MiB 6.2 / 9.6 / 10.1 ms, 64 MiB
// 20.8 / 34.3 / 38.5 ms. Smaller blocks go to the kernel in one call: 0.7 ms
// for 1 MiB against 1.2-1.8 ms for the buffered path, which has to fault
// its buffer in first.
constexpr std::uint64_t pipeline_threshold = 16 * MiB;

// The largest piece handed to one in-kernel copy call; bounded so that a
// signal or a fallback never waits on more than this many bytes. Measured
// for 1 GiB: 64 MiB and 1 GiB pieces take the same time, 1 MiB pieces 3-12%
// more.
constexpr std::uint64_t kernel_piece_size = 64 * MiB;

// A kernel or mapped path limited to pieces smaller than this (two ranges
// in one file closer than this) would be slower than the buffered path.
constexpr std::uint64_t min_unbuffered_piece_size = buffer_size;

// The mapped path's window. Pages that pwrite faults in count towards the
// resident set, so the window bounds the tool's memory as the buffer does:
// each window is unmapped before the next is mapped. Measured for 1 GiB:
// 1 and 2 MiB alike on ext4 and tmpfs, 4 MiB up to 30% slower on ext4
// (and past the memory budget), 16 MiB more than twice as slow.
constexpr std::size_t map_window_size = std::size_t{2} << 20;

enum class Step { done, fall_back, failed };

// Walks the block in pieces in the order that keeps overlapping copies in
// one file exact: front to back when the destination lies below the
// source, back to front otherwise. Only whole pieces are marked done, so
// the bytes still to copy are always one contiguous range.
class PieceCursor {
 public:
  explicit PieceCursor(const CopyRequest& request)
      : request_(request),
        backward_(request.destination_offset > request.source_offset) {}

  bool finished() const { return done_ == request_.length; }

  // The next piece of at most `max_size` bytes, as an offset relative to
  // the block's first byte and a size.
  struct Piece {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t source() const { return source_base + offset; }
    std::uint64_t destination() const { return destination_base + offset; }
    std::uint64_t source_base;
    std::uint64_t destination_base;
  };

  Piece next(std::uint64_t max_size) const {
    const std::uint64_t remaining = request_.length - done_;
    const std::uint64_t size = std::min(max_size, remaining);
    const std::uint64_t offset = backward_ ? remaining - size : done_;
    return {offset, size, request_.source_offset, request_.destination_offset};
  }

  void complete(const Piece& piece) { done_ += piece.size; }

  // Remembers that the first `partial` bytes of `piece` were written by a
  // path that then gave up on the piece, so that a later failure still
  // counts them as touched.
  void record_partial(const Piece& piece, std::uint64_t partial) {
    if (partial == 0) return;
    if (partial_begin_ >= partial_end_) {
      partial_begin_ = piece.offset;
      partial_end_ = piece.offset + partial;
    } else {
      partial_begin_ = std::min(partial_begin_, piece.offset);
      partial_end_ = std::max(partial_end_, piece.offset + partial);
    }
  }

  // The part of the block already written, widened by the first
  // `partial` bytes of `piece` that a failed write had written.
  void record_touched(CopyOutcome& outcome, const Piece& piece,
                      std::uint64_t partial) const {
    std::uint64_t begin = backward_ ? request_.length - done_ : 0;
    std::uint64_t end = backward_ ? request_.length : done_;
    // Widens [begin, end) to cover [from, to); an empty range becomes it.
    const auto widen = [&](std::uint64_t from, std::uint64_t to) {
      if (from >= to) return;
      if (begin >= end) {
        begin = from;
        end = to;
      } else {
        begin = std::min(begin, from);
        end = std::max(end, to);
      }
    };
    widen(piece.offset, piece.offset + partial);
    widen(partial_begin_, partial_end_);
    if (begin < end) {
      outcome.touched_begin = begin;
      outcome.touched_end = end;
    }
  }

 private:
  const CopyRequest& request_;
  bool backward_;
  std::uint64_t done_ = 0;
  std::uint64_t partial_begin_ = 0;
  std::uint64_t partial_end_ = 0;
};

// The distance between the block's source and destination offsets.
std::uint64_t offset_distance(const CopyRequest& request) {
  return request.destination_offset > request.source_offset
             ? request.destination_offset - request.source_offset
             : request.source_offset - request.destination_offset;
}

// The largest piece copy_file_range may take: within one file the source
// and destination of a piece must not overlap, or the kernel refuses it
// (EINVAL), as it does for two names of one file it sees as one. Returns 0
// when that limit would make pieces too small to be worth it.
std::uint64_t non_overlapping_piece_limit(const CopyRequest& request) {
  if (!request.same_file) return UINT64_MAX;
  const std::uint64_t distance = offset_distance(request);
  return distance < min_unbuffered_piece_size ? 0 : distance;
}

// The smallest piece worth an unchecked path when the files might be one.
constexpr std::uint64_t min_unchecked_piece_size = 4096;

// The largest piece sendfile or the mapped path may take. Neither checks
// for overlap, and two names for one file cannot always be recognised (a
// second device node, the layers of an overlay), so wherever the two
// ranges overlap as numbers a piece stays within their distance, whichever
// files they are in. At the same offsets a piece of one file would only
// be written over with its own bytes. Returns 0 when the pieces would be
// too small.
std::uint64_t unchecked_piece_limit(const CopyRequest& request) {
  const std::uint64_t distance = offset_distance(request);
  if (distance == 0 || distance >= request.length) return UINT64_MAX;
  if (request.same_file) return non_overlapping_piece_limit(request);
  return distance < min_unchecked_piece_size ? 0 : distance;
}

// The errors with which the kernel says an in-kernel copy is not possible
// for these files; anything else is a real failure of the copy.
bool means_not_supported(int error) {
  switch (error) {
    case ENOSYS:
    case EXDEV:
    case EINVAL:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EPERM:
    case EACCES:
    case EBADF:
    case ETXTBSY:
    case ENOENT:
    case EFBIG:
      return true;
    default:
      return false;
  }
}

// Errors that can only come from the destination's side of a copy.
bool is_destination_error(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS;
}

Step fail(CopyOutcome& outcome, const PieceCursor& cursor,
          const PieceCursor::Piece& piece, std::uint64_t partial,
          CopyFailure failure, int error) {
  outcome.failure = failure;
  outcome.error = error;
  cursor.record_touched(outcome, piece, partial);
  return Step::failed;
}

// An in-kernel copy cannot say which file failed unless the error itself
// does.
Step fail_kernel_copy(CopyOutcome& outcome, const PieceCursor& cursor,
                      const PieceCursor::Piece& piece, std::uint64_t partial,
                      int error) {
  return fail(outcome, cursor, piece, partial,
              is_destination_error(error) ? CopyFailure::write_failed
                                          : CopyFailure::copy_failed,
              error);
}

Step copy_with_copy_file_range(const CopyRequest& request, PieceCursor& cursor,
                               CopyOutcome& outcome) {
  const std::uint64_t limit =
      std::min(kernel_piece_size, non_overlapping_piece_limit(request));
  if (limit == 0) return Step::fall_back;
  while (!cursor.finished()) {
    const auto piece = cursor.next(limit);
    auto in = static_cast<off_t>(piece.source());
    auto out = static_cast<off_t>(piece.destination());
    std::uint64_t copied = 0;
    while (copied < piece.size) {
      const ssize_t n = ::copy_file_range(request.source_fd, &in,
                                          request.destination_fd, &out,
                                          piece.size - copied, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (means_not_supported(errno)) {
          cursor.record_partial(piece, copied);
          return Step::fall_back;
        }
        return fail_kernel_copy(outcome, cursor, piece, copied, errno);
      }
      // Nothing copied before the block is done: the source may have
      // shrunk, or the file system copies nothing; the buffered path tells.
      if (n == 0) {
        cursor.record_partial(piece, copied);
        return Step::fall_back;
      }
      copied += static_cast<std::uint64_t>(n);
    }
    cursor.complete(piece);
  }
  return Step::done;
}

Step copy_with_sendfile(const CopyRequest& request, PieceCursor& cursor,
                        CopyOutcome& outcome) {
  const std::uint64_t limit =
      std::min(kernel_piece_size, unchecked_piece_limit(request));
  if (limit == 0) return Step::fall_back;
  while (!cursor.finished()) {
    const auto piece = cursor.next(limit);
    // sendfile writes at the destination's file position.
    if (::lseek(request.destination_fd, static_cast<off_t>(piece.destination()),
                SEEK_SET) < 0) {
      return Step::fall_back;
    }
    auto in = static_cast<off_t>(piece.source());
    std::uint64_t copied = 0;
    while (copied < piece.size) {
      const ssize_t n = ::sendfile(request.destination_fd, request.source_fd,
                                   &in, piece.size - copied);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (means_not_supported(errno)) {
          cursor.record_partial(piece, copied);
          return Step::fall_back;
        }
        return fail_kernel_copy(outcome, cursor, piece, copied, errno);
      }
      if (n == 0) {
        cursor.record_partial(piece, copied);
        return Step::fall_back;
      }
      copied += static_cast<std::uint64_t>(n);
    }
    cursor.complete(piece);
  }
  return Step::done;
}

struct Unmapper {
  std::size_t size;
  void operator()(void* address) const { ::munmap(address, size); }
};

// How many of `piece`'s bytes the source holds now. A mapping shows zeros
// past the source's end up to the end of that page, which must not land in
// the destination as if they were the block's bytes.
std::uint64_t bytes_in_source(int source_fd, const PieceCursor::Piece& piece) {
  struct stat st {};
  if (::fstat(source_fd, &st) != 0) return piece.size;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return size <= piece.source() ? 0 : std::min(piece.size, size - piece.source());
}

Step copy_with_mapping(const CopyRequest& request, PieceCursor& cursor,
                       CopyOutcome& outcome) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // One piece must fit in the window together with the slack in front of
  // it that page-aligning the mapping adds.
  const std::uint64_t limit =
      std::min<std::uint64_t>(map_window_size - page, unchecked_piece_limit(request));
  if (limit == 0) return Step::fall_back;
  while (!cursor.finished()) {
    const auto piece = cursor.next(limit);
    const std::uint64_t present = bytes_in_source(request.source_fd, piece);
    if (present == 0) return Step::fall_back;
    const std::uint64_t map_offset = piece.source() / page * page;
    const auto slack = static_cast<std::size_t>(piece.source() - map_offset);
    const std::size_t map_size = slack + static_cast<std::size_t>(present);
    void* address = ::mmap(nullptr, map_size, PROT_READ, MAP_SHARED,
                           request.source_fd, static_cast<off_t>(map_offset));
    if (address == MAP_FAILED) return Step::fall_back;
    std::unique_ptr<void, Unmapper> mapping(address, Unmapper{map_size});
    ::madvise(address, map_size, MADV_SEQUENTIAL);

    std::size_t written = 0;
    const int error =
        pwrite_full(request.destination_fd, static_cast<const char*>(address) + slack,
                    static_cast<std::size_t>(present), piece.destination(), &written);
    // A mapping of a source that shrank meanwhile makes pwrite fail with
    // EFAULT (it never raises SIGBUS, since only the kernel touches the
    // pages). There, and where the source ends inside the piece, the
    // buffered path reports where the source ended.
    if (error == EFAULT || (error == 0 && present < piece.size)) {
      cursor.record_partial(piece, written);
      return Step::fall_back;
    }
    if (error != 0) {
      return fail(outcome, cursor, piece, written, CopyFailure::write_failed, error);
    }
    cursor.complete(piece);
  }
  return Step::done;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

Step copy_with_buffer(const CopyRequest& request, PieceCursor& cursor,
                      CopyOutcome& outcome) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::unique_ptr<char, FreeDeleter> buffer(
      static_cast<char*>(std::aligned_alloc(page, buffer_size)));
  if (!buffer) {
    return fail(outcome, cursor, cursor.next(0), 0, CopyFailure::read_failed, ENOMEM);
  }
  while (!cursor.finished()) {
    const auto piece = cursor.next(buffer_size);
    const auto size = static_cast<std::size_t>(piece.size);
    const ssize_t got = pread_full(request.source_fd, buffer.get(), size, piece.source());
    if (got < 0) return fail(outcome, cursor, piece, 0, CopyFailure::read_failed, errno);
    if (static_cast<std::size_t>(got) < size) {
      return fail(outcome, cursor, piece, 0, CopyFailure::source_ended, 0);
    }
    std::size_t written = 0;
    const int error = pwrite_full(request.destination_fd, buffer.get(), size,
                                  piece.destination(), &written);
    if (error != 0) {
      return fail(outcome, cursor, piece, written, CopyFailure::write_failed, error);
    }
    cursor.complete(piece);
  }
  return Step::done;
}

// What the pipelined path's two threads share. The reader fills the ring's
// slots in the cursor's order and publishes each piece through
// `pieces_read`; the writer empties them in the same order and frees each
// slot through `pieces_written`. A piece the reader failed on is published
// with its number in `failed_piece`, after `failure` and `error` are set.
struct ReadAhead {
  int source_fd;
  PieceCursor cursor;  // the reader's own walk over the same pieces
  char* slots;
  std::atomic<std::uint64_t> pieces_read{0};
  std::atomic<std::uint64_t> pieces_written{0};
  std::atomic<std::uint64_t> failed_piece{UINT64_MAX};
  CopyFailure failure = CopyFailure::none;
  int error = 0;
  const cpu_set_t* reader_cpus = nullptr;  // where the reader may run, if limited
};

// The value of `pieces_written` that tells the reader to stop.
constexpr std::uint64_t writer_gave_up = UINT64_MAX;

char* ring_slot(const ReadAhead& ring, std::uint64_t piece_number) {
  return ring.slots + (piece_number % ring_slots) * ring_piece_size;
}

// Waits until `counter` differs from `seen` and returns its new value.
std::uint64_t wait_for_change(const std::atomic<std::uint64_t>& counter,
                              std::uint64_t seen) {
  counter.wait(seen, std::memory_order_acquire);
  return counter.load(std::memory_order_acquire);
}

// Waits until piece `piece_number` has a free slot; false when the writer
// gave up and nothing more is wanted.
bool wait_for_free_slot(const ReadAhead& ring, std::uint64_t piece_number) {
  std::uint64_t written = ring.pieces_written.load(std::memory_order_acquire);
  while (written != writer_gave_up && piece_number - written >= ring_slots) {
    written = wait_for_change(ring.pieces_written, written);
  }
  return written != writer_gave_up;
}

// The reader thread: reads every piece into its slot, in order, and stops
// at the first piece it cannot read in full.
void read_ahead(ReadAhead& ring) {
  if (ring.reader_cpus != nullptr) {
    ::sched_setaffinity(0, sizeof *ring.reader_cpus, ring.reader_cpus);
  }
  for (std::uint64_t k = 0; !ring.cursor.finished(); ++k) {
    if (!wait_for_free_slot(ring, k)) return;
    const auto piece = ring.cursor.next(ring_piece_size);
    const auto size = static_cast<std::size_t>(piece.size);
    const ssize_t got = pread_full(ring.source_fd, ring_slot(ring, k), size, piece.source());
    if (got < 0 || static_cast<std::size_t>(got) < size) {
      ring.failure = got < 0 ? CopyFailure::read_failed : CopyFailure::source_ended;
      ring.error = got < 0 ? errno : 0;
      ring.failed_piece.store(k, std::memory_order_release);
    }
    ring.pieces_read.store(k + 1, std::memory_order_release);
    ring.pieces_read.notify_one();
    if (got < 0 || static_cast<std::size_t>(got) < size) return;
    ring.cursor.complete(piece);
  }
}

void give_up_writing(ReadAhead& ring) {
  ring.pieces_written.store(writer_gave_up, std::memory_order_release);
  ring.pieces_written.notify_one();
}

// The writer's side, on the calling thread: writes each piece once the
// reader has it. A read failure is reported at the piece it happened on,
// after every piece before it was written, as the buffered path does.
Step write_behind(const CopyRequest& request, ReadAhead& ring, PieceCursor& cursor,
                  CopyOutcome& outcome) {
  std::uint64_t read = 0;
  for (std::uint64_t k = 0; !cursor.finished(); ++k) {
    while (read <= k) read = wait_for_change(ring.pieces_read, read);
    const auto piece = cursor.next(ring_piece_size);
    if (ring.failed_piece.load(std::memory_order_acquire) == k) {
      return fail(outcome, cursor, piece, 0, ring.failure, ring.error);
    }
    std::size_t written = 0;
    const int error = pwrite_full(request.destination_fd, ring_slot(ring, k),
                                  static_cast<std::size_t>(piece.size), piece.destination(),
                                  &written);
    if (error != 0) {
      give_up_writing(ring);
      return fail(outcome, cursor, piece, written, CopyFailure::write_failed, error);
    }
    cursor.complete(piece);
    ring.pieces_written.store(k + 1, std::memory_order_release);
    ring.pieces_written.notify_one();
  }
  return Step::done;
}

// The CPUs this thread may run on, dealt into two disjoint sets, the
// writer's holding the CPU it runs on now. Left to itself the scheduler
// wakes the reader on the writer's CPU, where the two take turns: measured
// for 64 MiB on ext4, 38-48 ms on one CPU against 24-32 ms on two.
struct CpuSplit {
  bool valid = false;  // false: fewer than two CPUs, or they cannot be told
  cpu_set_t original;
  cpu_set_t writer;
  cpu_set_t reader;
};

CpuSplit split_cpus() {
  CpuSplit split;
  if (::sched_getaffinity(0, sizeof split.original, &split.original) != 0 ||
      CPU_COUNT(&split.original) < 2) {
    return split;
  }
  CPU_ZERO(&split.writer);
  CPU_ZERO(&split.reader);
  bool to_writer = true;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &split.original)) continue;
    CPU_SET(cpu, to_writer ? &split.writer : &split.reader);
    to_writer = !to_writer;
  }
  const int current = ::sched_getcpu();
  if (current >= 0 && current < CPU_SETSIZE && CPU_ISSET(current, &split.reader)) {
    std::swap(split.writer, split.reader);
  }
  split.valid = true;
  return split;
}

// How many CPUs this thread may run on; 2 when that cannot be told.
int allowed_cpu_count() {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 2;
  return CPU_COUNT(&cpus);
}

// Reads on a second thread while this one writes, so that the two copies
// a read and a write make overlap instead of taking turns. Safe for
// overlapping ranges in one file under the direction rule: a piece's source
// never lies in the destination of a piece before it, so reading it early
// reads what reading it in turn would. The two threads keep to disjoint
// sets of CPUs while the copy runs. Falls back when no thread can start.
Step copy_pipelined(const CopyRequest& request, PieceCursor& cursor, CopyOutcome& outcome) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::unique_ptr<char, FreeDeleter> slots(
      static_cast<char*>(std::aligned_alloc(page, ring_slots * ring_piece_size)));
  if (!slots) return Step::fall_back;
  ReadAhead ring{request.source_fd, cursor, slots.get()};
  const CpuSplit cpus = split_cpus();
  if (cpus.valid) {
    ::sched_setaffinity(0, sizeof cpus.writer, &cpus.writer);
    ring.reader_cpus = &cpus.reader;
  }
  std::thread reader;
  try {
    reader = std::thread(read_ahead, std::ref(ring));
  } catch (const std::system_error&) {
    if (cpus.valid) ::sched_setaffinity(0, sizeof cpus.original, &cpus.original);
    return Step::fall_back;
  }
  const Step step = write_behind(request, ring, cursor, outcome);
  give_up_writing(ring);
  reader.join();
  if (cpus.valid) ::sched_setaffinity(0, sizeof cpus.original, &cpus.original);
  return step;
}

using CopyPath = Step (*)(const CopyRequest&, PieceCursor&, CopyOutcome&);

CopyPath path_for(CopyMethod method) {
  switch (method) {
    case CopyMethod::copy_file_range: return copy_with_copy_file_range;
    case CopyMethod::sendfile: return copy_with_sendfile;
    case CopyMethod::mapped: return copy_with_mapping;
    case CopyMethod::pipelined: return copy_pipelined;
    case CopyMethod::buffered:
    case CopyMethod::automatic: break;
  }
  return copy_with_buffer;
}

// The paths to try in order; the buffered path always comes last.
struct PathPlan {
  CopyMethod methods[4];
  int count;
};

// File systems on which copy_file_range can avoid moving the data: btrfs
// and XFS clone shared extents when the offsets and the length are whole
// blocks, NFS and SMB have the server copy. Not measured here (there is no
// such file system on the benchmark's machine); where it applies, no copy
// through memory can come near it.
bool clones_extents(long type) { return type == BTRFS_SUPER_MAGIC || type == XFS_SUPER_MAGIC; }

bool copies_on_server(long type) {
  return type == NFS_SUPER_MAGIC || type == SMB2_SUPER_MAGIC || type == CIFS_SUPER_MAGIC;
}

// Whether both files lie on one kind of file system that can copy this
// block without the data passing through memory.
bool kernel_may_offload(const CopyRequest& request) {
  struct statfs source {};
  struct statfs destination {};
  if (::fstatfs(request.source_fd, &source) != 0 ||
      ::fstatfs(request.destination_fd, &destination) != 0 ||
      source.f_type != destination.f_type) {
    return false;
  }
  if (copies_on_server(source.f_type)) return true;
  const auto block = static_cast<std::uint64_t>(source.f_bsize);
  return clones_extents(source.f_type) && block > 0 && request.source_offset % block == 0 &&
         request.destination_offset % block == 0 && request.length % block == 0;
}

// The automatic plan, chosen by measurement on ext4 and tmpfs (bench/bench.sh
// times it against dd). A small block is moved fastest by one in-kernel
// call, with no buffer to fault in; where copy_file_range refuses a pair
// of file systems (EXDEV), sendfile still copies in the kernel. A large
// block is bound by memory bandwidth: reading ahead on a second thread
// takes 0.63-0.79 of dd's time on ext4, on tmpfs and between them, every
// single-threaded path of ours 0.88-1.07 of it, and copy_file_range alone
// 0.73-1.33, depending on how the two offsets lie relative to each other.
PathPlan automatic_plan(const CopyRequest& request) {
  if (request.length < pipeline_threshold) {
    return {{CopyMethod::copy_file_range, CopyMethod::sendfile, CopyMethod::buffered}, 3};
  }
  // On one CPU the reader could only take turns with the writer.
  const CopyMethod through_memory =
      allowed_cpu_count() >= 2 ? CopyMethod::pipelined : CopyMethod::buffered;
  if (kernel_may_offload(request)) {
    return {{CopyMethod::copy_file_range, through_memory, CopyMethod::buffered}, 3};
  }
  return {{through_memory, CopyMethod::buffered}, 2};
}

PathPlan plan_paths(const CopyRequest& request, CopyMethod method) {
  if (method == CopyMethod::buffered) return {{CopyMethod::buffered}, 1};
  if (method != CopyMethod::automatic) return {{method, CopyMethod::buffered}, 2};
  return automatic_plan(request);
}

}  // namespace

CopyOutcome copy_block(const CopyRequest& request, CopyMethod method) {
  CopyOutcome outcome;
  PieceCursor cursor(request);
  const PathPlan plan = plan_paths(request, method);
  for (int i = 0; i < plan.count && !cursor.finished(); ++i) {
    outcome.methods_used |= static_cast<unsigned>(plan.methods[i]);
    const Step step = path_for(plan.methods[i])(request, cursor, outcome);
    if (step != Step::fall_back) return outcome;
  }
  return outcome;
}

}  // namespace kelvaro
