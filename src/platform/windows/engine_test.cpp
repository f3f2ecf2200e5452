// The copy engine on the Windows layer, which has no writable mappings
// and no in-kernel copies: a block large enough for the parallel method is
// still copied by its workers, every piece written, and exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine_test_support.h"

namespace kelvaro {
namespace {

using namespace engine_testing;

TEST(WindowsEngine, LargeBlockIsCopiedByWorkersWithoutAMapping) {
  ScratchDir dir;
  constexpr std::uint64_t length = 64 * MiB + 0x1001;
  const std::string source = pattern_bytes(to_size(length + 0x3000), 6);
  const std::string original = pattern_bytes(MiB, 7);
  write_file(dir.file("src"), source);
  write_file(dir.file("dst"), original);
  OpenFiles files(dir.file("src"), dir.file("dst"));

  const CopyOutcome outcome = files.copy(0x2fff, length, 0x801, std::nullopt);

  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  EXPECT_TRUE(outcome.methods_used == MethodSet{method_named("parallel")}) << "not copied by the parallel method";
  expect_file_holds(dir.file("dst"), expected_copy(original, source, 0x2fff, length, 0x801));
}

}  // namespace
}  // namespace kelvaro
