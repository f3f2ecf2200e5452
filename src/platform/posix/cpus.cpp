// The CPUs online; POSIX has no affinity mask to narrow them.
#include <unistd.h>

#include "platform/system.h"

namespace kelvaro {

unsigned usable_cpus() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 1 ? static_cast<unsigned>(online) : 1;
}

}  // namespace kelvaro
