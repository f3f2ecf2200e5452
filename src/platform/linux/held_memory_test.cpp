// Held memory on Linux: every byte of the room asked for can be made
// present and filled, and nothing of the mapping behind it is left once it
// is gone, whatever its size, also where the size is no whole number of
// pages.
#include "platform/held_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kelvaro {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Whether the page at `address` is mapped: mincore fails with ENOMEM on one
// that is not.
bool mapped(const char* address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
  unsigned char present = 0;
  if (::mincore(start, 1, &present) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

class HeldMemorySize : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(HeldMemorySize, AllOfItIsFilledAndNothingStaysMapped) {
  const std::uint64_t size = GetParam();
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t pages = (size + page - 1) / page * page;
  std::unique_ptr<HeldMemory> memory = HeldMemory::reserve(size);
  ASSERT_TRUE(memory);
  ASSERT_EQ(memory->size(), size);
  char* const data = memory->data();
  ASSERT_FALSE(memory->make_present({0, size}));
  std::memset(data, 'k', static_cast<std::size_t>(size));
  EXPECT_EQ(data[size - 1], 'k');
  // Past its last page, the room reserved to align it is given back at once.
  EXPECT_FALSE(mapped(data + pages)) << "the mapping reaches past the memory's last page";
  memory.reset();
  EXPECT_FALSE(mapped(data)) << "the memory stays mapped";
  EXPECT_FALSE(mapped(data + pages - 1)) << "the memory's last page stays mapped";
  EXPECT_FALSE(mapped(data + pages)) << "the room past the memory stays mapped";
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeldMemorySize,
                         ::testing::Values(std::uint64_t{100}, std::uint64_t{3 * 4096},
                                           2 * MiB, 3 * MiB + 123, 2 * MiB - 1),
                         [](const auto& param_info) { return std::to_string(param_info.param); });

}  // namespace
}  // namespace kelvaro
