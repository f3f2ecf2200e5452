// The parallel method: workers that copy the block's pieces at once, each
// taking the next few pieces that no worker has taken yet, and reading the
// source through a descriptor of its own (a device past its page cache
// where that holds little of the block: source_reader.h). A worker copies
// a piece one of two ways:
// - mapped: pread straight into a shared, writable mapping of the
//   destination, its pages dropped once written; no worker waits on the
//   destination's inode lock, as pwrite makes them;
// - written: pread into a buffer small enough to stay in the CPU's cache,
//   and pwrite out of it.
// Which one is quicker depends on the machine, the kernel and the file
// system (how large the page cache's folios are), so each worker times its
// pieces and takes the way that has been quicker for it of late, trying the
// other now and then (way_chooser.h). The mapping is not used where it
// would first read the destination's old bytes from the disk, into a
// device, out of a device read through its page cache, by three or more
// threads that keep the old bytes in memory, or where the system offers
// none. Only for ranges that cannot overlap, since pieces land in any
// order. The workers are threads of the tool or, where pieces go through
// the mapping, there are three or more, and the system offers them, worker
// processes (piece_workers.h).
// See doc/performance.md for the measurements behind each choice.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "holes.h"
#include "io/data_runs.h"
#include "methods.h"
#include "piece_workers.h"
#include "platform/memory_map.h"
#include "platform/page_cache.h"
#include "source_reader.h"
#include "way_chooser.h"

namespace kelvaro::copy {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = KiB * KiB;

// What a worker copies and times at a time, one way or the other. Pieces
// lie on a grid of this size in the destination, which matches the page
// cache's largest folios, and the mapped pages a worker holds at once stay
// within it.
constexpr std::uint64_t piece_size = 2 * MiB;
// The written way reads and writes this much at a time: the buffer stays in
// the CPU's cache between the read and the write (doc/performance.md,
// "The written way's buffer").
constexpr std::size_t written_chunk = 512 * KiB;
// Where the pieces start where none goes through the mapping: this far past
// each 2 MiB boundary, as a whole, aligned 2 MiB write into uncached pages
// takes a 2 MiB block of free memory, slow to come by where a virtual
// machine hands free blocks back to its host (doc/performance.md, "Cold
// copies and this machine's memory").
constexpr std::uint64_t written_grid_offset = 64 * KiB;
// Where no piece goes through the mapping, more workers than this only
// queue on the destination's inode lock (doc/performance.md, "Workers").
constexpr unsigned max_writing_workers = 4;
// Worker processes copy where pieces may go through the mapping and the
// workers are at least this many; with two, a page dropped by one thread
// interrupts one other CPU, and threads are as quick (doc/performance.md,
// "Threads or worker processes").
constexpr unsigned min_worker_processes = 3;
// A mapping larger than a quarter of the address space (1 GiB on a 32-bit
// system) would crowd out everything else.
constexpr std::uint64_t largest_mapping = SIZE_MAX / 4;

// The pieces a worker takes at once: up to 16 MiB of the block in order, so
// that each worker reads the source in runs its read-ahead follows (on a
// cold disk, and from a device, whose page cache its last close drops), but
// few enough that every worker gets several (doc/performance.md, "Workers").
std::uint64_t pieces_a_take(std::uint64_t pieces, unsigned workers) {
  constexpr std::uint64_t most = 8;
  return std::clamp<std::uint64_t>(pieces / (4 * std::uint64_t{workers}), 1, most);
}
// Whether most of the destination range holds data that is not in memory,
// which a mapping would have to read before overwriting it.
bool destination_is_cold(const CopyContext& context, ByteRange range) {
  const ByteRange inside = intersection(range, {0, context.request().destination_length});
  return !inside.empty() &&
         uncached_data_exceeds(*context.request().destination, inside, range.length() / 2);
}

// How the workers read the source where pieces may go through the mapping.
struct SourceReading {
  // Valid where a device is read past its page cache.
  DirectReading direct;
  // Whether pieces may still go through the mapping.
  bool into_mapping = true;
};

// A source that is a block device is read past its page cache, straight
// into the destination's pages: where that cache holds little of the block
// (a device's last close drops it), and the block's two offsets lie alike
// on the device's blocks, which direct reads into the mapping need. Where
// they do not, the device is read through its cache, and every piece is
// written: a read of a device through its cache into the mapping takes
// more of the CPUs than one into a buffer written out with pwrite, and is
// slower, which the workers' own timings do not tell. Direct reads into
// that buffer are quicker than the cache from a device in memory and
// slower from one on a disk (doc/performance.md, "Devices"). A device
// whose cache holds the block is read as a file is.
SourceReading source_reading(const CopyContext& context, const Piece& remaining) {
  const OpenedFile& source = *context.request().source;
  if (source.kind != FileKind::block_device) return {};
  const std::optional<std::uint64_t> cached = cached_bytes(source.fd.get(), remaining.source_range());
  if (cached && *cached >= remaining.size / 2) return {};
  DirectReading direct = reopen_for_direct_reading(source);
  if (!direct.fd.valid() ||
      remaining.source % direct.alignment != remaining.destination % direct.alignment) {
    return {{}, false};
  }
  return {std::move(direct), true};
}

// The block's remaining range cut into pieces on a grid: piece 0 ends at
// the first bound of the grid, the others are whole pieces of the grid but
// for the last.
class PieceGrid {
 public:
  PieceGrid(ByteRange range, std::uint64_t offset) : range_(range), offset_(offset) {
    first_ = grid_piece_of(range.begin);
    count_ = range.empty() ? 0 : grid_piece_of(range.end - 1) - first_ + 1;
  }
  std::uint64_t count() const { return count_; }
  // The destination range of piece `index`.
  ByteRange piece(std::uint64_t index) const {
    return {std::max(range_.begin, grid_piece_begin(first_ + index)),
            std::min(range_.end, grid_piece_begin(first_ + index + 1))};
  }

