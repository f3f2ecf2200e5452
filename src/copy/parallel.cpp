// The parallel method: threads that each copy one contiguous part of the
// block, with a source descriptor of their own so that each read stream
// keeps its read-ahead. Two ways to write, chosen per copy:
// - mapped: each thread preads straight into one shared, writable mapping
//   of the destination; the kernel makes the one copy, and no thread waits
//   on the destination's inode lock as pwrite makes it;
// - written: pread into a buffer and pwrite, where the mapping would first
//   fault the destination's old bytes in from disk (they are not cached),
//   where tmpfs with few CPUs gains nothing from it, or where the system
//   offers no mapping.
// Only for ranges that cannot overlap, since the parts land in any order.
// Mapped, the parts are copied by worker processes where the system offers
// them, by threads elsewhere (see platform/workers.h).
// See doc/performance.md for the measurements behind each choice.
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "aligned_buffer.h"
#include "data_runs.h"
#include "holes.h"
#include "methods.h"
#include "platform/interrupt.h"
#include "platform/memory_map.h"
#include "platform/workers.h"

namespace kelvaro::copy {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// What a thread copies at a time. Pieces lie on a grid of this size in
// the destination, which matches the page cache's large folios, and the
// mapped pages a thread holds at once stay within it.
constexpr std::uint64_t piece_size = 2 * MiB;
// Where pieces written with pwrite start, past each 2 MiB boundary: a whole,
// aligned 2 MiB write into uncached pages takes a 2 MiB block of free memory,
// slow to come by where a virtual machine hands free blocks back to its host.
constexpr std::uint64_t written_grid_offset = 64 * 1024;

// Writing through pwrite, more threads only queue on the inode lock.
constexpr unsigned max_writing_threads = 4;
// The mapping pays only with this many threads: on tmpfs, and elsewhere.
constexpr unsigned min_mapping_threads_on_tmpfs = 8;
constexpr unsigned min_mapping_threads = 3;
constexpr std::uint64_t largest_mapping = SIZE_MAX / 4;

enum class Mode { mapped, written };

// How far a part has come, in memory shared with the worker process that
// copies it: the destination offset of its first piece not yet done, and
// whether all of it is done.
struct PartProgress {
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> finished{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "part progress is shared with workers");

// Where a run of `work` starts and what it reports.
struct PartRun {
  // Noted after each piece, where a worker process copies the part.
  PartProgress* progress = nullptr;
  // Where to start, past the part's beginning: what a worker that ended
  // early did not do.
  std::uint64_t from = 0;
  // Run by the process that started the workers, which passes their
  // progress on as it goes.
  bool passes_on_progress = false;
};

// Whether most of the destination range holds data that is not in memory,
// which a mapping would have to read before overwriting it.
bool destination_is_cold(const CopyContext& context, ByteRange range) {
  const ByteRange inside = intersection(range, {0, context.request().destination_length});
  return !inside.empty() &&
         uncached_data_exceeds(*context.request().destination, inside, range.length() / 2);
}

class ParallelCopy {
 public:
  // `mapping` maps the destination range `mapped` (whole pieces), when the
  // mode is `mapped`; `populate` faults its pages in before each read.
  ParallelCopy(CopyContext& context, const Piece& remaining, Mode mode,
               const WritableMapping* mapping, ByteRange mapped, bool populate)
      : context_(context),
        remaining_(remaining),
        mode_(mode),
        mapping_(mapping),
        mapped_(mapped),
        populate_(populate),
        grid_offset_(mode == Mode::mapped ? 0 : written_grid_offset) {}

  // Copies part `index` of `parts`, piece by piece, until it is done or
  // the copy is to stop.
  void work(unsigned index, unsigned parts, const PartRun& part_run = {}) {
    // A descriptor of the source's own, or the shared one where the file
    // cannot be opened again.
    const UniqueFd own = reopen_for_reading(*context_.request().source);
    source_fd_ = own.valid() ? own.get() : context_.source_fd();
    SourceLayout layout(context_);
    const ByteRange part = part_of(index, parts);
    for (std::uint64_t position = std::max(part.begin, part_run.from); position < part.end;) {
      if (context_.should_stop()) return;
      const std::uint64_t end = piece_from(position, part).end;
      const Piece piece{context_.source_of(position), position, end - position};
      const Result result = layout.for_each_run(
          piece.source_range(), [&](ByteRange run) { return copy_run(run); },
          [&](ByteRange hole) {
            return land_hole(context_, context_.landing(hole));
          });
      if (result != Result::done) return;
      if (mode_ == Mode::mapped) release(piece);
      context_.count_done(piece.size);
      if (part_run.passes_on_progress) context_.pass_on_progress();
      if (part_run.progress != nullptr) {
        part_run.progress->next.store(end, std::memory_order_release);
      }
      position = end;
    }
    if (part_run.progress != nullptr) {
      part_run.progress->finished.store(true, std::memory_order_release);
    }
  }

