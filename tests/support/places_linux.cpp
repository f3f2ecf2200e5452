// Where the engine's tests make their directories on Linux: the scratch
// directory's file system, and tmpfs at /dev/shm where it is one.
#include <linux/magic.h>
#include <sys/vfs.h>

#include "engine_test_support.h"

namespace kelvaro::engine_testing {

std::unique_ptr<ScratchDir> make_dir(Place place, std::string& why_not) {
  if (place == Place::scratch) return std::make_unique<ScratchDir>();
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    why_not = "/dev/shm is not a tmpfs on this machine";
    return nullptr;
  }
  return std::make_unique<ScratchDir>("/dev/shm");
}

}  // namespace kelvaro::engine_testing
