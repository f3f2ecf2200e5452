// A FUSE file system made for one test whose write-back fails on demand:
// the daemon kelvaro_failing_fs (failing_fs.cpp) mirrors a backing
// directory with the kernel's write-back cache on, so that a write into a
// file on the mount succeeds into the page cache and reaches the daemon
// only when the pages are written back (fsync, sync_file_range, close, a
// hole punched over them, unmounting, dirty limits). There the daemon
// fails the writes, fsyncs and flushes that the armed faults name.
//
//   KELVARO_FUSE_OR_SKIP(fs);
//   fs.arm({.file = "dst", .begin = 0x1000, .end = 0x2000});
//   ... pwrite(fs.file("dst")) succeeds, fsync fails with EIO ...
//   fs.disarm();
//
// What the kernel does on such a mount, as seen on Linux 6.18:
// - Every close(2) of a descriptor of the file writes back all its dirty
//   pages first and reports their failure: also the close of a descriptor
//   opened for reading only, and the close that exec(2) makes of a
//   close-on-exec one (a test that holds a descriptor and runs a program
//   writes the file back). So a file written and closed is written back.
// - A failure is reported to each descriptor open when it happened, once:
//   by fsync, fdatasync, msync or sync_file_range with WAIT_AFTER,
//   whichever asks first, not again by a later one on that descriptor.
//   close reports it only while no descriptor has taken it yet: not after
//   a sync_file_range or fsync on the same (or another) descriptor.
// - The kernel writes contiguous dirty pages back in writes of up to
//   1 MiB, and a fault fails the whole of each write that overlaps its
//   range. Pages whose write failed are clean afterwards and are not
//   written again: the page cache holds them, the backing file does not.
// - Beyond about 32 MiB of dirty pages on the mount (its share of the
//   dirty limit, held strictly) pages are written back while writes go on.
// - FS_IOC_FIEMAP fails with EOPNOTSUPP; FICLONE and FICLONERANGE with
//   EOPNOTSUPP, or EXDEV from another file system. fallocate passes modes
//   0, KEEP_SIZE, PUNCH_HOLE and ZERO_RANGE to the backing file (others:
//   EOPNOTSUPP), writing back the dirty pages of a range being punched or
//   zeroed first, and fails with their error. copy_file_range inside the
//   mount goes through the page cache; from or to another file system it
//   fails with EXDEV.
// - SEEK_DATA and SEEK_HOLE (with `seek_holes`, the default) are answered
//   by the backing file, which has only what was written back: data still
//   dirty, or whose write-back failed, is a hole there (ENXIO where
//   nothing was written back at all).
//
// Change files through the mount only while it is mounted: cached pages
// are kept across opens. The backing file shows what reached the daemon.
//
// The daemon runs in its own process group and is sent SIGTERM (it then
// unmounts) when the thread that made the object ends, so that a test
// process that dies leaves no mount behind.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "files.h"

namespace kelvaro::testing {

// A call of the daemon's that fails on purpose.
struct Fault {
  enum class Call { write, fsync, flush };
  Call call = Call::write;
  // The file's path from the mount's root ("dst", "sub/dst"); "*" is every
  // file. No white space.
  std::string file = "*";
  int error = EIO;
  // Writes only: the byte range [begin, end) of the file that a write of
  // the write-back (up to 1 MiB of contiguous dirty pages) must overlap to
  // fail; all of that write fails.
  std::uint64_t begin = 0;
  std::uint64_t end = UINT64_MAX;
  // Only the first `count` calls that match fail (writes of the
  // write-back, not the program's pwrite calls); 0: every one.
  std::uint64_t count = 0;
};

// Why a FUSE file system cannot be mounted here ("needs libfuse3 and
// /dev/fuse: ..."), or "" when it can.
std::string why_no_fuse();

class FailingFuse {
 public:
  struct Settings {
    // SEEK_DATA and SEEK_HOLE answered by the backing file; off: by the
    // kernel, which reports no hole.
    bool seek_holes = true;
  };

  // Starts the daemon and waits until its mount is up. Check `mounted()`:
  // when mounting fails, `error()` says why.
  FailingFuse();
  explicit FailingFuse(const Settings& settings);
  // Unmounts and reaps the daemon, as unmount() does.
  ~FailingFuse();
  FailingFuse(const FailingFuse&) = delete;
  FailingFuse& operator=(const FailingFuse&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // The mount point, symbolic links resolved.
  const std::string& path() const { return mount_point_; }
  std::string file(const std::string& name) const { return mount_point_ + "/" + name; }
  // The backing directory, and a file in it: what has been written back.
  const std::string& backing() const { return backing_; }
  std::string backing_file(const std::string& name) const { return backing_ + "/" + name; }
  // A directory outside the file system, for files the test keeps apart.
  const ScratchDir& outside() const { return outside_; }

  // Replaces the armed faults; every fault's count starts again. The next
  // call of the daemon's sees them.
  void arm(const std::vector<Fault>& faults);
  void arm(const Fault& fault) { arm(std::vector<Fault>{fault}); }
  void disarm() { arm(std::vector<Fault>{}); }

  // The daemon's log of the calls it served (see failing_fs.cpp), and how
  // many of them failed on purpose.
  std::string log() const;
  std::size_t injected() const;

  // Unmounts (writing back what is still dirty, through the armed faults)
  // and reaps the daemon; a failure to unmount, a daemon that had to be
  // killed or that died is a failure of the test. Does nothing the second
  // time.
  void unmount();

 private:
  void wait_for_mount();
  bool mount_listed() const;
  bool ended_by_aborted_connection(int status) const;

  ScratchDir dir_;
  ScratchDir outside_;
  std::string backing_;
  std::string mount_point_;
  std::string control_;
  std::string log_;
  std::string daemon_output_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace kelvaro::testing

// Declares `var`, a mounted FailingFuse (with FailingFuse::Settings from
// the further arguments, if any), or skips the test where FUSE cannot be
// used; a failure to mount where it can is a failure of the test.
#define KELVARO_FUSE_OR_SKIP(var, ...)                                                   \
  if (const std::string why = ::kelvaro::testing::why_no_fuse(); !why.empty())           \
    GTEST_SKIP() << why;                                                                 \
  ::kelvaro::testing::FailingFuse var{__VA_ARGS__};                                      \
  ASSERT_TRUE(var.mounted()) << var.error()