  // The piece of `part` that starts at `position`: up to the next bound
  // of the grid, or the part's end.
  ByteRange piece_from(std::uint64_t position, ByteRange part) const {
    return {position, std::min(part.end, grid_piece_begin(grid_piece_of(position) + 1))};
  }

  // Part `index` of `parts` of the destination range, cut on the pieces'
  // grid so that no two threads ever share a page.
  ByteRange part_of(unsigned index, unsigned parts) const {
    const std::uint64_t begin = remaining_.destination;
    const std::uint64_t end = remaining_.destination + remaining_.size;
    const std::uint64_t first = grid_piece_of(begin);
    const std::uint64_t pieces = grid_piece_of(end - 1) - first + 1;
    const auto cut = [&](unsigned k) {
      return std::clamp(grid_piece_begin(first + pieces * k / parts), begin, end);
    };
    return {index == 0 ? begin : cut(index), index + 1 == parts ? end : cut(index + 1)};
  }

  // Ends a worker process's use of the mapping; its starter keeps its own.
  void leave_mapping() const {
    if (mapping_ != nullptr) mapping_->unmap_in_ending_worker();
  }

 private:
  // The grid's pieces: piece 0 is [0, grid offset), piece k > 0 the one
  // that starts at grid offset + (k - 1) pieces. Their bounds are whole
  // 64 KiB, so two threads never write into one page or file-system block.
  std::uint64_t grid_piece_of(std::uint64_t destination) const {
    return destination < grid_offset_ ? 0 : (destination - grid_offset_) / piece_size + 1;
  }
  std::uint64_t grid_piece_begin(std::uint64_t index) const {
    return index == 0 ? 0 : grid_offset_ + (index - 1) * piece_size;
  }

  Result copy_run(ByteRange run) {
    if (mode_ == Mode::written) return copy_buffered(run);
    // Only the mapped part goes through the mapping (see copy_in_parallel);
    // the pieces at the ends are written with pwrite.
    const ByteRange landing = context_.landing(run);
    const ByteRange mapped = intersection(landing, mapped_);
    if (mapped.empty()) return copy_buffered(run);
    for (const ByteRange edge : {ByteRange{landing.begin, mapped.begin},
                                 ByteRange{mapped.end, landing.end}}) {
      if (!edge.empty() && copy_buffered(context_.source_of(edge)) != Result::done) {
        return Result::failed;
      }
    }
    return copy_mapped(context_.source_of(mapped));
  }

  Result copy_mapped(ByteRange run) {
    const std::uint64_t destination = context_.landing(run.begin);
    // Faulting the pages in for writing first is quicker on tmpfs, slower
    // on ext4; where it is not supported, pread faults them in.
    if (populate_) mapping_->populate({destination, destination + run.length()});
    std::size_t got = 0;
    const IoError error = pread_full(source_fd_, mapping_->at(destination),
                                     static_cast<std::size_t>(run.length()), run.begin, got);
    context_.touch({destination, destination + got});
    // A page of the mapping that cannot be had (no space for it, or the
    // file was cut short meanwhile) makes the read fail with a bad address;
    // the buffered way then tells what is wrong.
    if (error.is(IoError::Kind::bad_address)) {
      return copy_buffered(ByteRange{run.begin + got, run.end});
    }
    if (error) return context_.fail(CopyFailure::read_failed, error);
    if (got < run.length()) return context_.fail(CopyFailure::source_ended, {});
    return Result::done;
  }

