// A run that fails or is stopped after its first write leaves the
// destination as it was: every byte, its length and its space. The tool
// keeps what the landing held before it writes (sharing its blocks on
// btrfs and XFS; elsewhere, up to a bound, in memory as the copy writes
// each piece, or copied aside into files where memory is short) and puts
// it back. Each case runs on a real file system or loop device, fails at a
// chosen write or read (injected with strace), or is stopped by a signal
// at a random moment, and compares the destination with a copy taken
// before the run. Past the bound, where nothing is kept, the report names
// what may have changed, as before.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "checks.h"
#include "failing_fuse.h"
#include "filesystems.h"
#include "methods.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

constexpr const char* needs_the_linux_build =
    "it fails the Linux build's calls with strace and the preload library";

// The landing's data the tool keeps in memory even where blocks can be
// shared, that it keeps in memory or in temporary files, and past which it
// keeps nothing where they cannot: the sizes below lie inside each
// (doc/failures.md).
constexpr std::uint64_t in_memory_size = 0x1e0003;        // under 2 MiB
constexpr std::uint64_t aside_size = 24 * MiB + 0x1003;   // in memory, or in files in parts
// Past 64 MiB of data, the landing's holes left out.
constexpr std::uint64_t past_bound_size = 68 * MiB + 0x123;

// Every read, write and kernel copy moves at most this much: more calls
// than pieces, so that a failure can come part way through a piece.
constexpr std::uint64_t transfer_limit = 256 * 1024;

enum class Where { ext4, xfs, btrfs, tmpfs, device };
// `in_files`: the aside size where memory is short, so that it is copied
// aside into files.
enum class Size { in_memory, aside, in_files, past_bound };
enum class Layout {
  two_files,    // the block lands inside a file of its own
  growing,      // ... and reaches past its end
  same_file_up,    // moved up within one file, overlapping: back to front
  same_file_down,  // moved down, overlapping: front to back
  // The block lands over a hole every 8 KiB: more holes than the tool
  // tracks, past which it keeps the rest of the landing as one run.
  fragmented,
};
enum class Method { buffered, kernel };
// Where the copy fails: a write part way through the first piece, in the
// middle of the block, or the very last write; or a read of the source in
// the middle.
enum class Point { first, middle, last, source_read };

const char* name_of(Where where) {
  switch (where) {
    case Where::ext4: return "Ext4";
    case Where::xfs: return "Xfs";
    case Where::btrfs: return "Btrfs";
    case Where::tmpfs: return "Tmpfs";
    case Where::device: return "LoopDevice";
  }
  return "?";
}

std::uint64_t length_of(Size size) {
  switch (size) {
    case Size::in_memory: return in_memory_size;
    case Size::aside:
    case Size::in_files: return aside_size;
    case Size::past_bound: return past_bound_size;
  }
  return 0;
}

void PrintTo(Where where, std::ostream* os) { *os << name_of(where); }

// The warning that follows a range that may hold the block's own source.
const std::string source_warning =
    "Warning: Those bytes may include the block's own source, so running the same command "
    "again will not redo the move.\n";

bool shares_blocks(Where where) { return where == Where::xfs || where == Where::btrfs; }

// Whether the tool keeps the old bytes of `size` on `where`.
bool kept(Where where, Size size) {
  if (size != Size::past_bound) return true;
  return shares_blocks(where) && tool_has(Interface::block_sharing);
}

struct KeepCase {
  Where where;
  Size size;
  Layout layout;
  Method method;
  Point point;
};

std::string case_name(const KeepCase& c) {
  std::string name = name_of(c.where);
  switch (c.size) {
    case Size::in_memory: name += "InMemory"; break;
    case Size::aside: name += "Aside"; break;
    case Size::in_files: name += "InFiles"; break;
    case Size::past_bound: name += "PastBound"; break;
  }
  switch (c.layout) {
    case Layout::two_files: break;
    case Layout::growing: name += "Growing"; break;
    case Layout::same_file_up: name += "SameFileUp"; break;
    case Layout::same_file_down: name += "SameFileDown"; break;
    case Layout::fragmented: name += "Fragmented"; break;
  }
  if (c.method == Method::kernel) name += "KernelCopy";
  switch (c.point) {
    case Point::first: name += "FailsInFirstPiece"; break;
    case Point::middle: name += "FailsInTheMiddle"; break;
    case Point::last: name += "FailsAtTheLastWrite"; break;
    case Point::source_read: name += "SourceReadFails"; break;
  }
  return name;
}

void PrintTo(const KeepCase& c, std::ostream* os) { *os << case_name(c); }

std::vector<KeepCase> keep_cases() {
  std::vector<KeepCase> cases;
  const Where everywhere[] = {Where::ext4, Where::xfs, Where::btrfs, Where::tmpfs, Where::device};
  for (const Where where : everywhere) {
    for (const Size size : {Size::in_memory, Size::aside, Size::past_bound}) {
      for (const Point point : {Point::first, Point::middle, Point::last}) {
        cases.push_back({where, size, Layout::two_files, Method::buffered, point});
      }
    }
    // Where blocks are shared, how much memory there is does not matter.
    for (const Size size : {Size::aside, Size::in_files, Size::past_bound}) {
      if (size == Size::in_files && shares_blocks(where)) continue;
      for (const Layout layout : {Layout::same_file_up, Layout::same_file_down}) {
        cases.push_back({where, size, layout, Method::buffered, Point::middle});
      }
    }
    if (!shares_blocks(where)) {
      cases.push_back({where, Size::in_files, Layout::two_files, Method::buffered, Point::middle});
    }
    if (where != Where::device) {
      // A device's size is fixed; a kernel copy never writes into one.
      cases.push_back({where, Size::aside, Layout::growing, Method::buffered, Point::middle});
      cases.push_back({where, Size::aside, Layout::two_files, Method::kernel, Point::middle});
      cases.push_back({where, Size::aside, Layout::two_files, Method::buffered, Point::source_read});
    }
    if (where == Where::ext4 || where == Where::tmpfs) {
      cases.push_back({where, Size::aside, Layout::fragmented, Method::buffered, Point::middle});
    }
  }
  return cases;
}

FsKind fs_kind(Where where) {
  switch (where) {
    case Where::xfs: return FsKind::xfs;
    case Where::btrfs: return FsKind::btrfs;
    case Where::tmpfs: return FsKind::tmpfs;
    case Where::ext4:
    case Where::device: break;
  }
  return FsKind::ext4;
}

