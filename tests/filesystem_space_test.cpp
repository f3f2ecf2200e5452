// Full, read-only and extent-sharing file systems, loop-mounted or tmpfs.
// A reservation that finds too little space changes nothing and keeps
// nothing; without one, the copy runs until the space runs out and puts
// back what it wrote. A run that can share extents takes no space, and a
// failed one leaves a file's unflushed copy-on-write data as it was.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "checks.h"
#include "filesystem_suites.h"
#include "filesystems.h"
#include "methods.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

// ---------------------------------------------------------------------------
// Data written into a file that shares its extents with another (cp
// --reflink) stays in copy-on-write space on XFS until it is written back.
// A failed run must not take that range for a hole it filled.


struct SharedFileCase {
  const char* name;
  Failure failure;
};

void PrintTo(const SharedFileCase& c, std::ostream* os) { *os << c.name; }

class XfsSharedFileTest : public ::testing::TestWithParam<SharedFileCase> {};

TEST_P(XfsSharedFileTest, UnflushedWritesSurviveAFailedRun) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const SharedFileCase& c = GetParam();
  if (c.failure == Failure::source_read_fails) KELVARO_REQUIRE_PROGRAM("strace");
  if (c.failure == Failure::reservation_runs_out_of_space) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  }
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::xfs, 400 * MiB);
  const std::string a = fs.file("A");
  const std::string b = fs.file("B");
  const std::string src = real_path(fs.outside().path()) + "/src";
  write_file(src, pattern_bytes(64 * MiB, 1));
  const std::string setup =
      "head -c 65536 " + shell_quote(src) + " > " + shell_quote(a) + " && truncate -s 1M " +
      shell_quote(a) + " && sync && cp --reflink=always " + shell_quote(a) + " " +
      shell_quote(b) + " && sync && dd if=" + shell_quote(src) + " of=" + shell_quote(b) +
      " bs=4k skip=100 seek=0 count=1 conv=notrunc status=none && dd if=" + shell_quote(src) +
      " of=" + shell_quote(b) + " bs=4k skip=200 seek=17 count=1 conv=notrunc status=none";
  ASSERT_EQ(run_shell(setup).exit_code, 0) << setup;
  // Reading does not write anything back; the two writes stay unflushed.
  const std::string original = read_file(b);
  ASSERT_NE(original.substr(17 * 4096, 4096), std::string(4096, '\0'));

  ToolRun run;
  if (c.failure == Failure::reservation_runs_out_of_space) {
    fs.fill_leaving(8 * MiB);
    run = run_tool({src, b, "0", "4000000", "0"});
    expect_failed_run(run, "4000000" + warning_text + "Error: Could not reserve space in file " +
                               b + ": No space left on device.\n\n");
  } else {
    run = run_shell(strace_command + source_reads_fail(src, 1) + "\"$KELVARO\" " + shell_quote(src) + " " +
                        shell_quote(b) + " 0 4000000 0",
                    fs.outside().path());
    // Where it grew the file before the first read failed (to map it), it
    // says that every byte is as it was; where it wrote nothing, nothing.
    const std::string failure = "4000000" + warning_text + "Error: Could not read file " + src +
                                ": Input/output error.\n";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out == failure + as_it_was_line(b) + "\n" || run.out == failure + "\n")
        << run.out;
  }
  EXPECT_TRUE(read_file(b) == original) << "bytes that the run never wrote changed";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, XfsSharedFileTest,
    ::testing::Values(SharedFileCase{"ReservationRunsOutOfSpace",
                                     Failure::reservation_runs_out_of_space},
                      SharedFileCase{"SourceReadFails", Failure::source_read_fails}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Full file systems: a reservation that fails changes nothing and keeps
// nothing; without a reservation the copy runs until the space runs out.

// The common set-up: a small tmpfs holding "dst" (64 KiB of pattern), the
// rest of its space taken but `free` bytes.
std::string full_tmpfs_destination(const TestFileSystem& fs, std::uint64_t free) {
  const std::string dst = fs.file("dst");
  write_file(dst, pattern_bytes(0x10000, 2));
  fs.fill_leaving(free);
  return dst;
}

TEST(FullFileSystem, TmpfsReservationFailsAndNothingChanges) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::tmpfs, MiB);
  const std::string dst = full_tmpfs_destination(fs, 256 * 1024);
  const std::string source = pattern_bytes(MiB, 1);
  fs.outside().write("src", source);
  const std::string original = read_file(dst);
  const FileState before = file_state(dst);
  const std::uint64_t free_before = free_blocks(fs.path());

  const ToolRun run = run_tool({"src", dst, "0", "80000", "8000"}, fs.outside().path());
  expect_failed_run(run, "80000" + warning_text + "Error: Could not reserve space in file " +
                             dst + ": No space left on device.\n\n");
  EXPECT_TRUE(read_file(dst) == original);
  EXPECT_EQ(file_state(dst).size, before.size);
  EXPECT_EQ(file_state(dst).blocks, before.blocks);
  EXPECT_EQ(free_blocks(fs.path()), free_before);
}

