// What the suites of the keeping share: the sizes and places of their
// cases, the files each case starts from, and the traced command that
// fails a run at a chosen call.
#pragma once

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

namespace kelvaro::testing::keeping {

inline constexpr const char* needs_the_linux_build =
    "it fails the Linux build's calls with strace and the preload library";

// The landing's data the tool keeps in memory even where blocks can be
// shared, that it keeps in memory or in temporary files, and past which it
// keeps nothing where they cannot: the sizes below lie inside each
// (doc/failures.md).
inline constexpr std::uint64_t in_memory_size = 0x1e0003;        // under 2 MiB
inline constexpr std::uint64_t aside_size = 24 * MiB + 0x1003;   // in memory, or in files in parts
// Past 64 MiB of data, the landing's holes left out.
inline constexpr std::uint64_t past_bound_size = 68 * MiB + 0x123;

// Every read, write and kernel copy moves at most this much: more calls
// than pieces, so that a failure can come part way through a piece.
inline constexpr std::uint64_t transfer_limit = 256 * 1024;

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

inline const char* name_of(Where where) {
  switch (where) {
    case Where::ext4: return "Ext4";
    case Where::xfs: return "Xfs";
    case Where::btrfs: return "Btrfs";
    case Where::tmpfs: return "Tmpfs";
    case Where::device: return "LoopDevice";
  }
  return "?";
}

inline std::uint64_t length_of(Size size) {
  switch (size) {
    case Size::in_memory: return in_memory_size;
    case Size::aside:
    case Size::in_files: return aside_size;
    case Size::past_bound: return past_bound_size;
  }
  return 0;
}

inline void PrintTo(Where where, std::ostream* os) { *os << name_of(where); }

// The warning that follows a range that may hold the block's own source.
inline const std::string source_warning =
    "Warning: Those bytes may include the block's own source, so running the same command "
    "again will not redo the move.\n";

inline bool shares_blocks(Where where) { return where == Where::xfs || where == Where::btrfs; }

// Whether the tool keeps the old bytes of `size` on `where`.
inline bool kept(Where where, Size size) {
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

inline std::string case_name(const KeepCase& c) {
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

inline void PrintTo(const KeepCase& c, std::ostream* os) { *os << case_name(c); }

inline std::vector<KeepCase> keep_cases() {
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

inline FsKind fs_kind(Where where) {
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
inline void make_hole(const std::string& path, std::uint64_t begin, std::uint64_t length,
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
inline FileState settled_state(const std::string& path, TestFileSystem* fs = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (fs != nullptr) fs->remount();
  return file_state(path);
}

inline std::uint64_t align_down(std::uint64_t value) { return value / 4096 * 4096; }

// The bytes of the file's extents, as FIEMAP lists them: on XFS, the space
// that holds the file's data, without the copy-on-write blocks it stages
// beside a write over a shared block (up to the file's copy-on-write extent
// size, 128 KiB by default, for each), which st_blocks counts and which now
// and then, on a loaded machine, outlive even the remount (doc/failures.md).
inline std::uint64_t extent_bytes(const std::string& path) {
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
inline void expect_space_as_before(Where where, const FileState& after,
                                   const KeepFiles& s) {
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
inline void make_destination(const KeepFiles& s, const std::string& path, std::uint64_t size) {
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
inline void set_up(const KeepCase& c, KeepFiles& s) {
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
inline const std::string memory_short = "KELVARO_SHIM_MEMORY_AVAILABLE=65536";

// A sanitizer build's leak check cannot run under ptrace: off, for strace
// and the tool the preload library's command starts under it.
inline const std::string no_leak_check_under_ptrace =
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; export ASAN_OPTIONS; ";

// The command that runs the tool on the case's block under strace, which
// sees only the calls on `traced` and writes its trace into the scratch
// directory: the transfers cut short, and the kernel copies refused where
// the case wants the buffered method. `options` go to strace.
inline std::string traced_command(const KeepCase& c, const KeepFiles& s,
                                  const std::string& traced, const std::string& options) {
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
inline std::string failing_file(const KeepCase& c, const KeepFiles& s) {
  return c.point == Point::source_read ? s.src : s.dst;
}

// How many times the copy makes `call` on the failing file: counted in a
// run of the same command that does not fail, into a file of its own on
// the same file system, made as the destination was (with its holes, which
// a system that cannot punch them fills with written zeros; a device's
// bytes in a file).
inline std::size_t count_calls(const KeepCase& c, KeepFiles& s, Call call) {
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

}  // namespace kelvaro::testing::keeping
