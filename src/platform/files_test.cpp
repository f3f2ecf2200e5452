// What every system's layer must do with files, checked on the system the
// tests are built for: one file has one identity under every name, reads
// at and past the end, lengths, reopening by descriptor rather than by
// name, temporary files that are gone once closed, and holes that never
// hide data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "io/data_runs.h"
#include "engine_test_support.h"
#include "io/file_io.h"
#include "platform/files.h"
#include "platform/space.h"

namespace kelvaro {
namespace {

using engine_testing::pattern_bytes;
using engine_testing::read_file;
using engine_testing::ScratchDir;
using engine_testing::to_size;
using engine_testing::write_file;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

OpenedFile opened(const std::string& path, OpenMode mode) {
  OpenedFile file;
  const IoError error = open_file(path.c_str(), mode, file);
  EXPECT_FALSE(error) << path << ": " << error.describe();
  return file;
}

// Bytes of the file at `path` from `offset` on, read without the layer.
std::string bytes_at(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

TEST(Identity, OneFileUnderEveryNameAndTwoFilesApart) {
  ScratchDir dir;
  dir.write("file", "one");
  dir.write("other", "one");
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_hard_link(dir.file("file"), dir.file("link"));

  const OpenedFile file = opened(dir.file("file"), OpenMode::read_only);
  const OpenedFile again = opened(dir.file("file"), OpenMode::read_write);
  const OpenedFile spelled = opened(dir.file("sub/../file"), OpenMode::read_only);
  const OpenedFile link = opened(dir.file("link"), OpenMode::read_only);
  const OpenedFile other = opened(dir.file("other"), OpenMode::read_only);

  EXPECT_TRUE(file.regular());
  EXPECT_TRUE(file.identity == again.identity);
  EXPECT_TRUE(file.identity == spelled.identity);
  EXPECT_TRUE(file.identity == link.identity);
  EXPECT_FALSE(file.identity == other.identity);
  EXPECT_EQ(file.length, 3u);
}

// Offsets past 4 GiB reach the file in full, and a read at or past the end
// gets nothing without an error.
TEST(Positional, ReadsAndWritesPastFourGiBAndAtTheEnd) {
  ScratchDir dir;
  dir.write("file", "head");
  OpenedFile file = opened(dir.file("file"), OpenMode::read_write);
  constexpr std::uint64_t far = (std::uint64_t{1} << 32) + 5;
  const std::string data = pattern_bytes(100);
  std::size_t written = 0;
  ASSERT_FALSE(pwrite_full(file.fd.get(), data.data(), data.size(), far, written));
  EXPECT_EQ(current_length(file.fd.get(), 0), far + data.size());

  std::string back(data.size(), '\0');
  std::size_t got = 0;
  ASSERT_FALSE(pread_full(file.fd.get(), back.data(), back.size(), far, got));
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(back, data);
  char byte = 0;
  ASSERT_FALSE(read_once(file.fd.get(), &byte, 1, far + data.size(), got));
  EXPECT_EQ(got, 0u);
  ASSERT_FALSE(read_once(file.fd.get(), &byte, 1, far + data.size() + MiB, got));
  EXPECT_EQ(got, 0u);
  ASSERT_FALSE(close_file(file.fd));
  EXPECT_EQ(bytes_at(dir.file("file"), far, data.size()), data);
  EXPECT_EQ(bytes_at(dir.file("file"), 0, 4), "head");
}

TEST(Length, SetBackAndMeasured) {
  ScratchDir dir;
  dir.write("file", pattern_bytes(10000));
  OpenedFile file = opened(dir.file("file"), OpenMode::read_write);
  ASSERT_FALSE(set_length(file.fd.get(), 1234));
  EXPECT_EQ(current_length(file.fd.get(), 0), 1234u);
  ASSERT_FALSE(close_file(file.fd));
  EXPECT_EQ(read_file(dir.file("file")), pattern_bytes(10000).substr(0, 1234));
}

// Reopening goes by the open file, not by its name, which may be another
// file's by now: it reads the same file, or cannot be had at all.
TEST(Reopen, ReadsTheOpenFileNotWhatItsNameNowNames) {
  ScratchDir dir;
  dir.write("file", "original");
  OpenedFile file = opened(dir.file("file"), OpenMode::read_write);
  std::filesystem::rename(dir.file("file"), dir.file("moved"));
  dir.write("file", "impostor");
  std::size_t written = 0;
  ASSERT_FALSE(pwrite_full(file.fd.get(), "O", 1, 0, written));

  const UniqueFd reopened = reopen_for_reading(file);
  if (!reopened.valid()) GTEST_SKIP() << "this system cannot open this file again by its descriptor";
  std::string bytes(8, '\0');
  std::size_t got = 0;
  ASSERT_FALSE(pread_full(reopened.get(), bytes.data(), bytes.size(), 0, got));
  EXPECT_EQ(bytes.substr(0, got), "Original");
}

// Every regular file in `directory` whose content is `content`.
std::vector<std::string> files_holding(const std::string& directory, const std::string& content) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::error_code ignored;
    if (!entry.is_regular_file(ignored) || entry.file_size(ignored) != content.size()) continue;
    if (bytes_at(entry.path().string(), 0, content.size()) == content) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST(TemporaryFile, EmptyWritableAndGoneOnceClosed) {
  OpenedFile temporary;
  const IoError error = open_temporary_file(temporary);
  ASSERT_FALSE(error) << error.describe();
  EXPECT_TRUE(temporary.regular());
  EXPECT_EQ(temporary.length, 0u);
  EXPECT_STREQ(temporary.path, temporary_directory());
  // A pattern no other file in the directory holds.
  const std::string content = pattern_bytes(12345, 0x7e3);
  std::size_t written = 0;
  ASSERT_FALSE(pwrite_full(temporary.fd.get(), content.data(), content.size(), 0, written));
  std::string back(content.size(), '\0');
  std::size_t got = 0;
  ASSERT_FALSE(pread_full(temporary.fd.get(), back.data(), back.size(), 0, got));
  EXPECT_EQ(back, content);

  ASSERT_FALSE(close_file(temporary.fd));
  EXPECT_TRUE(files_holding(temporary_directory(), content).empty())
      << "the temporary file outlived its descriptor";
}

// A file with data at [0, 64 KiB), [1 MiB, 1 MiB + 5) and at its last 3
// bytes, and holes between wherever the file system keeps them.
std::string make_islands(const std::string& path) {
  std::string content(4 * MiB, '\0');
  const std::string a = pattern_bytes(64 * KiB, 1);
  const std::string b = pattern_bytes(5, 2);
  const std::string c = pattern_bytes(3, 3);
  content.replace(0, a.size(), a);
  content.replace(MiB, b.size(), b);
  content.replace(content.size() - c.size(), c.size(), c);
  write_file(path, "");
  OpenedFile file = opened(path, OpenMode::read_write);
  std::size_t written = 0;
  // Written far part first, so that the gaps are never written.
  EXPECT_FALSE(pwrite_full(file.fd.get(), c.data(), c.size(), content.size() - c.size(), written));
  EXPECT_FALSE(pwrite_full(file.fd.get(), b.data(), b.size(), MiB, written));
  EXPECT_FALSE(pwrite_full(file.fd.get(), a.data(), a.size(), 0, written));
  EXPECT_FALSE(close_file(file.fd));
  return content;
}

// Whatever the file system tells of holes, none hides a byte of data: what
// next_data skips reads as zeros.
TEST(Holes, NoneHidesData) {
  ScratchDir dir;
  const std::string content = make_islands(dir.file("file"));
  const OpenedFile file = opened(dir.file("file"), OpenMode::read_only);
  std::string seen(content.size(), '\0');
  std::uint64_t runs = 0;
  for (std::uint64_t position = 0; position < content.size();) {
    const ByteRange data = next_data(file, position, content.size());
    ASSERT_GE(data.begin, position);
    if (data.empty()) break;
    ASSERT_LE(data.end, content.size());
    const std::size_t at = to_size(data.begin);
    const std::size_t size = to_size(data.length());
    seen.replace(at, size, content, at, size);
    position = data.end;
    ASSERT_LT(++runs, 1000u) << "the runs do not move on";
  }
  EXPECT_TRUE(seen == content) << "data lay in what was taken for a hole";

  std::vector<ByteRange> allocated;
  IoError write_back_error;
  const MapStatus status = list_allocated(file.fd.get(), {0, content.size()}, 4096, Extents::any,
                                          allocated, write_back_error);
  if (status != MapStatus::listed) return;
  // The list is in order, inside the range, and covers every byte of data.
  std::string covered(content.size(), '\0');
  for (std::size_t i = 0; i < allocated.size(); ++i) {
    EXPECT_LT(allocated[i].begin, allocated[i].end);
    EXPECT_LE(allocated[i].end, content.size());
    if (i > 0) {
      EXPECT_LE(allocated[i - 1].end, allocated[i].begin);
    }
    const std::size_t at = to_size(allocated[i].begin);
    const std::size_t size = to_size(allocated[i].length());
    covered.replace(at, size, content, at, size);
  }
  EXPECT_TRUE(covered == content) << "data lay outside every allocated range";
}

// A punched range reads as zeros and keeps the file's length; everything
// around it stays.
TEST(Holes, PunchedRangeReadsAsZerosAndTheRestStays) {
  ScratchDir dir;
  const std::string original = pattern_bytes(3 * MiB, 4);
  dir.write("file", original);
  OpenedFile file = opened(dir.file("file"), OpenMode::read_write);
  const ByteRange punched{MiB / 2 + 3, 2 * MiB + 11};
  const IoError error = punch_hole(file.fd.get(), punched);
  if (error.is_unsupported()) GTEST_SKIP() << "this file system cannot punch holes";
  ASSERT_FALSE(error) << error.describe();
  EXPECT_EQ(current_length(file.fd.get(), 0), original.size());
  ASSERT_FALSE(close_file(file.fd));
  std::string expected = original;
  expected.replace(to_size(punched.begin), to_size(punched.length()), to_size(punched.length()),
                   '\0');
  EXPECT_TRUE(read_file(dir.file("file")) == expected);
}

TEST(Reservation, KeepsTheLengthAndTheBytes) {
  ScratchDir dir;
  const std::string original = pattern_bytes(100 * KiB, 5);
  dir.write("file", original);
  OpenedFile file = opened(dir.file("file"), OpenMode::read_write);
  const IoError error = allocate_keeping_length(file.fd.get(), {50 * KiB, 4 * MiB});
  if (error.is_unsupported()) GTEST_SKIP() << "this system cannot reserve space in a file";
  ASSERT_FALSE(error) << error.describe();
  EXPECT_EQ(current_length(file.fd.get(), 0), original.size());
  ASSERT_FALSE(close_file(file.fd));
  EXPECT_TRUE(read_file(dir.file("file")) == original);
}

}  // namespace
}  // namespace kelvaro