// Makes `range` of `path` a hole, or space preallocated there, which
// read as zeros.
void make_hole(const std::string& path, std::uint64_t begin, std::uint64_t length,
               bool preallocated) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(begin), static_cast<off_t>(length)),
            0);
  if (preallocated) {
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(begin),
                          static_cast<off_t>(length)),
              0);
  }
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// The allocation of `path` once everything written to it is on its file
// system (ext4 counts space for data not yet written out apart), and, on
// an image, once it is mounted again: XFS counts copy-on-write space it
// reserved beyond a write into shared blocks, and keeps it for a while,
// in memory only (doc/failures.md).
FileState settled_state(const std::string& path, TestFileSystem* fs = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (fs != nullptr) fs->remount();
  return file_state(path);
}

std::uint64_t align_down(std::uint64_t value) { return value / 4096 * 4096; }

// The bytes of the file's extents, as FIEMAP lists them: on XFS, the space
// that holds the file's data, without the copy-on-write blocks it stages
// beside a write over a shared block (up to the file's copy-on-write extent
// size, 128 KiB by default, for each), which st_blocks counts and which now
// and then, on a loaded machine, outlive even the remount (doc/failures.md).
std::uint64_t extent_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return 0;
  std::uint64_t bytes = 0;
  std::vector<unsigned char> storage(sizeof(fiemap) + 1024 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(storage.data());
  for (std::uint64_t from = 0;;) {
    std::fill(storage.begin(), storage.end(), 0);
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1024;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      ADD_FAILURE() << "FIEMAP of " << path << ": " << std::strerror(errno);
      break;
    }
    if (map->fm_mapped_extents == 0) break;
    const fiemap_extent& last = map->fm_extents[map->fm_mapped_extents - 1];
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) bytes += map->fm_extents[i].fe_length;
    if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0) break;
    from = last.fe_logical + last.fe_length;
  }
  ::close(fd);
  return bytes;
}

// The files of a case: where they lie, the operands, and what the
// destination held before.
struct KeepFiles {
  std::unique_ptr<TestFileSystem> fs;
  std::unique_ptr<LoopDevice> device;
  ScratchDir scratch;
  std::string dir;  // where the run starts and strace writes its trace
  std::string src;
  std::string dst;
  std::uint64_t start = 0, length = 0, to = 0;
  std::string source;
  std::string original;
  std::string copied;  // the destination once the whole block is copied
  FileState before;
  std::uint64_t extents_before = 0;  // on XFS (extent_bytes)
  bool fragmented = false;  // the landing holds a hole every 8 KiB
};

// The space the destination holds after its old bytes were put back
// (`after`, settled), against what it held before the run: the same, but
// where the system cannot punch holes (a hole the run wrote keeps the zeros
// written there), and on tmpfs, where counting pages cannot prove a step of
// the reservation (1 MiB) that held preallocated pages before: the two
// steps around the preallocated range may stay allocated. On XFS its
// extents are compared, which leave out the blocks XFS stages.
void expect_space_as_before(Where where, const FileState& after, const KeepFiles& s) {
  if (!tool_has(Interface::hole_punching)) {
    EXPECT_GE(after.blocks, s.before.blocks);
  } else if (where == Where::tmpfs) {
    EXPECT_GE(after.blocks, s.before.blocks);
    EXPECT_LE(after.blocks, s.before.blocks + 2 * MiB / 512);
  } else if (where == Where::xfs) {
    EXPECT_EQ(extent_bytes(s.dst), s.extents_before) << "the space is not as it was";
    EXPECT_GE(after.blocks, s.before.blocks);
  } else {
    EXPECT_EQ(after.blocks, s.before.blocks) << "the space is not as it was";
  }
}

// Writes the destination of a case on a file system, `size` bytes: data,
// and in the landing a hole and preallocated space, and more extents than
// an ext4 inode holds itself.
void make_destination(const KeepFiles& s, const std::string& path, std::uint64_t size) {
  write_file(path, pattern_bytes(to_size(size), 2));
  make_hole(path, align_down(s.to + s.length / 4), 2 * MiB, false);
  make_hole(path, align_down(s.to + s.length / 3), 512 * 1024, true);
  for (std::uint64_t k = 1; k <= 4; ++k) {
    make_hole(path, align_down(size / 8 * k + 0x10000), 0x4000, false);
  }
  if (s.fragmented) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::uint64_t at = align_down(s.to) + 0x2000; at + 0x1000 <= s.to + s.length;
         at += 0x2000) {
      ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            static_cast<off_t>(at), 0x1000),
                0);
    }
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
}

// Sets `s` up for `c`: check that its file system is mounted or its device
// attached.
void set_up(const KeepCase& c, KeepFiles& s) {
  s.fragmented = c.layout == Layout::fragmented;
  // 5,000 holes: more than the tool tracks, while half of it is data.
  s.length = s.fragmented ? 40 * MiB + 0x1003 : length_of(c.size);
  const bool same_file = c.layout == Layout::same_file_up || c.layout == Layout::same_file_down;
  const std::uint64_t shift = s.length / 3;
  switch (c.layout) {
    case Layout::two_files:
    case Layout::growing:
    case Layout::fragmented:
      // Offsets that lie differently in their blocks: nothing is shared.
      s.start = 0x1235;
      s.to = 0x3579;
      break;
    case Layout::same_file_up:
      s.start = 0x1235;
      s.to = 0x1235 + shift;
      break;
    case Layout::same_file_down:
      s.start = 0x1235 + shift;
      s.to = 0x1235;
      break;
  }
  std::uint64_t destination_size = same_file ? s.start + s.length + shift + 0x10000
                                   : c.layout == Layout::growing ? s.to + s.length / 2
                                                                 : s.to + s.length + 0x10000;
  // A device holds whole sectors.
  if (c.where == Where::device) destination_size = (destination_size + 4095) / 4096 * 4096;
  if (c.where == Where::device) {
    s.device = std::make_unique<LoopDevice>(destination_size);
    if (!s.device->attached()) return;
    s.dir = real_path(s.scratch.path());
    s.dst = s.device->path();
    s.src = same_file ? s.dst : s.dir + "/src";
  } else {
    const std::uint64_t image = c.where == Where::tmpfs ? 512 * MiB : 640 * MiB;
    s.fs = std::make_unique<TestFileSystem>(fs_kind(c.where), image);
    if (!s.fs->mounted()) return;
    s.dir = s.fs->path();
    s.dst = s.fs->file("dst");
    s.src = same_file ? s.dst : s.fs->file("src");
  }
  if (!same_file) {
    s.source = pattern_bytes(to_size(s.start + s.length), 1);
    write_file(s.src, s.source);
  }
  if (c.where != Where::device) {
    make_destination(s, s.dst, destination_size);
    if (!same_file) {
      // And the source a hole, which lands over data: punched there.
      make_hole(s.src, align_down(s.start + s.length / 2), MiB, false);
      s.source = read_file(s.src);
    }
  }
  s.original = read_file(s.dst);
  if (same_file) s.source = s.original;
  s.copied = expected_copy(s.original, s.source, s.start, s.length, s.to);
  ::sync();
  s.before = settled_state(s.dst, c.where == Where::xfs ? s.fs.get() : nullptr);
  if (c.where == Where::xfs) s.extents_before = extent_bytes(s.dst);
  // Its pages in memory again, as a file just read is: over preallocated
  // space, they make SEEK_DATA find data.
  read_file(s.dst);
}