 private:
  // The grid's pieces: piece 0 is [0, offset), piece k > 0 the one that
  // starts at offset + (k - 1) pieces. Their bounds are whole 64 KiB, so two
  // workers never write into one page or file-system block.
  std::uint64_t grid_piece_of(std::uint64_t destination) const {
    return destination < offset_ ? 0 : (destination - offset_) / piece_size + 1;
  }
  std::uint64_t grid_piece_begin(std::uint64_t index) const {
    return index == 0 ? 0 : offset_ + (index - 1) * piece_size;
  }

  ByteRange range_;
  std::uint64_t offset_;
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
};

// One worker: it takes pieces from the dealer until there are none left or
// the copy is to stop. Each worker has its own, with its own buffer.
class ParallelCopy final : public PieceWorker {
 public:
  // `mapping` maps the destination range `mapped` (whole pieces) where
  // pieces may go through it; `populate` maps their pages in before each
  // read; `direct` reads a device past its page cache.
  ParallelCopy(CopyContext& context, const PieceGrid& grid, PieceDealer& dealer,
               std::uint64_t take_size, const WritableMapping* mapping, ByteRange mapped,
               bool populate, DirectSource direct, Way first)
      : context_(context),
        grid_(grid),
        dealer_(dealer),
        take_size_(take_size),
        mapping_(mapping),
        mapped_(mapped),
        populate_(populate),
        chooser_(mapping != nullptr, first),
        reader_(written_chunk, direct) {}

  void work(WorkerSlot& slot, bool passes_on_progress) override {
    reader_.open(*context_.request().source, context_.source_fd());
    SourceLayout layout(context_);
    for (;;) {
      const std::uint64_t first = take(slot);
      if (first == no_piece) break;
      const std::uint64_t end = slot.end.load(std::memory_order_relaxed);
      for (std::uint64_t index = first; index < end; ++index) {
        if (context_.should_stop()) return;
        const ByteRange piece = grid_.piece(index);
        if (copy_piece(layout, piece) != Result::done) return;
        slot.piece.store(index + 1 < end ? index + 1 : no_piece, std::memory_order_release);
        context_.count_done(piece.length());
        if (passes_on_progress) context_.pass_on_progress();
      }
    }
    slot.finished.store(true, std::memory_order_release);
    reader_.close();
  }

  Result redo(std::uint64_t first, std::uint64_t end) override {
    reader_.use(context_.source_fd());
    SourceLayout layout(context_);
    for (std::uint64_t index = first; index < end; ++index) {
      if (context_.should_stop()) return Result::failed;
      const ByteRange piece = grid_.piece(index);
      if (copy_piece(layout, piece) != Result::done) return Result::failed;
      context_.count_done(piece.length());
    }
    return Result::done;
  }

  ByteRange pieces(std::uint64_t first, std::uint64_t end) const override {
    return {grid_.piece(first).begin, grid_.piece(end - 1).end};
  }

  // Ends a worker process's use of the mapping; its starter keeps its own.
  void leave() const override {
    if (mapping_ != nullptr) mapping_->unmap_in_ending_worker();
  }