// Where the file system cannot reserve, the copy runs until the space runs
// out; the length comes back and the bytes written below the old end are
// put back. The kernel copy, the buffered path, and the parallel path
// (whose mapping cannot get a page, and which then writes the rest, its
// parts running out of space in any order), with a block large enough for
// it on any number of CPUs.
TEST(FullFileSystem, TmpfsFillsUpMidCopyWithoutReservation) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  struct Case {
    const char* name;
    std::string injections;
    std::uint64_t block_length;
  };
  const std::string buffered_only = " " + refuse_kernel_copies();
  for (const Case& c : {Case{"kernel copy", "", 0x80000}, Case{"buffered", buffered_only, 0x80000},
                        Case{"parallel", "", copy::parallel_threshold_with_few_workers}}) {
    SCOPED_TRACE(c.name);
    const bool large = c.block_length > MiB;
    KELVARO_MOUNT_OR_SKIP(fs, FsKind::tmpfs, large ? 16 * MiB : MiB);
    const std::string dst = full_tmpfs_destination(fs, large ? 4 * MiB : 256 * 1024);
    // The block lies further from where it lands than its length, so the
    // kernel copy and the buffered path copy it front to back.
    const std::uint64_t from = large ? 0x800000 : 0x100000;
    const std::string source = pattern_bytes(to_size(from + c.block_length + MiB), 1);
    fs.outside().write("src", source);
    const std::string original = read_file(dst);
    const FileState before = file_state(dst);

    const ToolRun run = run_shell(strace_command + "-P " + shell_quote(dst) +
                                      " " + inject(Call::fallocate, "error=EOPNOTSUPP") +
                                      c.injections +
                                      " \"$KELVARO\" src " + shell_quote(dst) + " " + hex(from) +
                                      " " + hex(from + c.block_length) + " 8000",
                                  fs.outside().path());
    expect_failed_run(run, hex(c.block_length) + warning_text + "Error: Could not write to file " +
                               dst + ": No space left on device.\n" + as_it_was_line(dst) +
                               "\n");
    EXPECT_TRUE(read_file(dst) == original) << "a byte the run wrote was not put back";
    EXPECT_EQ(file_state(dst).blocks, before.blocks);
  }
}

// ext4 keeps the blocks a failed reservation allocated: past the end of the
// file until the length is set again, and inside holes until punched out.
TEST(FullFileSystem, Ext4ReservationFailsAndEveryBlockIsGivenBack) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  struct Case {
    const char* name;
    std::uint64_t destination_size;  // sparse but for 64 KiB of data at 0
    const char* to;
    bool grows;
  };
  for (const Case& c : {Case{"growing the file", 0x10000, "8000", true},
                        Case{"filling holes inside the file", 80 * MiB, "4000", false}}) {
    SCOPED_TRACE(c.name);
    KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 32 * MiB);
    const std::string dst = fs.file("dst");
    write_file(dst, pattern_bytes(0x10000, 2));
    std::filesystem::resize_file(dst, c.destination_size);
    // A 40 MiB block of data: larger than the file system.
    fs.outside().write("src", pattern_bytes(40 * MiB, 1));
    // Let delayed allocation settle so that the counts compare like with like.
    ASSERT_EQ(run_shell("sync -f " + shell_quote(dst)).exit_code, 0);
    const std::string original = read_file(dst);
    const FileState before = file_state(dst);
    const std::uint64_t free_before = free_blocks(fs.path());

    const ToolRun run = run_tool({"src", dst, "0", "2800000", c.to}, fs.outside().path());
    expect_failed_run(run, std::string("2800000") + (c.grows ? warning_text : "") +
                               "Error: Could not reserve space in file " + dst +
                               ": No space left on device.\n\n");
    EXPECT_TRUE(read_file(dst) == original);
    EXPECT_EQ(file_state(dst).size, before.size);
    EXPECT_EQ(file_state(dst).blocks, before.blocks) << "blocks stayed allocated";
    // The journal may hold a few blocks for a while; a leak is thousands.
    EXPECT_GE(free_blocks(fs.path()) + 16, free_before);
  }
}

