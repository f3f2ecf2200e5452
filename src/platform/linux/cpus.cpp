// The CPUs Linux lets this process run on: its affinity mask, which
// taskset and cgroups' cpusets narrow.
#include <sched.h>

#include <algorithm>

#include "platform/system.h"

namespace kelvaro {

unsigned usable_cpus() {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
}

}  // namespace kelvaro
