// On POSIX systems, a descriptor of its own on an open file
// (reopen_for_reading), as the parallel method's threads read with: the
// same file, read as the first descriptor reads it, or none at all.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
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
