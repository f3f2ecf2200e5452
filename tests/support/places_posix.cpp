// Where the engine's tests make their directories on a POSIX system other
// than Linux: the scratch directory only, since POSIX cannot tell whether a
// file system keeps its files in memory.
#include "engine_test_support.h"

namespace kelvaro::engine_testing {

std::unique_ptr<ScratchDir> make_dir(Place place, std::string& why_not) {
  if (place == Place::scratch) return std::make_unique<ScratchDir>();
  why_not = "no file system in memory is known on this system (POSIX cannot tell one)";
  return nullptr;
}

}  // namespace kelvaro::engine_testing
