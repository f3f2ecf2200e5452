// Runs on real file systems, loop-mounted or tmpfs, that fail on purpose
// and must give back exactly the space the run took: never bytes that the
// run did not write, never space the user had allocated before.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "checks.h"
#include "filesystems.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

// The part of `path` that a failed run's report says may hold part of the
// block, or an empty range when it names none.
struct Reported {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

Reported reported_range(const std::string& out) {
  static const std::regex line("Bytes ([0-9a-f]+) to ([0-9a-f]+) \\(hex, end excluded\\)");
  std::smatch match;
  if (!std::regex_search(out, match, line)) return {};
  return {std::stoull(match[1], nullptr, 16), std::stoull(match[2], nullptr, 16)};
}

// Every byte of `after` outside the reported range is the original's, and
// inside it each is the original's or the block's.
void expect_only_reported_bytes_changed(const std::string& after, const std::string& original,
                                        const std::string& copied, const Reported& reported) {
  ASSERT_EQ(after.size(), original.size()) << "the length was not set back";
  for (std::size_t i = 0; i < after.size(); ++i) {
    const bool inside = i >= reported.begin && i < reported.end;
    if (after[i] == original[i] || (inside && i < copied.size() && after[i] == copied[i])) {
      continue;
    }
    ADD_FAILURE() << "byte " << hex(i) << " changed, outside the reported range "
                  << hex(reported.begin) << "-" << hex(reported.end);
    return;
  }
}

// The ranges of `path` that have space allocated, by its extent list.
std::vector<Reported> allocated_ranges(const std::string& path) {
  std::vector<Reported> ranges;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ranges;
  std::vector<unsigned char> storage(sizeof(fiemap) + 1024 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(storage.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1024;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      ranges.push_back({map->fm_extents[i].fe_logical,
                        map->fm_extents[i].fe_logical + map->fm_extents[i].fe_length});
    }
  }
  ::close(fd);
  return ranges;
}

bool is_allocated(const std::vector<Reported>& ranges, std::uint64_t begin, std::uint64_t end) {
  for (const Reported& range : ranges) {
    if (range.begin <= begin && end <= range.end) return true;
  }
  return false;
}

// strace options that make every way of reading the source fail from its
// `nth` read on: the kernel copies are refused, so that the block goes
// through reads.
std::string source_reads_fail(const std::string& src, int nth) {
  return "-P " + shell_quote(src) +
         " -e inject=copy_file_range:error=ENOSYS -e inject=sendfile:error=ENOSYS"
         " -e inject=pread64:error=EIO:when=" +
         std::to_string(nth) + "+ ";
}

// ---------------------------------------------------------------------------
// Data written into a file that shares its extents with another (cp
// --reflink) stays in copy-on-write space on XFS until it is written back.
// A failed run must not take that range for a hole it filled.

enum class Failure { reservation_runs_out_of_space, source_read_fails };

struct SharedFileCase {
  const char* name;
  Failure failure;
};

void PrintTo(const SharedFileCase& c, std::ostream* os) { *os << c.name; }

class XfsSharedFileTest : public ::testing::TestWithParam<SharedFileCase> {};

TEST_P(XfsSharedFileTest, UnflushedWritesSurviveAFailedRun) {
  const SharedFileCase& c = GetParam();
  if (c.failure == Failure::source_read_fails) KELVARO_REQUIRE_PROGRAM("strace");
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
    expect_failed_run(run, "4000000" + warning_text + "Error: Could not read file " + src +
                               ": Input/output error.\n\n");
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
// Space preallocated past the destination's end (fallocate --keep-size, as
// for a disk image) is the user's: a failed run that grew the file, or
// reserved space past its end, gives back its own space and keeps that.

struct PastEndCase {
  FsKind kind;
  Failure failure;
};

std::string case_name(const PastEndCase& c) {
  return std::string(fs_name(c.kind)) +
         (c.failure == Failure::reservation_runs_out_of_space ? "_ReservationRunsOutOfSpace"
                                                              : "_SourceReadFailsMidCopy");
}

void PrintTo(const PastEndCase& c, std::ostream* os) { *os << case_name(c); }

class PreallocatedPastEndTest : public ::testing::TestWithParam<PastEndCase> {};

TEST_P(PreallocatedPastEndTest, SurvivesAFailedRun) {
  const PastEndCase& c = GetParam();
  if (c.failure == Failure::source_read_fails) KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, c.kind, 400 * MiB);
  const std::string dst = fs.file("vm.img");
  const std::string original = pattern_bytes(MiB, 2);
  write_file(dst, original);
  ASSERT_EQ(run_shell("fallocate -n -o 1M -l 8M " + shell_quote(dst) + " && sync").exit_code, 0);
  const FileState before = file_state(dst);
  ASSERT_GE(before.blocks, 18432u) << "the preallocation did not take";

  const std::string src = real_path(fs.outside().path()) + "/src";
  ToolRun run;
  std::string copied;
  if (c.failure == Failure::reservation_runs_out_of_space) {
    const std::string source = pattern_bytes(64 * MiB, 1);
    write_file(src, source);
    fs.fill_leaving(16 * MiB);
    run = run_tool({src, dst, "0", "4000000", "80000"});
    expect_failed_run(run, "4000000" + warning_text + "Error: Could not reserve space in file " +
                               dst + ": No space left on device.\n\n");
  } else {
    // A 3 MiB block that lands at 512 KiB grows the file; the source fails
    // from its second read on, after part of the block is written.
    const std::string source = pattern_bytes(3 * MiB, 1);
    write_file(src, source);
    copied = expected_copy(original, source, 0, 3 * MiB, 0x80000);
    run = run_shell(strace_command + source_reads_fail(src, 2) + "\"$KELVARO\" " + shell_quote(src) + " " +
                        shell_quote(dst) + " 0 300000 80000",
                    fs.outside().path());
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n', run.out.find("Error")) + 1),
              "300000" + warning_text + "Error: Could not read file " + src +
                  ": Input/output error.\n");
  }
  expect_only_reported_bytes_changed(read_file(dst), original, copied, reported_range(run.out));
  const FileState after = file_state(dst);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.blocks, before.blocks) << "the space preallocated past the end is not all there";
}

