// Worker processes on Linux: fork, with a parent-death signal, so that no
// worker outlives the tool and goes on writing after it has ended.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/workers.h"

namespace kelvaro {

std::unique_ptr<SharedMemory> SharedMemory::make(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  return std::unique_ptr<SharedMemory>(new SharedMemory(data, size));
}

SharedMemory::~SharedMemory() { ::munmap(data_, size_); }

std::optional<WorkerProcess> WorkerProcess::start(void (*run)(void*), void* argument) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // The death signal comes when the thread that forked ends, the main
    // thread here, and so the process; it may have ended already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    try {
      run(argument);
    } catch (...) {
      ::_exit(1);
    }
    // No exit handlers, no flushing of buffers the parent owns.
    ::_exit(0);
  }
  return WorkerProcess(child);
}

WorkerProcess::~WorkerProcess() {
  if (id_ < 0) return;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
  }
}

bool WorkerProcess::ended() {
  if (id_ < 0) return true;
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // ECHILD: reaped already, as where SIGCHLD is ignored; how it ended is
  // then unknown.
  if (reaped == 0) return false;
  ran_to_end_ = reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  id_ = -1;
  return true;
}

void pause_between_looks() {
  const timespec moment{0, 1000 * 1000};
  ::nanosleep(&moment, nullptr);
}

}  // namespace kelvaro
