// Narrowing the CPUs a test runs on, through Linux's affinity mask, for
// the engine's tests of how many threads copy.
#pragma once

#include <sched.h>

namespace kelvaro::engine_testing {

inline bool several_cpus() {
  cpu_set_t cpus;
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
}

// Limits this thread, and the threads it starts, to at most `count` of the
// CPUs it may use, for the object's lifetime.
class CpuLimit {
 public:
  explicit CpuLimit(int count) {
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (!ok_) return;
    cpu_set_t limited;
    CPU_ZERO(&limited);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &limited);
        ++kept;
      }
    }
    ok_ = ::sched_setaffinity(0, sizeof limited, &limited) == 0;
  }
  ~CpuLimit() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  CpuLimit(const CpuLimit&) = delete;
  CpuLimit& operator=(const CpuLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

}  // namespace kelvaro::engine_testing