TEST(ReadOnlyFileSystem, DestinationIsRefusedAndSourceIsCopiedFrom) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  ScratchDir dir;
  const std::string inner = dir.file("inner");
  const std::string view = dir.file("ro");
  std::filesystem::create_directory(inner);
  std::filesystem::create_directory(view);
  const std::string source = pattern_bytes(0x10000, 1);
  const std::string original = pattern_bytes(0x2000, 2);
  write_file(inner + "/src", source);
  write_file(inner + "/dst", original);
  write_file(dir.file("dst"), original);
  std::string error;
  const auto mount =
      ScopedMount::make("mount --bind " + shell_quote(inner) + " " + shell_quote(view) +
                            " && mount -o remount,bind,ro " + shell_quote(view),
                        view, error);
  ASSERT_TRUE(mount) << error;

  const ToolRun refused = run_tool({"ro/src", "ro/dst", "0", "10", "0"}, dir.path());
  expect_failed_run(refused, "\nError: File ro/dst could not be opened: Read-only file system.\n\n");
  EXPECT_TRUE(read_file(inner + "/dst") == original);

  const ToolRun copied = run_tool({"ro/src", "dst", "0", "1000", "800"}, dir.path());
  EXPECT_EQ(copied.exit_code, 0) << copied.out;
  EXPECT_EQ(copied.out, "1000");
  EXPECT_TRUE(read_file(dir.file("dst")) == expected_copy(original, source, 0, 0x1000, 0x800));
}

// ---------------------------------------------------------------------------
// File systems that share extents (XFS, btrfs): a block whose offsets lie
// alike in their blocks is shared, not copied, and needs no space; the
// unaligned head and tail are copied; holes stay holes either way.

struct SharingCase {
  FsKind kind;
  const char* name;
  std::uint64_t start, length, to;
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << fs_name(c.kind) << "_" << c.name; }

std::vector<SharingCase> sharing_cases() {
  std::vector<SharingCase> cases;
  for (FsKind kind : {FsKind::xfs, FsKind::btrfs}) {
    cases.push_back({kind, "WholeAlignedBlock", 0, 96 * MiB, 0});
    cases.push_back({kind, "UnalignedHeadAndTail", 0x1235, 96 * MiB - 0x3000, 0x5235});
  }
  return cases;
}

class SharingTest : public ::testing::TestWithParam<SharingCase> {};

TEST_P(SharingTest, TakesNoSpaceForTheSharedPart) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const SharingCase& c = GetParam();
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::block_sharing);
  KELVARO_MOUNT_OR_SKIP(fs, c.kind, 400 * MiB);
  const std::string src = fs.file("src");
  const std::string dst = fs.file("dst");
  // Data, a hole of 8 MiB in the middle, data.
  std::string source = pattern_bytes(96 * MiB, 1);
  std::fill(source.begin() + 40 * MiB, source.begin() + 48 * MiB, '\0');
  write_file(src, source);
  {
    const int fd = ::open(src.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 40 * MiB, 8 * MiB), 0);
    ::close(fd);
  }
  write_file(dst, "");
  ASSERT_EQ(run_shell("sync").exit_code, 0);
  // Less room than the block's data would take.
  fs.fill_leaving(32 * MiB);
  // btrfs counts the filler as taken only once it is committed.
  ASSERT_EQ(run_shell("sync").exit_code, 0);
  const std::uint64_t free_before = fs.available();
  ASSERT_LT(free_before, 64 * MiB);

  const ToolRun run =
      run_tool({src, dst, hex(c.start), hex(c.start + c.length), hex(c.to)}, fs.outside().path());

  EXPECT_EQ(run.out, hex(c.length) + warning_text);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(read_file(dst) == expected_copy("", source, c.start, c.length, c.to))
      << "the destination differs from a copy through a buffer";
  ASSERT_EQ(run_shell("sync").exit_code, 0);
  EXPECT_GE(fs.available() + 2 * MiB, free_before) << "the block took space";
  // The source's hole, where it landed.
  const int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t data = ::lseek(fd, static_cast<off_t>(c.to + 44 * MiB - c.start), SEEK_DATA);
  ::close(fd);
  EXPECT_GT(data, static_cast<off_t>(c.to + 44 * MiB - c.start)) << "the hole was filled";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SharingTest, ::testing::ValuesIn(sharing_cases()),
                         [](const auto& param_info) {
                           return std::string(fs_name(param_info.param.kind)) + "_" +
                                  param_info.param.name;
                         });

}  // namespace
}  // namespace kelvaro::testing
