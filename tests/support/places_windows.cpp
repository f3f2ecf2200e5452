// Where the engine's tests make their directories on Windows: the scratch
// directory only, since Windows has no file system in memory.
#include "engine_test_support.h"

namespace kelvaro::engine_testing {

std::unique_ptr<ScratchDir> make_dir(Place place, std::string& why_not) {
  if (place == Place::scratch) return std::make_unique<ScratchDir>();
  why_not = "Windows has no tmpfs";
  return nullptr;
}

}  // namespace kelvaro::engine_testing
