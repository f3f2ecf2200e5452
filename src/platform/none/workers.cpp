// For systems that offer no worker processes: Windows cannot start one on
// a copy of this one's memory, and POSIX has no way to end one together
// with the tool (no parent-death signal). The parallel copy runs threads.
#include "platform/workers.h"

namespace kelvaro {

std::unique_ptr<SharedMemory> SharedMemory::make(std::size_t) { return nullptr; }

SharedMemory::~SharedMemory() = default;

std::optional<WorkerProcess> WorkerProcess::start(void (*)(void*), void*) { return std::nullopt; }

WorkerProcess::~WorkerProcess() = default;

bool WorkerProcess::ended() { return true; }

void pause_between_looks() {}

}  // namespace kelvaro