 private:
  // Takes the next pieces no worker has taken, named in `slot` first (up
  // to slot.end): the first of them, or no_piece when there are none.
  std::uint64_t take(WorkerSlot& slot) {
    std::uint64_t index = dealer_.next.load(std::memory_order_acquire);
    for (;;) {
      if (index >= grid_.count()) {
        slot.piece.store(no_piece, std::memory_order_release);
        return no_piece;
      }
      const std::uint64_t end = std::min(grid_.count(), index + take_size_);
      slot.end.store(end, std::memory_order_release);
      slot.piece.store(index, std::memory_order_release);
      if (dealer_.next.compare_exchange_weak(index, end, std::memory_order_acq_rel)) {
        return index;
      }
    }
  }

  // Copies the piece of the destination `piece`: its data one of the two
  // ways, its holes as holes.
  Result copy_piece(SourceLayout& layout, ByteRange piece) {
    const bool whole = intersection(piece, mapped_).length() == piece.length();
    const Way way = whole ? chooser_.next() : Way::written;
    bool all_data = true;
    const auto start = std::chrono::steady_clock::now();
    const Result result = layout.for_each_run(
        context_.source_of(piece),
        [&](ByteRange run) { return way == Way::mapped ? copy_run_mapped(run) : copy_written(run); },
        [&](ByteRange hole) {
          all_data = false;
          return land_hole(context_, context_.landing(hole));
        });
    if (result != Result::done) return result;
    if (way == Way::mapped) release(piece);
    if (whole && all_data) chooser_.note(way, piece.length(), std::chrono::steady_clock::now() - start);
    return Result::done;
  }

  // Only the mapped range goes through the mapping; where a run reaches
  // past it (the block's ends), the rest is written.
  Result copy_run_mapped(ByteRange run) {
    const ByteRange landing = context_.landing(run);
    const ByteRange mapped = intersection(landing, mapped_);
    if (mapped.empty()) return copy_written(run);
    for (const ByteRange edge : {ByteRange{landing.begin, mapped.begin},
                                 ByteRange{mapped.end, landing.end}}) {
      if (!edge.empty() && copy_written(context_.source_of(edge)) != Result::done) {
        return Result::failed;
      }
    }
    return copy_mapped(context_.source_of(mapped));
  }

  Result copy_mapped(ByteRange run) {
    const std::uint64_t step = context_.keeps_as_written() ? keeping_step : run.length();
    for (std::uint64_t from = run.begin; from < run.end; from += step) {
      const ByteRange part{from, std::min(run.end, from + step)};
      const std::uint64_t destination = context_.landing(part.begin);
      const ByteRange landing{destination, destination + part.length()};
      // Where the system supports it, the pages are mapped in first,
      // several at a fault (doc/performance.md, "tmpfs").
      if (populate_) mapping_->populate(landing);
      context_.keep_before_write(landing);
      std::size_t got = 0;
      const IoError error = reader_.read_into(mapping_->at(destination),
                                              static_cast<std::size_t>(part.length()), part.begin,
                                              got);
      context_.touch({destination, destination + got});
      // A page of the mapping that cannot be had (no space for it, or the
      // file was cut short meanwhile) makes the read fail with a bad
      // address; the written way then tells what is wrong.
      if (error.is(IoError::Kind::bad_address)) {
        return copy_written(ByteRange{part.begin + got, run.end});
      }
      if (error) return context_.fail(CopyFailure::read_failed, error);
      if (got < part.length()) return context_.fail(CopyFailure::source_ended, {});
    }
    return Result::done;
  }

  Result copy_written(ByteRange run) {
    for (std::uint64_t position = run.begin; position < run.end;) {
      const auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(written_chunk, run.end - position));
      const char* bytes = nullptr;
      std::size_t got = 0;
      if (IoError error = reader_.read(position, size, bytes, got)) {
        return context_.fail(CopyFailure::read_failed, error);
      }
      if (got < size) return context_.fail(CopyFailure::source_ended, {});
      const std::uint64_t destination = context_.landing(position);
      context_.keep_before_write({destination, destination + size});
      std::size_t written = 0;
      const IoError error =
          pwrite_full(context_.destination_fd(), bytes, size, destination, written);
      context_.touch({destination, destination + written});
      if (error) return context_.fail(CopyFailure::write_failed, error);
      position += size;
    }
    return Result::done;
  }

  // Drops the piece's pages from this process, so that its resident set
  // stays small; they stay in the page cache, dirty, to be written back.
  void release(ByteRange piece) const {
    if (mapping_ != nullptr) mapping_->release(piece);
  }

