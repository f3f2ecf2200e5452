#include "piece_workers.h"

#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/interrupt.h"

namespace kelvaro::copy {
namespace {

// What one helper runs: its worker, on its slot.
struct HelperJob {
  PieceWorker* worker = nullptr;
  WorkerSlot* slot = nullptr;
};

// The helpers of one copy, the workers beside the one on the calling
// thread: threads of this process, or worker processes of their own
// (platform/workers.h). Where pieces go through the mapping, threads that
// drop pages from one shared mapping make the kernel interrupt every CPU
// that runs one of them for each drop, which worker processes, each with
// its own copy of the mapping, do not (doc/performance.md, "Threads or
// worker processes").
class Helpers {
 public:
  virtual ~Helpers() = default;
  // Starts a helper for each job; one that cannot start is left out.
  virtual void start(std::vector<HelperJob>& jobs) = 0;
  // Whether every helper has ended. Threads are waited for; worker
  // processes are only looked at, so that the caller can pass on their
  // progress and their stop between two looks.
  virtual bool all_ended() = 0;
  // Job `index`'s helper ended before it ran out of work, killed or failing.
  virtual bool ended_early(std::size_t index) const = 0;
};

class HelperThreads final : public Helpers {
 public:
  ~HelperThreads() override {
    for (std::thread& thread : threads_) thread.join();
  }
  void start(std::vector<HelperJob>& jobs) override {
    // Signals go to the calling thread alone; the helpers see them as the
    // stop they cause.
    const InterruptsBlocked blocked;
    for (HelperJob& job : jobs) {
      try {
        threads_.emplace_back([&job] { job.worker->work(*job.slot, false); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  bool all_ended() override {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    return true;
  }
  bool ended_early(std::size_t) const override { return false; }

 private:
  std::vector<std::thread> threads_;
};

void run_helper_process(void* argument) {
  const HelperJob& job = *static_cast<const HelperJob*>(argument);
  job.worker->work(*job.slot, false);
  job.worker->leave();
}

// Ends the caller's thread beside the copy for its lifetime (copy.h,
// ThreadBeside).
class ThreadBesideEnded {
 public:
  explicit ThreadBesideEnded(ThreadBeside* thread) : thread_(thread) {
    if (thread_ != nullptr) thread_->end_thread();
  }
  ~ThreadBesideEnded() {
    if (thread_ != nullptr) thread_->start_thread();
  }
  ThreadBesideEnded(const ThreadBesideEnded&) = delete;
  ThreadBesideEnded& operator=(const ThreadBesideEnded&) = delete;

 private:
  ThreadBeside* thread_;
};

class HelperProcesses final : public Helpers {
 public:
  explicit HelperProcesses(ThreadBeside* thread_beside) : thread_beside_(thread_beside) {}

  void start(std::vector<HelperJob>& jobs) override {
    // Workers keep the mask they start with: signals reach this process
    // alone, which passes the stop they cause on through the record.
    const InterruptsBlocked blocked;
    // Forked while this is the process's only thread (the engine runs none
    // of its own here, and the caller's is ended), so that a worker may do
    // what the tool does: allocate, lock, fail (platform/workers.h). Doing
    // only what is async-signal-safe would leave it no buffer of its own.
    const ThreadBesideEnded ended(thread_beside_);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (std::optional<WorkerProcess> worker = WorkerProcess::start(run_helper_process, &jobs[i])) {
        processes_.push_back({i, std::move(*worker)});
      }
    }
  }
  bool all_ended() override {
    bool ended = true;
    for (Started& started : processes_) {
      if (!started.process.ended()) ended = false;
    }
    return ended;
  }
  bool ended_early(std::size_t index) const override {
    for (const Started& started : processes_) {
      if (started.job == index) return !started.process.ran_to_end();
    }
    return false;
  }

 private:
  struct Started {
    std::size_t job;
    WorkerProcess process;
  };
  ThreadBeside* const thread_beside_;
  std::vector<Started> processes_;
};

std::size_t record_size() {
  return (sizeof(CopyRecord) + alignof(WorkerSlot) - 1) / alignof(WorkerSlot) * alignof(WorkerSlot);
}

char* align(char* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  return p + (alignof(WorkerSlot) - address % alignof(WorkerSlot)) % alignof(WorkerSlot);
}

void run_with(CopyContext& context, Board& board, Helpers& helpers,
              const std::vector<PieceWorker*>& workers) {
  std::vector<HelperJob> jobs;
  for (unsigned i = 1; i < board.workers(); ++i) jobs.push_back({workers[i], &board.slot(i)});
  if (board.record() != nullptr) context.record_in(board.record());
  helpers.start(jobs);
  workers[0]->work(board.slot(0), true);
  for (;;) {
    context.pass_on_progress();
    // Records a signal that came meanwhile, which stops the helpers.
    context.should_stop();
    if (helpers.all_ended()) break;
    pause_between_looks();
  }
  // A helper marks what it wrote once a write returns, so one killed in the
  // middle of a piece may have changed bytes of it that it never marked;
  // where the copy then stops, the report and the rollback must cover them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unfinished;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const WorkerSlot& slot = *jobs[i].slot;
    const std::uint64_t piece = slot.piece.load(std::memory_order_acquire);
    const std::uint64_t end = slot.end.load(std::memory_order_acquire);
    if (!helpers.ended_early(i) || slot.finished.load(std::memory_order_acquire) ||
        piece == no_piece || piece >= end) {
      continue;
    }
    context.touch(workers[0]->pieces(piece, end));
    unfinished.emplace_back(piece, end);
  }
  for (const auto& [first, end] : unfinished) {
    if (context.should_stop() || workers[0]->redo(first, end) != Result::done) break;
  }
  if (board.record() != nullptr) context.record_here();
}

}  // namespace

Board::Board(unsigned workers, bool for_processes) : workers_(workers) {
  if (for_processes) {
    shared_ = SharedMemory::make(record_size() + sizeof(PieceDealer) + workers * sizeof(WorkerSlot));
  }
  if (!shared_) {
    own_ = std::make_unique<char[]>(sizeof(PieceDealer) + workers * sizeof(WorkerSlot) +
                                    alignof(WorkerSlot));
  }
  char* base = shared_ ? static_cast<char*>(shared_->data()) + record_size() : align(own_.get());
  dealer_ = new (base) PieceDealer;
  base += sizeof(PieceDealer);
  for (unsigned i = 0; i < workers; ++i) {
    slots_.push_back(new (base + i * sizeof(WorkerSlot)) WorkerSlot);
  }
}

Board::~Board() {
  for (WorkerSlot* slot : slots_) slot->~WorkerSlot();
  dealer_->~PieceDealer();
}

void run_workers(CopyContext& context, Board& board, const std::vector<PieceWorker*>& workers) {
  if (board.record() != nullptr) {
    HelperProcesses helpers(context.thread_beside());
    run_with(context, board, helpers, workers);
  } else {
    HelperThreads helpers;
    run_with(context, board, helpers, workers);
  }
}

}  // namespace kelvaro::copy