  Result copy_buffered(ByteRange run) {
    if (!buffer_) buffer_ = make_page_aligned_buffer(piece_size);
    if (!buffer_) return context_.fail(CopyFailure::read_failed, IoError::out_of_memory());
    for (std::uint64_t position = run.begin; position < run.end;) {
      const auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, run.end - position));
      std::size_t got = 0;
      if (IoError error = pread_full(source_fd_, buffer_.get(), size, position, got)) {
        return context_.fail(CopyFailure::read_failed, error);
      }
      if (got < size) return context_.fail(CopyFailure::source_ended, {});
      const std::uint64_t destination = context_.landing(position);
      std::size_t written = 0;
      const IoError error =
          pwrite_full(context_.destination_fd(), buffer_.get(), size, destination, written);
      context_.touch({destination, destination + written});
      if (error) return context_.fail(CopyFailure::write_failed, error);
      position += size;
    }
    return Result::done;
  }

  // Drops the piece's pages from this process, so that the resident set
  // stays small; they stay in the page cache, dirty, to be written back.
  void release(const Piece& piece) const {
    if (mapping_ != nullptr) mapping_->release(piece.destination_range());
  }

  CopyContext& context_;
  const Piece remaining_;
  const Mode mode_;
  const WritableMapping* const mapping_;
  const ByteRange mapped_;
  const bool populate_;
  const std::uint64_t grid_offset_;
  // Per thread: each thread has its own ParallelCopy.
  int source_fd_ = -1;
  AlignedBuffer buffer_;
};

using Copiers = std::vector<std::unique_ptr<ParallelCopy>>;

// What one worker process is to copy.
struct WorkerJob {
  ParallelCopy* copier = nullptr;
  unsigned index = 0;
  unsigned parts = 0;
  PartProgress* progress = nullptr;
};

void run_worker_job(void* argument) {
  const WorkerJob& job = *static_cast<const WorkerJob*>(argument);
  job.copier->work(job.index, job.parts, {job.progress, 0, false});
  job.copier->leave_mapping();
}

// Copies the parts, the first here and each other one in a worker process
// of its own; false, with nothing done, where the system offers none. A part
// whose worker could not start, or ended before the part was done without
// the copy failing, is finished here.
bool copy_in_worker_processes(CopyContext& context, Copiers& copiers) {
  const auto parts = static_cast<unsigned>(copiers.size());
  const std::size_t record_size =
      (sizeof(CopyRecord) + alignof(PartProgress) - 1) / alignof(PartProgress) * alignof(PartProgress);
  const std::unique_ptr<SharedMemory> shared =
      SharedMemory::make(record_size + parts * sizeof(PartProgress));
  if (!shared) return false;
  char* const base = static_cast<char*>(shared->data());
  std::vector<PartProgress*> progress(parts);
  std::vector<WorkerJob> jobs(parts);
  for (unsigned i = 0; i < parts; ++i) {
    progress[i] = new (base + record_size + i * sizeof(PartProgress)) PartProgress;
    progress[i]->next.store(copiers[i]->part_of(i, parts).begin);
    jobs[i] = {copiers[i].get(), i, parts, progress[i]};
  }
  context.record_in(base);
  struct StartedWorker {
    unsigned part;
    WorkerProcess process;
  };
  std::vector<StartedWorker> workers;
  workers.reserve(parts);
  {
    // Workers keep the mask they start with: signals reach this process
    // alone, which passes the stop they cause on through the record.
    const InterruptsBlocked blocked;
    for (unsigned i = 1; i < parts; ++i) {
      if (std::optional<WorkerProcess> worker = WorkerProcess::start(run_worker_job, &jobs[i])) {
        workers.push_back({i, std::move(*worker)});
      }
    }
  }
  copiers[0]->work(0, parts, {nullptr, 0, true});
  for (;;) {
    context.pass_on_progress();
    // Records a signal that came meanwhile, which stops the workers.
    context.should_stop();
    bool running = false;
    for (StartedWorker& worker : workers) {
      if (!worker.process.ended()) running = true;
    }
    if (!running) break;
    pause_between_looks();
  }
  // A worker marks what it wrote once a write returns, so one killed in the
  // middle of a piece may have changed bytes of it that it never marked;
  // where the copy then stops, the report and the rollback must cover them.
  for (const StartedWorker& worker : workers) {
    const PartProgress& part_progress = *progress[worker.part];
    if (worker.process.ran_to_end() || part_progress.finished.load(std::memory_order_acquire)) {
      continue;
    }
    const ByteRange part = copiers[worker.part]->part_of(worker.part, parts);
    const std::uint64_t next = part_progress.next.load(std::memory_order_acquire);
    if (next < part.end) context.touch(copiers[worker.part]->piece_from(next, part));
  }
  for (unsigned i = 1; i < parts; ++i) {
    if (progress[i]->finished.load(std::memory_order_acquire) || context.should_stop()) continue;
    copiers[i]->work(i, parts, {nullptr, progress[i]->next.load(std::memory_order_acquire), true});
  }
  context.record_here();
  return true;
}