// The preload library's setting for a machine whose memory is short: it
// says 64 MiB are available, an eighth of which holds less than the aside
// size, which is then copied aside into files.
const std::string memory_short = "KELVARO_SHIM_MEMORY_AVAILABLE=65536";

// A sanitizer build's leak check cannot run under ptrace: off, for strace
// and the tool the preload library's command starts under it.
const std::string no_leak_check_under_ptrace =
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; export ASAN_OPTIONS; ";

// The command that runs the tool on the case's block under strace, which
// sees only the calls on `traced` and writes its trace into the scratch
// directory: the transfers cut short, and the kernel copies refused where
// the case wants the buffered method. `options` go to strace.
std::string traced_command(const KeepCase& c, const KeepFiles& s, const std::string& traced,
                           const std::string& options) {
  std::string settings = "KELVARO_SHIM_MAX_TRANSFER=" + std::to_string(transfer_limit);
  if (c.method == Method::buffered) settings += " KELVARO_SHIM_NO_KERNEL_COPY=1";
  if (c.size == Size::in_files) settings += " " + memory_short;
  // Which way a piece takes, mapped or written, follows the times of the
  // pieces before it; with no mapping every piece is written, in the same
  // calls in each run.
  settings += " KELVARO_SHIM_NO_MAPPING=1";
  // One CPU: no parts copied at once, so that the calls come in order.
  return no_leak_check_under_ptrace + "strace -f -qq -o " +
         shell_quote(s.scratch.file("trace")) + " -P " + shell_quote(traced) + " " + options +
         " " + on_one_cpu() + " " + shim_command(settings) + " " + shell_quote(s.src) + " " +
         shell_quote(s.dst) + " " + hex(s.start) + " " + hex(s.start + s.length) + " " +
         hex(s.to);
}

// The file whose calls a case fails: the source's reads, or the
// destination's writes.
std::string failing_file(const KeepCase& c, const KeepFiles& s) {
  return c.point == Point::source_read ? s.src : s.dst;
}

// How many times the copy makes `call` on the failing file: counted in a
// run of the same command that does not fail, into a file of its own on
// the same file system, made as the destination was (with its holes, which
// a system that cannot punch them fills with written zeros; a device's
// bytes in a file).
std::size_t count_calls(const KeepCase& c, KeepFiles& s, Call call) {
  const std::string real_dst = s.dst;
  const std::string real_src = s.src;
  const std::string dry = s.fs ? s.fs->file("dry") : real_path(s.scratch.path()) + "/dry";
  const bool same_file = s.src == s.dst;
  if (s.fs) {
    make_destination(s, dry, s.original.size());
  } else {
    write_file(dry, s.original);
  }
  read_file(dry);
  s.dst = dry;
  if (same_file) s.src = dry;
  const ToolRun run =
      run_shell(traced_command(c, s, failing_file(c, s), trace_only(call)), s.scratch.path());
  s.dst = real_dst;
  s.src = real_src;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string trace = s.scratch.read("trace");
  const std::string name = std::string(syscall_name(call)) + "(";
  std::size_t count = 0;
  for (std::size_t at = trace.find(name); at != std::string::npos; at = trace.find(name, at + 1)) {
    ++count;
  }
  std::filesystem::remove(dry);
  return count;
}

class KeepTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepTest, FailedRunLeavesTheDestinationAsItWas) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("taskset");
  const KeepCase& c = GetParam();
  if (c.method == Method::kernel) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::in_kernel_copy);
  }
  if (c.where == Where::device) {
    KELVARO_REQUIRE_ROOT();
    KELVARO_REQUIRE_PROGRAM("losetup");
    // Without a device topology the copy goes through a temporary file and
    // then on threads, which taskset does not hold to one CPU where the
    // layer does not read the affinity mask; strace counts each thread's
    // calls apart, so the failing call cannot be chosen.
    if (!tool_has(Interface::device_topology) && !tool_has(Interface::cpu_affinity)) {
      GTEST_SKIP() << "the copy into a device runs on threads that taskset does not hold to "
                      "one CPU here (" << missing_interface(Interface::cpu_affinity) << ")";
    }
  } else if (const std::string why = why_no_file_system(fs_kind(c.where)); !why.empty()) {
    GTEST_SKIP() << why;
  }
  KeepFiles s;
  set_up(c, s);
  if (s.fs) {
    ASSERT_TRUE(s.fs->mounted()) << s.fs->error();
  }
  if (s.device) {
    ASSERT_TRUE(s.device->attached()) << s.device->error();
  }

  const Call call = c.point == Point::source_read ? Call::pread
                    : c.method == Method::kernel   ? Call::copy_file_range
                                                   : Call::pwrite;
  const std::size_t calls = count_calls(c, s, call);
  ASSERT_GE(calls, 4u) << "the copy makes too few calls to fail part way";
  const std::size_t nth = c.point == Point::first ? 2 : c.point == Point::last ? calls : calls / 2;
  const ToolRun run = run_shell(
      traced_command(c, s, failing_file(c, s),
                     inject(call, "error=EIO:when=" + std::to_string(nth))),
      s.dir);

  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(s.scratch.read("trace").find("(INJECTED)"), std::string::npos)
      << "strace injected nothing; the case tests nothing";
  const std::string after = read_file(s.dst);
  const FileState state = settled_state(s.dst, c.where == Where::xfs ? s.fs.get() : nullptr);
  EXPECT_EQ(state.size, s.before.size) << "the length was not set back";
  if (kept(c.where, c.size)) {
    EXPECT_NE(run.out.find(as_it_was_line(s.dst)), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("may now hold part of the block"), std::string::npos) << run.out;
    EXPECT_TRUE(after == s.original) << "a byte the run changed was not put back";
    if (s.fragmented) {
      // Past the holes it tracks, a hole the run filled keeps its space,
      // and past the runs it tracks, the zeros put back into holes take
      // space (doc/failures.md); at most the landing's holes.
      EXPECT_GE(state.blocks, s.before.blocks);
      EXPECT_LE(state.blocks, s.before.blocks + s.length / 2 / 512);
    } else {
      expect_space_as_before(c.where, state, s);
    }
  } else {
    // Nothing kept: what may have changed is named, and every byte
    // outside it is as it was.
    const ReportedRange reported = reported_range(run.out);
    EXPECT_LT(reported.begin, reported.end) << run.out;
    expect_only_reported_bytes_changed(after, s.original, s.copied, reported);
    // Where the tool cannot tell two files apart, they may be one.
    const bool maybe_one_file = s.src == s.dst || !tool_has(Interface::file_system_types);
    const bool own_source =
        maybe_one_file && reported.begin < s.start + s.length && s.start < reported.end;
    EXPECT_EQ(run.out.find(source_warning) != std::string::npos, own_source)
        << run.out;
    // Without punching holes, the source's holes landing on data and the
    // destination's holes the run filled keep the zeros written there.
    if (tool_has(Interface::hole_punching)) {
      EXPECT_LE(state.blocks, s.before.blocks + 64) << "space the run took was kept";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeepTest, ::testing::ValuesIn(keep_cases()),
                         [](const auto& param_info) { return case_name(param_info.param); });


// ---------------------------------------------------------------------------
// Putting back fails too: every write to the destination fails from the
// third on, so that the copy fails after two writes and every write of
// the putting back fails. The report says so and names the bytes the
// copy wrote; every other byte is as it was.

class PutBackFailsTest : public ::testing::TestWithParam<Size> {};

TEST_P(PutBackFailsTest, ReportNamesWhatWasNotPutBack) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("taskset");
  const Size size = GetParam();
  KeepFiles s;
  s.dir = real_path(s.scratch.path());
  s.src = s.dir + "/src";
  s.dst = s.dir + "/dst";
  s.length = length_of(size);
  s.start = 0x1235;
  s.to = 0x3579;
  s.source = pattern_bytes(to_size(s.start + s.length), 1);
  s.original = pattern_bytes(to_size(s.to + s.length + 0x10000), 2);
  write_file(s.src, s.source);
  write_file(s.dst, s.original);
  s.copied = expected_copy(s.original, s.source, s.start, s.length, s.to);
  const KeepCase buffered{Where::ext4, size, Layout::two_files, Method::buffered, Point::middle};

  const ToolRun run =
      run_shell(traced_command(buffered, s, s.dst, inject(Call::pwrite, "error=EIO:when=3+")),
                s.dir);

  // The two writes that went in: at the landing's start, or where the two
  // files may be one and the block moves up, at its last piece's (the
  // buffered method's pieces are written front to back in turn).
  const std::uint64_t written = 2 * transfer_limit;
  const bool maybe_one_file = !tool_has(Interface::file_system_types);
  const ReportedRange reported = reported_range(run.out);
  EXPECT_EQ(reported.end - reported.begin, written) << run.out;
  if (!maybe_one_file) {
    EXPECT_EQ(reported.begin, s.to) << run.out;
  }
  EXPECT_TRUE(reported.begin >= s.to && reported.end <= s.to + s.length) << run.out;
  expect_failed_run(run, hex(s.length) + "Error: Could not write to file " + s.dst +
                             ": Input/output error.\nError: Could not put back the original "
                             "bytes of file " +
                             s.dst + ": Input/output error.\n" +
                             note_line(s.dst, reported.begin, reported.end) +
                             (maybe_one_file ? source_warning : "") + "\n");
  std::string expected = s.original;
  expected.replace(to_size(reported.begin), to_size(written),
                   s.copied.substr(to_size(reported.begin), to_size(written)));
  EXPECT_TRUE(read_file(s.dst) == expected)
      << "the named range does not hold the bytes the copy wrote, or a byte outside it changed";
}

INSTANTIATE_TEST_SUITE_P(Stores, PutBackFailsTest, ::testing::Values(Size::in_memory, Size::aside),
                         [](const auto& param_info) {
                           return std::string(param_info.param == Size::in_memory ? "InMemory"
                                                                                  : "Aside");
                         });

// ---------------------------------------------------------------------------
// Kept as the copy writes, a piece whose old bytes cannot be read is
// written all the same; when the run then fails, that piece alone is named,
// and every other byte is put back. One CPU and no kernel copy, so that the
// pieces go in order: the preload library fails every read over the
// destination's offset 0x1000 (the first piece's, below the source's
// block, which the copy never reads), and cuts the source short after its
// second read.

TEST(KeptAsWritten, APieceWhoseOldBytesCannotBeReadIsNamedAlone) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::available_memory);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("taskset");
  const ScratchDir dir;
  const std::uint64_t start = 0x2fff;
  const std::uint64_t to = 0x801;
  const std::uint64_t length = 12 * MiB;
  const std::string source = pattern_bytes(to_size(start + length), 1);
  const std::string original = pattern_bytes(16 * MiB, 2);
  write_file(dir.file("src"), source);
  write_file(dir.file("dst"), original);

  const ToolRun run = run_shell(
      "exec taskset -c 0 " +
          shim_command("KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_READ_FAILS_AT=4096 "
                       "KELVARO_SHIM_SHRINK_PATH=src KELVARO_SHIM_SHRINK_TO=8388608 "
                       "KELVARO_SHIM_SHRINK_AFTER_READS=2") +
          " src dst " + hex(start) + " " + hex(start + length) + " " + hex(to),
      dir.path());

  const ReportedRange reported = reported_range(run.out);
  expect_failed_run(run, hex(length) +
                             "Error: Could not read file src: it ended before the end of the "
                             "block.\nError: Could not keep the original bytes of file dst: "
                             "Input/output error.\n" +
                             note_line("dst", reported.begin, reported.end) + "\n");
  // The first piece, no more: the source was cut short after two.
  EXPECT_EQ(reported.begin, to) << run.out;
  EXPECT_GT(reported.end, 0x1000u) << run.out;
  EXPECT_LE(reported.end, to + 2 * MiB) << run.out;
  const std::string after = read_file(dir.file("dst"));
  const std::string copied = expected_copy(original, source, start, length, to);
  ASSERT_EQ(after.size(), original.size());
  EXPECT_TRUE(after.compare(0, to_size(to), original, 0, to_size(to)) == 0);
  EXPECT_TRUE(after.compare(to_size(to), to_size(reported.end - to), copied, to_size(to),
                            to_size(reported.end - to)) == 0)
      << "the piece that could not be kept was not written";
  EXPECT_TRUE(after.compare(to_size(reported.end), std::string::npos, original,
                            to_size(reported.end)) == 0)
      << "a piece that was kept was not put back";
}

