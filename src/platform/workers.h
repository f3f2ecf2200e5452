// Worker processes for the parallel copy. Each has an address space of its
// own, so that a worker that drops pages from its mapping of the
// destination flushes only its own CPU's TLB, where threads of one process
// would interrupt every CPU that runs one of them (doc/performance.md,
// "Threads or worker processes"). Where the system offers none, the
// parallel copy runs threads instead.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace kelvaro {

// Memory that a process shares with the worker processes it starts after
// making it, zero-filled.
class SharedMemory {
 public:
  // None where the system offers no worker processes or the memory cannot
  // be had.
  static std::unique_ptr<SharedMemory> make(std::size_t size);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  void* data() const { return data_; }

 private:
  SharedMemory(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

// A process that runs one function on a copy of the starting process's
// memory and then ends. Started while the calling thread is the process's
// only one, the function may do anything the process could; otherwise
// POSIX promises it only the async-signal-safe functions. It keeps the signal mask of the thread that starts
// it, so started with interrupts blocked (InterruptsBlocked) it takes no
// stopping signal, and the starting process tells it to stop through
// shared memory. It ends when the starting process does, however that
// ends. The owner waits for it to end before letting it go.
class WorkerProcess {
 public:
  // Starts one that runs `run(argument)`; none where the system offers no
  // worker processes or cannot start one now.
  static std::optional<WorkerProcess> start(void (*run)(void*), void* argument);
  WorkerProcess(WorkerProcess&& other) noexcept
      : id_(other.id_), ran_to_end_(other.ran_to_end_) {
    other.id_ = -1;
  }
  WorkerProcess& operator=(WorkerProcess&&) = delete;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  // Waits for it to end.
  ~WorkerProcess();

  // Whether it has ended, by finishing or otherwise; does not wait.
  bool ended();
  // Once ended: whether its function returned, rather than the process
  // being killed, or failing, part way through it.
  bool ran_to_end() const { return ran_to_end_; }

 private:
  explicit WorkerProcess(long id) : id_(id) {}
  long id_;
  bool ran_to_end_ = false;
};

// A moment's wait between two looks at running workers.
void pause_between_looks();

}  // namespace kelvaro
