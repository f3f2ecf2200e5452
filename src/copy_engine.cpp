#include "copy_engine.h"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "file_io.h"

namespace kelvaro {
namespace {

// The buffered path's buffer. Measured on ext4 and tmpfs: 512 KiB to 2 MiB
// is a plateau, 128 KiB is 12-22% slower and 16 MiB 40% slower.
constexpr std::size_t buffer_size = std::size_t{1} << 20;

// The largest piece handed to one in-kernel copy call; bounded so that a
// signal or a fallback never waits on more than this many bytes.
constexpr std::uint64_t kernel_piece_size = std::uint64_t{64} << 20;

// A kernel or mapped path limited to pieces smaller than this (two ranges
// in one file closer than this) would be slower than the buffered path.
constexpr std::uint64_t min_unbuffered_piece_size = buffer_size;

// The mapped path's window. Pages that pwrite faults in count towards the
// resident set, so the window bounds the tool's memory as the buffer does.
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

// The largest piece a path that cannot copy overlapping ranges may take:
// within one file the source and destination of a piece must not overlap.
// Returns 0 when that limit would make pieces too small to be worth it.
std::uint64_t non_overlapping_piece_limit(const CopyRequest& request) {
  if (!request.same_file) return UINT64_MAX;
  const std::uint64_t distance =
      request.destination_offset > request.source_offset
          ? request.destination_offset - request.source_offset
          : request.source_offset - request.destination_offset;
  return distance < min_unbuffered_piece_size ? 0 : distance;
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
      std::min(kernel_piece_size, non_overlapping_piece_limit(request));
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

Step copy_with_mapping(const CopyRequest& request, PieceCursor& cursor,
                       CopyOutcome& outcome) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // One piece must fit in the window together with the slack in front of
  // it that page-aligning the mapping adds.
  const std::uint64_t limit =
      std::min<std::uint64_t>(map_window_size - page, non_overlapping_piece_limit(request));
  if (limit == 0) return Step::fall_back;
  while (!cursor.finished()) {
    const auto piece = cursor.next(limit);
    const std::uint64_t map_offset = piece.source() / page * page;
    const auto slack = static_cast<std::size_t>(piece.source() - map_offset);
    const std::size_t map_size = slack + static_cast<std::size_t>(piece.size);
    void* address = ::mmap(nullptr, map_size, PROT_READ, MAP_SHARED,
                           request.source_fd, static_cast<off_t>(map_offset));
    if (address == MAP_FAILED) return Step::fall_back;
    std::unique_ptr<void, Unmapper> mapping(address, Unmapper{map_size});
    ::madvise(address, map_size, MADV_SEQUENTIAL);

    std::size_t written = 0;
    const int error =
        pwrite_full(request.destination_fd, static_cast<const char*>(address) + slack,
                    static_cast<std::size_t>(piece.size), piece.destination(), &written);
    // A mapping of a source that shrank makes pwrite fail with EFAULT (it
    // never raises SIGBUS, since only the kernel touches the pages); the
    // buffered path then reports where the source ended.
    if (error == EFAULT) {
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

using CopyPath = Step (*)(const CopyRequest&, PieceCursor&, CopyOutcome&);

CopyPath path_for(CopyMethod method) {
  switch (method) {
    case CopyMethod::copy_file_range: return copy_with_copy_file_range;
    case CopyMethod::sendfile: return copy_with_sendfile;
    case CopyMethod::mapped: return copy_with_mapping;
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

PathPlan plan_paths(CopyMethod method) {
  if (method == CopyMethod::buffered) return {{CopyMethod::buffered}, 1};
  if (method != CopyMethod::automatic) return {{method, CopyMethod::buffered}, 2};
  // copy_file_range fails with EXDEV between different file systems, where
  // sendfile still moves the bytes in the kernel.
  return {{CopyMethod::copy_file_range, CopyMethod::sendfile, CopyMethod::buffered}, 3};
}

}  // namespace

CopyOutcome copy_block(const CopyRequest& request, CopyMethod method) {
  CopyOutcome outcome;
  PieceCursor cursor(request);
  const PathPlan plan = plan_paths(method);
  for (int i = 0; i < plan.count && !cursor.finished(); ++i) {
    outcome.methods_used |= static_cast<unsigned>(plan.methods[i]);
    const Step step = path_for(plan.methods[i])(request, cursor, outcome);
    if (step != Step::fall_back) return outcome;
  }
  return outcome;
}

}  // namespace kelvaro
