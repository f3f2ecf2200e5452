// Holes in the source stay holes, through every method: none is read or
// written as data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "checks.h"
#include "engine_test_support.h"

namespace kelvaro {
namespace {

using namespace engine_testing;

// ---------------------------------------------------------------------------
// Holes in the source stay holes: none is read or written as data. Landing
// past the destination's end, nothing is written; landing on its data, the
// data becomes a hole.

struct HoleLanding {
  const char* name;
  bool destination_has_data;  // the destination is 9 MiB of data, else empty
};

void PrintTo(const HoleLanding& landing, std::ostream* os) { *os << landing.name; }

// An 8 MiB source with data at [0, 64 KiB), [3 MiB, 3 MiB + 4 KiB + 1) and
// [7 MiB, 8 MiB); holes everywhere else.
std::string make_sparse_source(const std::string& path) {
  std::string content(8 * MiB, '\0');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
  for (const auto& [at, size] : {std::pair<std::uint64_t, std::uint64_t>{0, 0x10000},
                                 {3 * MiB, 0x1001},
                                 {7 * MiB, MiB}}) {
    const std::string data = pattern_bytes(to_size(size), static_cast<unsigned>(at >> 20) + 9);
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(data.size()));
    content.replace(to_size(at), to_size(size), data);
  }
  ::close(fd);
  return content;
}

// Whether `offset` of the file lies in a hole.
bool in_hole(const std::string& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  ::close(fd);
  return data < 0 || static_cast<std::uint64_t>(data) > offset;
}

std::uint64_t allocated_bytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

class HolesTest
    : public ::testing::TestWithParam<std::tuple<Forced, Place, HoleLanding>> {};

TEST_P(HolesTest, StayHoles) {
  const auto& [path, place, landing] = GetParam();
  MAKE_DIR_OR_SKIP(dir, place);
  const std::string source = make_sparse_source(dir->file("src"));
  const std::string original =
      landing.destination_has_data ? pattern_bytes(9 * MiB, 2) : std::string();
  write_file(dir->file("dst"), original);
  OpenFiles files(dir->file("src"), dir->file("dst"));
  constexpr std::uint64_t to = 0x100000;

  const CopyOutcome outcome = files.copy(0, source.size(), to, path);

  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  const std::string expected = expected_copy(original, source, 0, source.size(), to);
  expect_file_holds(dir->file("dst"), expected);
  // Landing on data, a hole is punched; a layer that cannot punch writes
  // zero bytes there, which the bytes above have shown.
  if (landing.destination_has_data) {
    KELVARO_REQUIRE_TOOL_INTERFACE(testing::Interface::hole_punching)
        << ": the source's holes land on the destination's data as zero bytes";
  }
  // The middle of each of the source's holes, where it landed.
  for (const std::uint64_t hole : {std::uint64_t{2} * MiB, 5 * MiB}) {
    EXPECT_TRUE(in_hole(dir->file("dst"), to + hole))
        << "the source's hole at " << hole << " was written as data";
  }
  if (!landing.destination_has_data) {
    EXPECT_LE(allocated_bytes(dir->file("dst")), 2 * MiB) << "holes took space";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryPath, HolesTest,
    ::testing::Combine(::testing::ValuesIn(every_choice()),
                       ::testing::Values(Place::scratch, Place::shm),
                       ::testing::Values(HoleLanding{"into_an_empty_file", false},
                                         HoleLanding{"onto_data", true})),
    [](const auto& param_info) {
      return forced_name(std::get<0>(param_info.param)) +
             (std::get<1>(param_info.param) == Place::scratch ? "_ext4_" : "_tmpfs_") +
             std::get<2>(param_info.param).name;
    });

}  // namespace
}  // namespace kelvaro