std::vector<PastEndCase> past_end_cases() {
  std::vector<PastEndCase> cases;
  for (FsKind kind : {FsKind::ext4, FsKind::xfs, FsKind::btrfs, FsKind::tmpfs}) {
    for (Failure failure : {Failure::reservation_runs_out_of_space, Failure::source_read_fails}) {
      cases.push_back({kind, failure});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PreallocatedPastEndTest,
                         ::testing::ValuesIn(past_end_cases()),
                         [](const auto& param_info) { return case_name(param_info.param); });

// ---------------------------------------------------------------------------
// Preallocated space inside the destination's length reads as zero bytes,
// as holes do; SEEK_HOLE reports it as a hole on ext4 (unwritten extents)
// and on tmpfs (pages not yet written). A failed run keeps it.

// ext4, with the extent list breaking off after its first batch: what the
// list did not prove a hole is left as it was.
TEST(PreallocatedInside, Ext4ExtentsSurviveAnExtentListThatBreaksOff) {
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 64 * MiB);
  const std::string dst = fs.file("dst");
  constexpr std::uint64_t stride = 0x4000;
  constexpr int pieces = 200;
  // Each 16 KiB: 4 KiB of data, a 4 KiB hole, 4 KiB preallocated, a hole;
  // some 400 extents, more than one batch of the extent list.
  std::string original(pieces * stride, '\0');
  const std::string data = pattern_bytes(0x1000, 3);
  {
    write_file(dst, "");
    const int fd = ::open(dst.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(original.size())), 0);
    for (int i = 0; i < pieces; ++i) {
      const auto at = static_cast<off_t>(i * stride);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
      ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, at + 0x2000, 0x1000), 0);
      original.replace(static_cast<std::size_t>(at), data.size(), data);
    }
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  const FileState before = file_state(dst);
  const std::string src = real_path(fs.outside().path()) + "/src";
  write_file(src, pattern_bytes(original.size(), 1));

  const ToolRun run = run_shell(strace_command + "-P " + shell_quote(dst) +
                                    " -e inject=ioctl:error=EIO:when=2 " +
                                    source_reads_fail(src, 1) + "\"$KELVARO\" " + shell_quote(src) + " " + shell_quote(dst) +
                                    " 0 " + hex(original.size()) + " 0",
                                fs.outside().path());
  expect_failed_run(run, hex(original.size()) + "Error: Could not read file " + src +
                             ": Input/output error.\n\n");
  EXPECT_TRUE(read_file(dst) == original);
  const std::vector<Reported> allocated = allocated_ranges(dst);
  for (int i = 0; i < pieces; ++i) {
    const std::uint64_t at = i * stride + 0x2000;
    if (!is_allocated(allocated, at, at + 0x1000)) {
      ADD_FAILURE() << "the space preallocated at " << hex(at) << " was given up";
      break;
    }
  }
  EXPECT_GE(file_state(dst).blocks, before.blocks);
}

// tmpfs, which keeps no extent list.
TEST(PreallocatedInside, TmpfsPagesSurviveAFailedRun) {
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::tmpfs, 64 * MiB);
  const std::string dst = fs.file("dst");
  std::string original = pattern_bytes(MiB, 2);
  write_file(dst, original);
  original.resize(4 * MiB, '\0');
  ASSERT_EQ(run_shell("truncate -s 4M " + shell_quote(dst) + " && fallocate -o 2M -l 1M " +
                      shell_quote(dst))
                .exit_code,
            0);
  const FileState before = file_state(dst);
  const std::string src = real_path(fs.outside().path()) + "/src";
  write_file(src, pattern_bytes(4 * MiB, 1));

  const ToolRun run = run_shell(strace_command + source_reads_fail(src, 1) + "\"$KELVARO\" " + shell_quote(src) +
                                    " " + shell_quote(dst) + " 0 300000 100000",
                                fs.outside().path());
  expect_failed_run(run, "300000Error: Could not read file " + src + ": Input/output error.\n\n");
  EXPECT_TRUE(read_file(dst) == original);
  EXPECT_EQ(file_state(dst).blocks, before.blocks)
      << "preallocated pages were given up, or reserved ones kept";
}

}  // namespace
}  // namespace kelvaro::testing