// Copies the parts, the first on this thread and each other one on a
// thread of its own; a part whose thread could not start is copied here.
void copy_in_threads(Copiers& copiers) {
  const auto threads = static_cast<unsigned>(copiers.size());
  std::vector<std::thread> helpers;
  unsigned started = 1;
  {
    // Signals go to this thread alone; the helpers see them as the stop
    // they cause.
    const InterruptsBlocked blocked;
    for (unsigned i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back([&copiers, i, threads] { copiers[i]->work(i, threads); });
        ++started;
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  copiers[0]->work(0, threads);
  for (unsigned i = started; i < threads; ++i) copiers[i]->work(i, threads);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

Result copy_in_parallel(CopyContext& context, PieceCursor& cursor) {
  const OpenedFile& destination = *context.request().destination;
  const bool to_device = destination.kind == FileKind::block_device;
  if (context.plan().may_overlap || !(destination.regular() || to_device)) return Result::fall_back;
  const Piece remaining = cursor.remaining();
  if (remaining.size == 0) return Result::done;
  const unsigned cpus = context.plan().threads;
  const bool in_memory = destination.file_system.in_memory;
  // Only whole pieces go through the mapping: a write fault allocates all
  // of a page-cache page, which on ext4 can be a 2 MiB folio, and would
  // take space outside the block. The edges are written with pwrite.
  const ByteRange mapped{(remaining.destination + piece_size - 1) / piece_size * piece_size,
                         (remaining.destination + remaining.size) / piece_size * piece_size};
  // Files in memory (tmpfs) are never cold. A mapping larger than a
  // quarter of the address space (1 GiB on a 32-bit system) would crowd
  // out everything else. A device takes writes quicker than faults.
  Mode mode =
      to_device                                                               ? Mode::written
      : cpus < (in_memory ? min_mapping_threads_on_tmpfs : min_mapping_threads) ? Mode::written
      : mapped.length() > largest_mapping                                    ? Mode::written
      : !in_memory && destination_is_cold(context, remaining.destination_range()) ? Mode::written
                                                                             : Mode::mapped;

  const int fd = context.destination_fd();
  std::unique_ptr<WritableMapping> mapping;
  if (mode == Mode::mapped && !mapped.empty()) {
    // The mapping must not reach past the end of the file. Its last byte is
    // the block's: written now as a zero, it gets its byte with its piece.
    if (current_length(fd, mapped.end) < mapped.end) {
      context.touch({mapped.end - 1, mapped.end});
      if (extend_to(fd, mapped.end)) return Result::fall_back;
    }
    mapping = WritableMapping::map(fd, mapped);
    // Where the system offers no mapping (Windows), the threads still read
    // in parallel and write what they read.
    if (!mapping) mode = Mode::written;
  }
  const unsigned threads = mode == Mode::mapped ? cpus : std::min(cpus, max_writing_threads);
  context.used(CopyMethod::parallel);

  // Each part's own copier; the first is this thread's.
  Copiers copiers;
  for (unsigned i = 0; i < threads; ++i) {
    copiers.push_back(
        std::make_unique<ParallelCopy>(context, remaining, mode, mapping.get(), mapped, in_memory));
  }
  // Written, no page is dropped from a mapping, and threads cost nothing
  // more than processes.
  if (mode != Mode::mapped || threads < 2 || !copy_in_worker_processes(context, copiers)) {
    copy_in_threads(copiers);
  }
  if (context.has_failed()) return Result::failed;
  cursor.complete(remaining);
  return Result::done;
}

}  // namespace kelvaro::copy
