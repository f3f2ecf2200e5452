// The parallel method's workers, as plumbing: what they share (which piece
// comes next, what each is doing), how they are started (threads of the
// tool, or worker processes of their own), and what is done once they have
// ended. What a worker does with a piece is the method's (parallel.cpp).
// Internal to the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "context.h"
#include "platform/workers.h"

namespace kelvaro::copy {

// No piece: a worker between two.
inline constexpr std::uint64_t no_piece = UINT64_MAX;

// Which piece comes next, shared by every worker of a copy (in memory
// mapped for worker processes, where they copy).
struct PieceDealer {
  std::atomic<std::uint64_t> next{0};
};

// What one worker is doing, shared with the worker that started it: the
// pieces it has taken and not yet copied, from `piece` up to `end` (no
// piece between two takes), and whether it ran out of pieces. A worker names
// the pieces here before it takes them, so that one killed at any moment
// leaves named every piece it may have written part of or not copied.
struct WorkerSlot {
  std::atomic<std::uint64_t> piece{no_piece};
  std::atomic<std::uint64_t> end{no_piece};
  std::atomic<bool> finished{false};
};
static_assert(std::atomic<bool>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "the workers' slots are shared with worker processes");

// One worker, as the plumbing drives it.
class PieceWorker {
 public:
  virtual ~PieceWorker() = default;
  // Takes and copies pieces until none is left or the copy is to stop,
  // naming each in `slot` first; passes on the progress of the other
  // workers after each piece where `passes_on_progress`.
  virtual void work(WorkerSlot& slot, bool passes_on_progress) = 0;
  // Copies pieces [first, end) again, as a worker that ended among them may
  // not have; each may hold bytes of it already.
  virtual Result redo(std::uint64_t first, std::uint64_t end) = 0;
  // The destination range of pieces [first, end).
  virtual ByteRange pieces(std::uint64_t first, std::uint64_t end) const = 0;
  // What a worker process lets go of before it ends, where the process
  // that started it keeps its own.
  virtual void leave() const {}
};

// What the workers of one copy share, laid out in one piece of memory: in
// memory mapped for worker processes, or in this process's own for threads.
class Board {
 public:
  // For worker processes where `for_processes` and the system offers them.
  Board(unsigned workers, bool for_processes);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  ~Board();

  // Where the copy's record goes for worker processes to share; none where
  // the memory is not shared, and the workers are threads.
  void* record() const { return shared_ ? shared_->data() : nullptr; }
  PieceDealer& dealer() const { return *dealer_; }
  WorkerSlot& slot(unsigned worker) const { return *slots_[worker]; }
  unsigned workers() const { return workers_; }

 private:
  unsigned workers_;
  std::unique_ptr<SharedMemory> shared_;
  std::unique_ptr<char[]> own_;
  PieceDealer* dealer_ = nullptr;
  std::vector<WorkerSlot*> slots_;
};

// Runs the workers, one for each of the board's slots: the first on this
// thread, the others as threads or, where the board is shared, as worker
// processes; and once all have ended, copies again each piece a worker
// process ended in without finishing it.
void run_workers(CopyContext& context, Board& board, const std::vector<PieceWorker*>& workers);

}  // namespace kelvaro::copy