  CopyContext& context_;
  const PieceGrid& grid_;
  PieceDealer& dealer_;
  const std::uint64_t take_size_;
  const WritableMapping* const mapping_;
  const ByteRange mapped_;
  const bool populate_;
  WayChooser chooser_;
  SourceReader reader_;
};

}  // namespace

bool parallel_applies(const BlockFacts& facts) {
  const OpenedFile& destination = *facts.request.destination;
  return !facts.plan.may_overlap &&
         (destination.regular() || destination.kind == FileKind::block_device);
}

std::uint64_t parallel_pays_from(const BlockFacts& facts) {
  return facts.plan.workers <= parallel_few_workers ? parallel_threshold_with_few_workers
                                                    : parallel_threshold;
}

Result copy_in_parallel(CopyContext& context, PieceCursor& cursor) {
  const OpenedFile& destination = *context.request().destination;
  const bool to_device = destination.kind == FileKind::block_device;
  if (context.plan().may_overlap || !(destination.regular() || to_device)) return Result::fall_back;
  const Piece remaining = cursor.remaining();
  if (remaining.size == 0) return Result::done;
  const ByteRange landing = remaining.destination_range();
  const bool in_memory = destination.file_system.in_memory;
  // Only whole pieces go through the mapping: a write fault allocates all
  // of a page-cache page, which on ext4 can be a 2 MiB folio, and would
  // take space outside the block. The edges are written.
  const ByteRange whole{(landing.begin + piece_size - 1) / piece_size * piece_size,
                        landing.end / piece_size * piece_size};
  // Files in memory (tmpfs) are never cold. A device takes writes quicker
  // than faults. Where the old bytes are kept in this process's memory the
  // workers are threads, and with three or more, the pages each drops from
  // the mapping they share interrupt the others as they make their fresh
  // memory present: every piece is written (doc/performance.md, "Keeping
  // the old bytes").
  const bool keeping_threads =
      context.keeps_as_written() && context.plan().workers >= min_worker_processes;
  bool mapping_pays = !to_device && !whole.empty() && whole.length() <= largest_mapping &&
                      (in_memory || !destination_is_cold(context, landing)) && !keeping_threads;
  // One descriptor, which the workers share, reads a device past its page
  // cache, where it may.
  SourceReading reading = mapping_pays ? source_reading(context, remaining) : SourceReading{};
  if (!reading.into_mapping) mapping_pays = false;

  const int fd = context.destination_fd();
  std::unique_ptr<WritableMapping> mapping;
  if (mapping_pays) {
    // The mapping must not reach past the end of the file. Its last byte is
    // the block's: written now as a zero, it gets its byte with its piece.
    if (current_length(fd, whole.end) < whole.end) {
      context.keep_before_write({whole.end - 1, whole.end});
      context.touch({whole.end - 1, whole.end});
      if (extend_to(fd, whole.end)) return Result::fall_back;
    }
    mapping = WritableMapping::map(fd, whole);
    // Where the system offers no mapping (Windows), the workers still read
    // at once and write what they read.
    if (!mapping) mapping_pays = false;
  }
  // Reads past the cache go into the mapping.
  if (!mapping_pays) reading.direct = {};
  const DirectReading& direct = reading.direct;
  const DirectSource direct_source{direct.fd.valid() ? direct.fd.get() : -1, direct.alignment};
  const unsigned workers =
      mapping_pays ? context.plan().workers : std::min(context.plan().workers, max_writing_workers);
  context.used(method_named("parallel"));

  const PieceGrid grid(landing, mapping_pays ? 0 : written_grid_offset);
  // Old bytes kept in this process's memory could not be kept by a worker
  // process: threads write them.
  Board board(workers, mapping_pays && workers >= min_worker_processes &&
                           !context.keeps_as_written());
  std::vector<std::unique_ptr<ParallelCopy>> copiers;
  std::vector<PieceWorker*> workers_of_board;
  for (unsigned i = 0; i < workers; ++i) {
    // The first worker starts on the written way and the others on the
    // mapping, a mix that is close to the quickest on every machine
    // measured; each finds its own way from there.
    copiers.push_back(std::make_unique<ParallelCopy>(context, grid, board.dealer(),
                                                     pieces_a_take(grid.count(), workers),
                                                     mapping.get(),
                                                     mapping ? whole : ByteRange{}, in_memory,
                                                     direct_source,
                                                     i == 0 ? Way::written : Way::mapped));
    workers_of_board.push_back(copiers.back().get());
  }
  run_workers(context, board, workers_of_board);
  if (context.has_failed()) return Result::failed;
  cursor.complete(remaining);
  return Result::done;
}

}  // namespace kelvaro::copy
