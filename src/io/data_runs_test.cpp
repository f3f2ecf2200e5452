// Where a file's data lies, asked one range at a time: every range's runs
// of data and holes are the ones the system's own seeks find, also where
// the file runs on far past the range and each of the range's pages is
// asked about on its own (tmpfs), and also in a file cut short since it
// was opened.
#include "io/data_runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine_test_support.h"

namespace kelvaro {
namespace {

using namespace engine_testing;

constexpr std::uint64_t page = 4096;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The first pages of a file, one letter a page: 'D' written data, '.' a
// hole, 'P' preallocated and never written (read as zeros; tmpfs's seeks
// take it for a hole).
struct Layout {
  const char* name;
  const char* pages;
};

const Layout layouts[] = {
    {"data_throughout", "DDDDDDDDDDDD"},
    {"holes_between_data", "DD..D...DDD."},
    {"preallocated_among_data", "DDPPDDPDDDDD"},
    {"preallocated_beside_holes", "P.DP.DDP..PD"},
    {"data_at_the_ends_alone", "D..........D"},
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

// How the file's length relates to its layout: whether little or much of
// the file follows a range decides how its pages are asked about.
enum class Length {
  in_last_page,  // it ends 1000 bytes into the layout's last page
  long_after,    // it runs on to 1 GiB, a hole after the layout
  cut_short,     // 1 GiB when opened, then cut inside the last page
};

const char* length_name(Length length) {
  switch (length) {
    case Length::in_last_page: return "ending_in_its_last_page";
    case Length::long_after: return "running_on_to_1_GiB";
    case Length::cut_short: return "cut_short_since_opened";
  }
  return "";
}

std::uint64_t layout_bytes(const Layout& layout) { return std::strlen(layout.pages) * page; }

// Writes the file of `layout`, `length` bytes long.
void make_file(const std::string& path, const Layout& layout, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  const std::string data = pattern_bytes(page, 3);
  for (std::size_t i = 0; layout.pages[i] != '\0'; ++i) {
    const auto at = static_cast<off_t>(i * page);
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(page, length - i * page));
    if (layout.pages[i] == 'D') {
      ASSERT_EQ(::pwrite(fd, data.data(), size, at), static_cast<ssize_t>(size));
    } else if (layout.pages[i] == 'P') {
      ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(page)), 0);
    }
  }
  ::close(fd);
}

// The next run of data as the system's seeks find it: one for the data,
// then one for the hole after it, however far it walks.
ByteRange seeks_find(int fd, std::uint64_t offset, std::uint64_t end) {
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0 || static_cast<std::uint64_t>(data) >= end) return {end, end};
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  EXPECT_GE(hole, data);
  return {static_cast<std::uint64_t>(data), std::min(static_cast<std::uint64_t>(hole), end)};
}

std::vector<ByteRange> holes_seeks_find(int fd, ByteRange range) {
  std::vector<ByteRange> holes;
  for (std::uint64_t position = range.begin; position < range.end;) {
    const ByteRange data = seeks_find(fd, position, range.end);
    if (position < data.begin) holes.push_back({position, data.begin});
    if (data.empty()) break;
    position = data.end;
  }
  return holes;
}

std::string text(ByteRange range) {
  std::string out(1, '[');
  out += std::to_string(range.begin);
  out += ", ";
  out += std::to_string(range.end);
  out += ')';
  return out;
}

std::string text(const std::vector<ByteRange>& ranges) {
  std::string all;
  for (const ByteRange& range : ranges) all += text(range);
  return all.empty() ? "none" : all;
}

class DataRunsTest : public ::testing::TestWithParam<std::tuple<Layout, Length>> {};

TEST_P(DataRunsTest, EveryRangeHoldsWhatTheSeeksFind) {
  const auto& [layout, length] = GetParam();
  MAKE_DIR_OR_SKIP(dir, Place::shm);
  const std::string path = dir->file("file");
  const std::uint64_t short_length = layout_bytes(layout) - 1000;
  make_file(path, layout, length == Length::in_last_page ? short_length : GiB);
  OpenedFile file;
  ASSERT_FALSE(open_file(path.c_str(), OpenMode::read_only, file));
  if (!file.file_system.seeking_walks_pages) {
    GTEST_SKIP() << "this build asks tmpfs for a range's holes as any file system, by two seeks";
  }
  if (length == Length::cut_short) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(short_length)), 0);
  }
  const int fd = file.fd.get();

  // Ranges that begin and end anywhere in a page, in data, holes and
  // preallocated pages alike, up to the layout's end (past the end of a
  // file cut short).
  const std::uint64_t last = layout_bytes(layout);
  for (std::uint64_t begin = 0; begin < last; begin += 0x7a3) {
    for (std::uint64_t end = begin + 1; end <= last; end += 0xb17) {
      const ByteRange range{begin, end};
      const ByteRange found = next_data(file, begin, end);
      const ByteRange expected = seeks_find(fd, begin, end);
      ASSERT_TRUE(found.begin == expected.begin && found.end == expected.end)
          << "next data in " << text(range) << ": " << text(found) << ", the seeks find "
          << text(expected);
      std::vector<ByteRange> holes;
      ASSERT_TRUE(list_seek_holes(file, range, SIZE_MAX, holes));
      const std::vector<ByteRange> expected_holes = holes_seeks_find(fd, range);
      ASSERT_TRUE(holes.size() == expected_holes.size() &&
                  std::equal(holes.begin(), holes.end(), expected_holes.begin(),
                             [](ByteRange a, ByteRange b) {
                               return a.begin == b.begin && a.end == b.end;
                             }))
          << "holes in " << text(range) << ": " << text(holes) << ", the seeks find "
          << text(expected_holes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, DataRunsTest,
                         ::testing::Combine(::testing::ValuesIn(layouts),
                                            ::testing::Values(Length::in_last_page,
                                                              Length::long_after,
                                                              Length::cut_short)),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) + "_" +
                                  length_name(std::get<1>(param_info.param));
                         });

}  // namespace
}  // namespace kelvaro