// ---------------------------------------------------------------------------
// SIGINT and SIGTERM at random moments of a slow copy (every transfer
// waits a little), seeded: the seed is printed on failure, and
// KELVARO_TEST_SEED repeats it. A run stopped by the signal leaves the
// destination as it was; one that ended first copied the block.

struct SignalCase {
  Where where;
  bool parallel;  // all CPUs: parts at once (worker processes); else one
};

std::string signal_case_name(const SignalCase& c) {
  return std::string(name_of(c.where)) + (c.parallel ? "Parallel" : "OneCpu");
}

void PrintTo(const SignalCase& c, std::ostream* os) { *os << signal_case_name(c); }

class RandomSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(RandomSignalTest, StoppedRunLeavesTheDestinationAsItWas) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("taskset");
  const SignalCase& c = GetParam();
  if (c.where == Where::device) {
    KELVARO_REQUIRE_ROOT();
    KELVARO_REQUIRE_PROGRAM("losetup");
  } else if (const std::string why = why_no_file_system(fs_kind(c.where)); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // With few CPUs only a larger block goes through the parallel method,
  // and one that large would be past what is copied aside, where nothing
  // is kept.
  if (const unsigned cpus = cpus_the_tool_counts();
      c.parallel && cpus <= copy::parallel_few_workers) {
    GTEST_SKIP() << "the tool counts " << cpus << (cpus == 1 ? " CPU" : " CPUs")
                 << ", where it copies this block without the parallel method, which pays from "
                 << copy::parallel_threshold_with_few_workers / MiB << " MiB there";
  }
  const char* given = std::getenv("KELVARO_TEST_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KELVARO_TEST_SEED repeats it)");
  std::mt19937 random(seed);
  const KeepCase layout{c.where, Size::aside, Layout::two_files, Method::buffered, Point::middle};
  // A new file system for each round, made and set up before the clock
  // starts.
  for (int round = 0; round < 4; ++round) {
    const int signal = round % 2 == 0 ? SIGINT : SIGTERM;
    KeepFiles s;
    set_up(layout, s);
    if (s.fs) {
      ASSERT_TRUE(s.fs->mounted()) << s.fs->error();
    }
    if (s.device) {
      ASSERT_TRUE(s.device->attached()) << s.device->error();
    }
    const auto command_into = [&](const std::string& destination) {
      return "exec " + (c.parallel ? std::string() : on_one_cpu() + " ") +
             shim_command("KELVARO_SHIM_DELAY_MS=5 KELVARO_SHIM_MAX_TRANSFER=" +
                          std::to_string(transfer_limit)) +
             " " + shell_quote(s.src) + " " + shell_quote(destination) + " " + hex(s.start) +
             " " + hex(s.start + s.length) + " " + hex(s.to);
    };
    // How long the whole run takes, into a copy of the destination beside
    // it: the signal comes at any moment of that, or just after.
    const std::string dry = s.fs ? s.fs->file("dry") : s.scratch.file("dry");
    write_file(dry, s.original);
    const auto dry_start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_shell(command_into(dry), s.dir, 120 * tool_slowdown).exit_code, 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - dry_start)
                          .count();
    std::filesystem::remove(dry);
    const auto wait_ms =
        std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(took + took / 5))(random);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                 " after " + std::to_string(wait_ms) + " of " + std::to_string(took) + " ms");
    RunSettings settings;
    settings.timeout_seconds = 120 * tool_slowdown;
    settings.signal = signal;
    const auto started = std::chrono::steady_clock::now();
    settings.signal_when = [started, wait_ms] {
      return std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(wait_ms);
    };
    const std::string command = command_into(s.dst);
    const ToolRun run = run_shell(command, s.dir, settings);

    EXPECT_FALSE(run.timed_out);
    const std::string after = read_file(s.dst);
    const FileState state = settled_state(s.dst, c.where == Where::xfs ? s.fs.get() : nullptr);
    if (run.signal == 0) {
      // Done before the signal came.
      EXPECT_EQ(run.exit_code, 0) << run.out;
      EXPECT_TRUE(after == s.copied) << "the block was not copied";
      continue;
    }
    EXPECT_EQ(run.signal, signal) << run.out;
    // A signal that comes before the tool has caught signals ends it as
    // any process, before it opens a file.
    if (!run.out.empty()) {
      EXPECT_NE(run.out.find(std::string(" was interrupted by ") +
                           (signal == SIGINT ? "SIGINT" : "SIGTERM")),
                std::string::npos)
          << run.out;
    }
    EXPECT_EQ(run.out.find("may now hold part of the block"), std::string::npos) << run.out;
    EXPECT_TRUE(after == s.original) << "a byte the run changed was not put back";
    EXPECT_EQ(state.size, s.before.size);
    expect_space_as_before(c.where, state, s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RandomSignalTest,
    ::testing::Values(SignalCase{Where::ext4, false}, SignalCase{Where::ext4, true},
                      SignalCase{Where::xfs, false}, SignalCase{Where::btrfs, true},
                      SignalCase{Where::tmpfs, true}, SignalCase{Where::device, false}),
    [](const auto& param_info) { return signal_case_name(param_info.param); });

// ---------------------------------------------------------------------------
// Another writer changes bytes beside the landing, in the block that holds
// its first byte, while the copy is under way; then the run is stopped.
// Putting back restores the landing and leaves those bytes as they were
// written: blocks are shared back whole only where the rest of them is as
// it was kept. (Bytes copied aside go back only where the run wrote.)

class OtherWriterTest : public ::testing::TestWithParam<Where> {};

