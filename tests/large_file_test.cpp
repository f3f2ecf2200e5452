// A block inside a file far larger than itself, on tmpfs, where a seek for
// the next hole walks every page up to it: the tool asks about the pages
// of the block alone, and must find there the data, holes and preallocated
// pages it finds in a file that ends just past the block. So a run leaves
// the large file as it leaves the short one: the same bytes, the same holes
// and the same space, after a copy and after a failed one is put back.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "checks.h"
#include "filesystems.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

constexpr std::uint64_t page = 4096;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The first pages of each file, one letter a page: 'D' data, '.' a hole,
// 'P' preallocated and never written (it reads as zeros, and tmpfs's seeks
// take it for a hole).
constexpr const char* source_pages = "DDP.DD.PDDDD";
constexpr const char* destination_pages = "DP.DDP..DDPDDD";
// The block crosses every kind of page of both.
constexpr std::uint64_t block_start = 0x1235;
constexpr std::uint64_t block_length = 0x9321;
constexpr std::uint64_t block_to = 0x3579;

std::uint64_t bytes_of(const char* pages) { return std::strlen(pages) * page; }

// Writes the file of `pages`, `length` bytes long (at least the pages).
void make_file(const std::string& path, const char* pages, std::uint64_t length, unsigned seed) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  for (std::size_t i = 0; pages[i] != '\0'; ++i) {
    const auto at = static_cast<off_t>(i * page);
    if (pages[i] == 'D') {
      const std::string data = pattern_bytes(page, seed + static_cast<unsigned>(i));
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    } else if (pages[i] == 'P') {
      ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(page)), 0);
    }
  }
  ::close(fd);
}

// What a file's first `pages` pages hold: their bytes, and for each page
// whether the seeks find data there ('D') or not ('.').
struct Pages {
  std::string bytes;
  std::string map;
};

Pages pages_of(const std::string& path, std::size_t pages) {
  Pages result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  result.bytes.resize(pages * page);
  EXPECT_EQ(::pread(fd, result.bytes.data(), result.bytes.size(), 0),
            static_cast<ssize_t>(result.bytes.size()));
  for (std::size_t i = 0; i < pages; ++i) {
    const off_t data = ::lseek(fd, static_cast<off_t>(i * page), SEEK_DATA);
    result.map += data == static_cast<off_t>(i * page) ? 'D' : '.';
  }
  ::close(fd);
  return result;
}

enum class Large { source, destination, both };
enum class Outcome { copied, source_read_fails };

struct LargeFileCase {
  const char* name;
  Large large;
  Outcome outcome;
};

void PrintTo(const LargeFileCase& c, std::ostream* os) { *os << c.name; }

// One run on files made as the case says, in `dir`: the destination's
// pages and allocation before and after, and the run.
struct Result {
  Pages before;
  Pages after;
  FileState state_before;
  FileState state_after;
  ToolRun run;
};

Result run_case(const LargeFileCase& c, const std::string& dir, bool large) {
  const std::string src = dir + "/src";
  const std::string dst = dir + "/dst";
  const bool large_source = large && c.large != Large::destination;
  const bool large_destination = large && c.large != Large::source;
  make_file(src, source_pages, large_source ? GiB : bytes_of(source_pages), 1);
  make_file(dst, destination_pages, large_destination ? GiB : bytes_of(destination_pages), 50);
  const std::size_t pages = std::strlen(destination_pages);
  Result result;
  result.before = pages_of(dst, pages);
  result.state_before = file_state(dst);
  const std::string operands = shell_quote(src) + " " + shell_quote(dst) + " " + hex(block_start) +
                               " " + hex(block_start + block_length) + " " + hex(block_to);
  // The source's second run of data fails to read, after the first and the
  // hole after it have landed.
  const std::string command = c.outcome == Outcome::copied
                                  ? "\"$KELVARO\" " + operands
                                  : strace_command + "-P " + shell_quote(src) + " " +
                                        refuse_kernel_copies() + " " +
                                        inject(Call::pread, "error=EIO:when=2+") + " \"$KELVARO\" " +
                                        operands;
  result.run = run_shell(command, dir);
  result.after = pages_of(dst, pages);
  result.state_after = file_state(dst);
  return result;
}

class LargeFileTest : public ::testing::TestWithParam<LargeFileCase> {};

TEST_P(LargeFileTest, LeavesTheFileAsAShortOne) {
  KELVARO_REQUIRE_LINUX_BUILD(
      "it compares what the Linux build's seeks find on tmpfs in a large file and a short one");
  const LargeFileCase& c = GetParam();
  if (c.outcome == Outcome::source_read_fails) KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::tmpfs, 64 * MiB);
  ASSERT_EQ(run_shell("mkdir short large", fs.path()).exit_code, 0);

  const Result short_files = run_case(c, fs.file("short"), false);
  const Result large_files = run_case(c, fs.file("large"), true);

  for (const Result* result : {&short_files, &large_files}) {
    EXPECT_EQ(result->run.exit_code, c.outcome == Outcome::copied ? 0 : 1) << result->run.out;
  }
  const Pages source = pages_of(fs.file("short/src"), std::strlen(source_pages));
  const std::string copied =
      expected_copy(short_files.before.bytes, source.bytes, block_start, block_length, block_to)
          .substr(0, short_files.before.bytes.size());
  const std::string& expected =
      c.outcome == Outcome::copied ? copied : short_files.before.bytes;
  EXPECT_TRUE(short_files.after.bytes == expected) << "the short destination's bytes are wrong";
  EXPECT_TRUE(large_files.after.bytes == expected) << "the large destination's bytes are wrong";
  // Both destinations held the same pages before the run.
  ASSERT_EQ(large_files.before.map, short_files.before.map);
  EXPECT_EQ(large_files.after.map, short_files.after.map)
      << "data and holes (by page) differ between the large file and the short one";
  EXPECT_EQ(large_files.state_after.blocks - large_files.state_before.blocks,
            short_files.state_after.blocks - short_files.state_before.blocks)
      << "the run took or gave up other space in the large file than in the short one";
  EXPECT_EQ(large_files.state_after.size, large_files.state_before.size);
}

INSTANTIATE_TEST_SUITE_P(
    Tmpfs, LargeFileTest,
    ::testing::Values(LargeFileCase{"OutOfALargeFile", Large::source, Outcome::copied},
                      LargeFileCase{"IntoALargeFile", Large::destination, Outcome::copied},
                      LargeFileCase{"BetweenLargeFiles", Large::both, Outcome::copied},
                      LargeFileCase{"OutOfALargeFileFailing", Large::source,
                                    Outcome::source_read_fails},
                      LargeFileCase{"IntoALargeFileFailing", Large::destination,
                                    Outcome::source_read_fails},
                      LargeFileCase{"BetweenLargeFilesFailing", Large::both,
                                    Outcome::source_read_fails}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro::testing
