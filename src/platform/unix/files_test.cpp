// On POSIX systems, a descriptor of its own on an open file
// (reopen_for_reading), as the parallel method's threads read with: the
// same file, read as the first descriptor reads it, or none at all. And
// what the page cache holds of a file, where the system tells.
#include "platform/files.h"
#include "platform/page_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine_test_support.h"
#include "io/file_io.h"

namespace kelvaro {
namespace {

using namespace engine_testing;

bool same_file(int fd, const OpenedFile& file) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == file.identity.device &&
         static_cast<std::uint64_t>(st.st_ino) == file.identity.file;
}

// Whether the running kernel is Linux `major`.`minor` or later.
bool linux_at_least(int major, int minor, std::string& release) {
  utsname names{};
  if (::uname(&names) != 0) return false;
  release = names.release;
  int found_major = 0, found_minor = 0;
  if (std::sscanf(names.release, "%d.%d", &found_major, &found_minor) != 2) return false;
  return found_major > major || (found_major == major && found_minor >= minor);
}

// A file just written is in the page cache, dirty; once written out, none
// of it is left to write. Where the layer asks the kernel, a wrong call
// (another system call's number) would not answer so.
TEST(PageCache, AFileJustWrittenIsCachedAndOnceWrittenOutHasNothingLeft) {
  ScratchDir dir;
  const std::uint64_t size = 17 * page_size() - 100;
  write_file(dir.file("f"), pattern_bytes(to_size(size), 3));
  const int fd = ::open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const UniqueFd owned(fd);
  ASSERT_EQ(::fsync(fd), 0);
  const ByteRange whole{0, size};
  const std::optional<std::uint64_t> cached = cached_bytes(fd, whole);
  const std::optional<std::uint64_t> unwritten = unwritten_bytes(fd, whole);
  if (!testing::tool_has(testing::Interface::page_cache_statistics)) {
    EXPECT_FALSE(cached);
    EXPECT_FALSE(unwritten);
    return;
  }
  std::string release;
  if (!linux_at_least(6, 5, release)) {
    GTEST_SKIP() << "cachestat came with Linux 6.5; this kernel is " << release;
  }
  ASSERT_TRUE(cached) << "no answer from cachestat";
  EXPECT_EQ(*cached, 17u * page_size());
  ASSERT_TRUE(unwritten);
  EXPECT_EQ(*unwritten, 0u);
}

TEST(ReopenForReading, ReadsTheSameFileAndBlocksAsTheFirstDescriptor) {
  ScratchDir dir;
  const std::string bytes = pattern_bytes(0x3000, 1);
  const std::string path = dir.file("src");  // the file keeps a pointer to it
  write_file(path, bytes);
  OpenedFile file;
  ASSERT_FALSE(open_file(path.c_str(), OpenMode::read_only, file));

  const UniqueFd own = reopen_for_reading(file);

  ASSERT_TRUE(own.valid());
  EXPECT_NE(own.get(), file.fd.get());
  EXPECT_TRUE(same_file(own.get(), file));
  // Opening never blocks, but the descriptor read with does, as open_file
  // leaves its own: a device might honour O_NONBLOCK where a file does not.
  const int flags = ::fcntl(own.get(), F_GETFL);
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & O_NONBLOCK, 0) << "the descriptor was left non-blocking";
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(own.get(), F_GETFD) & FD_CLOEXEC, 0)
      << "a program started meanwhile would inherit it";
  std::string read(0x1000, '\0');
  std::size_t got = 0;
  ASSERT_FALSE(pread_full(own.get(), read.data(), read.size(), 0x2000, got));
  EXPECT_EQ(got, read.size());
  EXPECT_TRUE(read == bytes.substr(0x2000)) << "it reads other bytes than the file's";
}

// The path may name another file by the time the threads start: a
// descriptor on that file would copy its bytes instead.
TEST(ReopenForReading, NeverOpensAnotherFileThatThePathNamesByNow) {
  ScratchDir dir;
  const std::string path = dir.file("src");  // the file keeps a pointer to it
  write_file(path, pattern_bytes(0x1000, 2));
  OpenedFile file;
  ASSERT_FALSE(open_file(path.c_str(), OpenMode::read_only, file));
  ASSERT_EQ(std::rename(path.c_str(), dir.file("old").c_str()), 0);
  write_file(path, pattern_bytes(0x1000, 3));

  const UniqueFd own = reopen_for_reading(file);

  // None, or one on the file that was opened.
  EXPECT_TRUE(!own.valid() || same_file(own.get(), file)) << "it opened the path's new file";
}

}  // namespace
}  // namespace kelvaro