TEST_P(OtherWriterTest, ItsBytesBesideTheLandingStay) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("taskset");
  const Where where = GetParam();
  if (const std::string why = why_no_file_system(fs_kind(where)); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const KeepCase layout{where, Size::aside, Layout::two_files, Method::buffered, Point::middle};
  KeepFiles s;
  set_up(layout, s);
  ASSERT_TRUE(s.fs && s.fs->mounted()) << (s.fs ? s.fs->error() : "");
  const std::string others(0x100, 'O');
  const std::uint64_t at = s.to / 4096 * 4096;  // before the landing, in its first block
  ASSERT_LT(at + others.size(), s.to);
  const std::string mark = s.dir + "/under-way";
  RunSettings settings;
  settings.timeout_seconds = 120 * tool_slowdown;
  settings.signal = SIGTERM;
  const std::string dst = s.dst;
  settings.signal_when = [&mark, &dst, &others, at] {
    struct stat st {};
    if (::stat(mark.c_str(), &st) != 0) return false;
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const ssize_t written = ::pwrite(fd, others.data(), others.size(), static_cast<off_t>(at));
    ::close(fd);
    return written == static_cast<ssize_t>(others.size());
  };
  const ToolRun run = run_shell(
      "exec " + on_one_cpu() + " " +
          shim_command("KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_DELAY_MS=20 "
                       "KELVARO_SHIM_MAX_TRANSFER=" + std::to_string(transfer_limit) +
                       " KELVARO_SHIM_UNDER_WAY=" + shell_quote(mark)) +
          " " + shell_quote(s.src) + " " + shell_quote(s.dst) + " " + hex(s.start) + " " +
          hex(s.start + s.length) + " " + hex(s.to),
      s.dir, settings);

  ASSERT_TRUE(run.signalled) << "the copy ended before the other writer wrote: " << run.out;
  EXPECT_EQ(run.signal, SIGTERM) << run.out;
  std::string expected = s.original;
  expected.replace(to_size(at), others.size(), others);
  EXPECT_TRUE(read_file(s.dst) == expected)
      << "the other writer's bytes, or a byte of the landing, are not as they should be";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OtherWriterTest,
                         ::testing::Values(Where::xfs, Where::btrfs),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

// ---------------------------------------------------------------------------
// A full disk, on every build: where the system reserves the block's space
// first, the run fails before it writes; elsewhere (the POSIX and Windows
// builds) the write fails part way, past the old end, and what the run
// wrote below it is put back.

TEST(FullDisk, WriteThatRunsOutOfSpaceIsPutBack) {
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::tmpfs, 8 * MiB);
  const std::string source = pattern_bytes(3 * MiB, 1);
  const std::string original = pattern_bytes(4 * MiB, 2);
  write_file(fs.file("src"), source);
  write_file(fs.file("dst"), original);
  // What is left, about 1 MiB, does not hold the 1.5 MiB the block adds.
  ASSERT_LT(fs.available(), 3 * MiB / 2);
  const std::uint64_t to = 5 * MiB / 2;

  const ToolRun run = run_tool({"src", "dst", "0", hex(3 * MiB), hex(to)}, fs.path());

  const std::string printed = hex(3 * MiB) + warning_text;
  if (tool_has(Interface::reservations)) {
    expect_failed_run(run, printed + "Error: Could not reserve space in file dst: No space left "
                                     "on device.\n\n");
  } else {
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n', printed.size()) + 1),
              printed + "Error: Could not write to file dst: No space left on device.\n");
    EXPECT_NE(run.out.find(as_it_was_line("dst")), std::string::npos) << run.out;
  }
  EXPECT_TRUE(read_file(fs.file("dst")) == original) << "a byte the run wrote was not put back";
}

// On btrfs every overwrite takes new blocks, so bytes written over data
// cannot be written back once the copy has run out of room: they are kept
// by sharing, whatever the landing's size, and shared back. Sizes below and
// above what is otherwise kept in memory.
class OverwriteOutOfRoomTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(OverwriteOutOfRoomTest, BtrfsPutsBackBySharing) {
  // Without sharing (the POSIX build), what was copied aside cannot go
  // back either, and the report says so.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::block_sharing);
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::btrfs, 320 * MiB);
  const std::uint64_t length = GetParam();
  const std::string source = pattern_bytes(4 * MiB, 1);
  const std::string original = pattern_bytes(8 * MiB, 2);
  write_file(fs.file("src"), source);
  write_file(fs.file("dst"), original);
  ::sync();
  fs.fill_leaving(MiB / 2);
  ::sync();

  const ToolRun run = run_tool({"src", "dst", "1001", hex(0x1001 + length), "3"}, fs.path());

  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.out, hex(length) + "Error: Could not write to file dst: No space left on device.\n" +
                         as_it_was_line("dst") + "\n");
  EXPECT_TRUE(read_file(fs.file("dst")) == original) << "a byte the run wrote was not put back";
}

INSTANTIATE_TEST_SUITE_P(Sizes, OverwriteOutOfRoomTest, ::testing::Values(MiB, 3 * MiB),
                         [](const auto& param_info) {
                           return param_info.param == MiB ? std::string("InMemorySize")
                                                          : std::string("AsideSize");
                         });

// ---------------------------------------------------------------------------
// A block whose space is reserved in more than one step (64 MiB at a time)
// over one hole of the destination: a failed run gives all of it back,
// wherever in a page the block begins. On tmpfs the run proves a page its
// own by the space each call adds, which a page split between two calls
// would not show. The source is cut short after the first write.

struct StepCase {
  const char* name;
  Where where;
  std::uint64_t to;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ReservedInStepsTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(ReservedInStepsTest, FailedRunGivesBackEveryStep) {
  const StepCase& c = GetParam();
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::hole_punching);
  KELVARO_REQUIRE_PROGRAM("taskset");
  if (const std::string why = why_no_file_system(fs_kind(c.where)); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TestFileSystem fs(fs_kind(c.where), 512 * MiB);
  ASSERT_TRUE(fs.mounted()) << fs.error();
  const std::uint64_t length = 80 * MiB;
  write_file(fs.file("src"), pattern_bytes(to_size(length), 1));
  // All of it a hole.
  {
    const int fd = ::open(fs.file("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(2 * length)), 0);
    ::close(fd);
  }
  const FileState before = settled_state(fs.file("dst"));
  // Through pwrite alone, piece after piece, so that the source is cut
  // before its second piece is read.
  const std::string command =
      on_one_cpu() + " " +
      shim_command("KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_NO_MAPPING=1 "
                   "KELVARO_SHIM_SHRINK_PATH=src KELVARO_SHIM_SHRINK_TO=" +
                   std::to_string(4 * MiB)) +
      " src dst 0 " + hex(length) + " " + hex(c.to);

  const ToolRun run = run_shell(command, fs.path());

  expect_failed_run(run, hex(length) +
                             "Error: Could not read file src: it ended before the end of the "
                             "block.\n" +
                             as_it_was_line("dst") + "\n");
  const FileState after = settled_state(fs.file("dst"));
  EXPECT_EQ(after.size, before.size);
  if (c.where == Where::tmpfs) {
    EXPECT_EQ(after.blocks, before.blocks) << "space the run reserved was kept";
  } else {
    expect_space_kept(before, after);
  }
  EXPECT_TRUE(read_file(fs.file("dst")) == std::string(to_size(2 * length), '\0'))
      << "a byte the run wrote was not put back";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReservedInStepsTest,
    ::testing::Values(StepCase{"TmpfsFromAPageBoundary", Where::tmpfs, 0x1000},
                      StepCase{"TmpfsFromInsideAPage", Where::tmpfs, 0x123},
                      StepCase{"TmpfsFromInsideAPageNearItsEnd", Where::tmpfs, 0xfff},
                      StepCase{"Ext4FromInsideABlock", Where::ext4, 0x123}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Nearly full file systems. Keeping must not make a run fail that would
// succeed without it: where the old blocks, held while the copy writes
// beside them, or the copy aside on the destination's own file system,
// would not fit beside what the copy needs, less is kept, and a failed
// run says so. The block (40 MiB) lands over data; the copy writes it
// (its offsets lie differently in their blocks), through the buffered
// method on one CPU, and fails, where it does, at its 80th write of 160.

struct FullCase {
  const char* name;
  Where where;
  std::uint64_t free;  // what the file system has left before the run
  // /tmp, where the copy aside goes, lies on the destination's file
  // system (bound over it in a mount namespace of the run's own).
  bool tmp_beside;
  // Memory is short: the old bytes are copied aside, not kept in memory.
  bool memory_short;
  bool fails;
  bool kept;  // where it fails: the old bytes were kept
  // Where the block lands: over data, or half of it past the end, which
  // takes room of its own.
  std::uint64_t to = 0x3579;
  // The case counts on the old bytes kept in memory.
  bool in_memory = false;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

const FullCase full_cases[] = {
    // XFS overwrites data in place: shared, the old blocks would need the
    // room the copy lacks; they are kept in memory instead, or where memory
    // is short, copied aside to /tmp.
    {"XfsSucceeds", Where::xfs, 24 * MiB, false, false, false, true},
    {"XfsFailsAndPutsBack", Where::xfs, 24 * MiB, false, false, true, true},
    {"XfsFailsAndPutsBackFromFiles", Where::xfs, 24 * MiB, false, true, true, true},
    // btrfs writes every block anew anyway: with room for that, sharing
    // fits beside.
    {"BtrfsSucceeds", Where::btrfs, 60 * MiB, false, false, false, true},
    {"BtrfsFailsAndPutsBack", Where::btrfs, 60 * MiB, false, false, true, true},
    // The copy aside on the destination's file system: kept where it fits
    // beside the copy, not kept where it does not.
    {"Ext4TmpBesideWithRoom", Where::ext4, 48 * MiB, true, true, true, true},
    {"Ext4TmpBesideSucceeds", Where::ext4, 24 * MiB, true, true, false, false},
    {"Ext4TmpBesideWithoutRoom", Where::ext4, 24 * MiB, true, true, true, false},
    // Growing the file by 20 MiB: 20 MiB kept aside would not leave room
    // for it.
    {"Ext4TmpBesideGrowingSucceeds", Where::ext4, 30 * MiB, true, true, false, false,
     44 * MiB + 0x3579},
    // Kept in memory, the old bytes take no room there at all.
    {"Ext4WithoutRoomKeptInMemory", Where::ext4, 24 * MiB, true, false, true, true, 0x3579, true},
};

class NearlyFullTest : public ::testing::TestWithParam<FullCase> {};

TEST_P(NearlyFullTest, KeepingNeverMakesARunFail) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("taskset");
  const FullCase& c = GetParam();
  if (c.tmp_beside) {
    KELVARO_REQUIRE_PROGRAM("unshare");
  }
  if (c.in_memory) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::available_memory);
  }
  // XFS wants 300 MiB at least.
  KELVARO_MOUNT_OR_SKIP(fs, fs_kind(c.where), 320 * MiB);
  constexpr std::uint64_t length = 40 * MiB;
  const std::uint64_t start = 0x1235;
  const std::uint64_t to = c.to;
  const std::string source = pattern_bytes(48 * MiB, 1);
  const std::string original = pattern_bytes(64 * MiB, 2);
  write_file(fs.file("src"), source);
  write_file(fs.file("dst"), original);
  std::filesystem::create_directory(fs.file("tmp"));
  ::sync();
  fs.fill_leaving(c.free);
  ::sync();
  const ScratchDir scratch;
  const std::string trace = real_path(scratch.path()) + "/trace";
  // Where /tmp is bound over, the files are reached through a view of the
  // file system outside /tmp, and the trace through a descriptor opened
  // first: the paths under /tmp are out of reach there.
  const ScratchDir view("/dev/shm");
  const std::string at = c.tmp_beside ? real_path(view.path()) : fs.path();
  // The build tree may lie under /tmp too: the tool runs from copies.
  const ScratchDir binaries("/dev/shm");
  const std::string settings =
      "KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_MAX_TRANSFER=" + std::to_string(transfer_limit) +
      (c.memory_short ? " " + memory_short : "");
  const std::string run_it =
      "cd " + shell_quote(at) + " && exec strace -f -qq -o /dev/fd/3 -P " +
      shell_quote(at + "/dst") + " " +
      std::string(c.fails ? inject(Call::pwrite, "error=EIO:when=80") : "") + " " +
      on_one_cpu() + " " +
      (c.tmp_beside ? shim_command_from(binaries.path(), settings) : shim_command(settings)) +
      " src dst " + hex(start) + " " + hex(start + length) + " " + hex(to);
  std::string command = "exec 3>" + shell_quote(trace) + " && ";
  if (c.tmp_beside) {
    command = "unshare -m --propagation private sh -c " +
              shell_quote(command + "mount --bind " + shell_quote(fs.path()) + " " +
                          shell_quote(at) + " && mount --bind " + shell_quote(at + "/tmp") +
                          " /tmp && " + run_it);
  } else {
    command += run_it;
  }
  const ToolRun run = run_shell(no_leak_check_under_ptrace + command, fs.path());

  const std::string after = read_file(fs.file("dst"));
  const std::string copied = expected_copy(original, source, start, length, to);
  if (!c.fails) {
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, hex(length) + (to + length > original.size() ? warning_text : ""));
    EXPECT_TRUE(after == copied) << "the block was not copied";
    return;
  }
  EXPECT_NE(read_file(trace).find("(INJECTED)"), std::string::npos) << "strace injected nothing";
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const std::string failure = hex(length) + "Error: Could not write to file dst: Input/output error.\n";
  if (c.kept) {
    EXPECT_EQ(run.out, failure + as_it_was_line("dst") + "\n");
    EXPECT_TRUE(after == original) << "a byte the run changed was not put back";
  } else {
    EXPECT_EQ(run.out.substr(0, run.out.find("Bytes ")),
              failure + "Error: Could not keep the original bytes of file dst: No space left on "
                        "device.\n");
    const ReportedRange reported = reported_range(run.out);
    EXPECT_LT(reported.begin, reported.end) << run.out;
    expect_only_reported_bytes_changed(after, original, copied, reported);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NearlyFullTest, ::testing::ValuesIn(full_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A block the copy shares with the source (XFS, btrfs: offsets alike in
// their blocks), then fails to write an edge of: the landing's old blocks
// are shared back.

class SharedCopyTest : public ::testing::TestWithParam<Where> {};

TEST_P(SharedCopyTest, SharedLandingIsSharedBack) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::block_sharing);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("taskset");
  const Where where = GetParam();
  KELVARO_MOUNT_OR_SKIP(fs, fs_kind(where), 320 * MiB);
  const std::uint64_t start = 0x1123;
  const std::uint64_t to = 0x3123;
  const std::uint64_t length = 24 * MiB + 0x456;
  const std::string original = pattern_bytes(32 * MiB, 2);
  write_file(fs.file("src"), pattern_bytes(32 * MiB, 1));
  write_file(fs.file("dst"), original);
  ::sync();
  TestFileSystem* remounted = where == Where::xfs ? const_cast<TestFileSystem*>(&fs) : nullptr;
  const FileState before = settled_state(fs.file("dst"), remounted);
  const std::uint64_t extents_before = extent_bytes(fs.file("dst"));
  const ScratchDir scratch;
  const std::string trace = real_path(scratch.path()) + "/trace";

  // The head edge is the first write, the tail edge the second (on one
  // CPU: strace counts the calls of each thread apart).
  const ToolRun run = run_shell(
      no_leak_check_under_ptrace + "strace -f -qq -o " +
          shell_quote(trace) + " -P " + shell_quote(fs.file("dst")) + " " +
          inject(Call::pwrite, "error=EIO:when=2") + " " + refuse_kernel_copies() +
          " " + on_one_cpu() + " \"$KELVARO\" src dst " + hex(start) + " " +
          hex(start + length) + " " + hex(to),
      fs.path());

  EXPECT_NE(read_file(trace).find("FICLONERANGE"), std::string::npos)
      << "the copy shared nothing; the case tests nothing";
  expect_failed_run(run, hex(length) + "Error: Could not write to file dst: Input/output error.\n" +
                             as_it_was_line("dst") + "\n");
  EXPECT_TRUE(read_file(fs.file("dst")) == original) << "a byte the run changed was not put back";
  const FileState after = settled_state(fs.file("dst"), remounted);
  if (where == Where::xfs) {
    // The edges written over shared blocks make XFS stage copy-on-write
    // blocks, which st_blocks counts (extent_bytes).
    EXPECT_EQ(extent_bytes(fs.file("dst")), extents_before);
    EXPECT_GE(after.blocks, before.blocks);
  } else {
    EXPECT_EQ(after.blocks, before.blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SharedCopyTest, ::testing::Values(Where::xfs, Where::btrfs),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

// ---------------------------------------------------------------------------
// A destination on a FUSE file system, whose daemon receives what is
// written only when the pages are written back, as the file closes: what
// was put back reaches it; where that write-back fails, the report says
// that it could not be put back.

class FusePutBackTest : public ::testing::TestWithParam<bool> {};

TEST_P(FusePutBackTest, WhatWasPutBackReachesTheFileOrIsReported) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  const bool write_back_fails = GetParam();
  KELVARO_FUSE_OR_SKIP(fs);
  const std::uint64_t start = 0x1235;
  const std::uint64_t to = 0x3579;
  const std::uint64_t length = 6 * MiB;
  const std::uint64_t piece = 2 * MiB;
  const std::string original = pattern_bytes(8 * MiB, 2);
  const std::string dst = fs.file("dst");
  write_file(dst, original);
  const std::string src = real_path(fs.outside().path()) + "/src";
  write_file(src, pattern_bytes(8 * MiB, 1));
  if (write_back_fails) fs.arm({.file = "dst", .begin = to, .end = to + length});

  // The source's second read fails: the first piece is in the page cache.
  // (Its last 2 MiB: on FUSE, two names may be one file, and a block that
  // moves up goes back to front.)
  const ToolRun run = run_shell(strace_command + "-P " + shell_quote(src) + " " +
                                    inject(Call::pread, "error=EIO:when=2") + " " +
                                    refuse_kernel_copies() + " \"$KELVARO\" " + shell_quote(src) +
                                    " " + shell_quote(dst) + " " + hex(start) + " " +
                                    hex(start + length) + " " + hex(to),
                                fs.outside().path());
  fs.disarm();

  const std::string failure =
      hex(length) + "Error: Could not read file " + src + ": Input/output error.\n";
  if (write_back_fails) {
    expect_failed_run(run, failure + "Error: Could not put back the original bytes of file " +
                               dst + ": Input/output error.\n" +
                               note_line(dst, to + length - piece, to + length) +
                               // Two names on FUSE may be one file: the source's bytes
                               // may be among them, for all the tool can tell.
                               "Warning: Those bytes may include the block's own source, so "
                               "running the same command again will not redo the move.\n\n");
    EXPECT_GE(fs.injected(), 1u) << fs.log();
  } else {
    expect_failed_run(run, failure + as_it_was_line(dst) + "\n");
    EXPECT_TRUE(read_file(fs.backing_file("dst")) == original)
        << "what was put back did not reach the file";
  }
  EXPECT_TRUE(read_file(dst) == original);
}

INSTANTIATE_TEST_SUITE_P(WriteBack, FusePutBackTest, ::testing::Values(false, true),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "Fails" : "Succeeds");
                         });

}  // namespace
}  // namespace kelvaro::testing
