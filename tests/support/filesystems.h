// File systems made for one test: loop-mounted images (ext4, XFS, btrfs)
// and tmpfs mounts, inside a scratch directory, unmounted on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "tool_runner.h"

namespace kelvaro::testing {

// A mount made for one test, undone when the object is destroyed.
class ScopedMount {
 public:
  // Runs `mount_command`; an empty pointer with `error` set when it fails.
  static std::unique_ptr<ScopedMount> make(const std::string& mount_command,
                                           const std::string& target, std::string& error);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

 private:
  explicit ScopedMount(std::string target) : target_(std::move(target)) {}
  std::string target_;
};

enum class FsKind { ext4, xfs, btrfs, tmpfs };

const char* fs_name(FsKind kind);

inline void PrintTo(FsKind kind, std::ostream* os) { *os << fs_name(kind); }

// Why a file system of `kind` cannot be made here (not root, no mkfs
// program, a kernel without it), or "" when it can.
std::string why_no_file_system(FsKind kind);

class TestFileSystem {
 public:
  // Makes and mounts a file system of `kind` with about `size` bytes, with
  // `mkfs_options` for its mkfs. Check `mounted()`: when making it fails,
  // `error()` says why.
  TestFileSystem(FsKind kind, std::uint64_t size, const std::string& mkfs_options = "");

  bool mounted() const { return mount_ != nullptr; }
  const std::string& error() const { return error_; }
  // The mount point, symbolic links resolved.
  const std::string& path() const { return mount_point_; }
  std::string file(const std::string& name) const { return mount_point_ + "/" + name; }
  // A directory outside the file system, for files the test keeps apart.
  const ScratchDir& outside() const { return dir_; }

  // Unmounts and mounts the image again: what the file system holds in
  // memory only (XFS's copy-on-write reservations) is gone, what is on the
  // image stays. Not for tmpfs, whose files would go with it.
  void remount();
  // Allocates a file "filler" until about `left` bytes stay free. Nothing
  // is flushed: what other files hold unwritten stays so.
  void fill_leaving(std::uint64_t left) const;
  // Bytes the unprivileged user could still allocate.
  std::uint64_t available() const;

 private:
  ScratchDir dir_;
  std::string mount_point_;
  std::string image_;
  std::unique_ptr<ScopedMount> mount_;
  std::string error_;
};

// A loop device over an image of `size` bytes of pattern, detached when
// destroyed. `losetup_options` go to losetup (an offset, partition scan).
class LoopDevice {
 public:
  explicit LoopDevice(std::uint64_t size, const std::string& losetup_options = "",
                      const std::string& prepare_image = "");
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool attached() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }    // /dev/loopN
  std::string image() const { return dir_.file("image"); }
  // The device of the image's first partition (with partition scan).
  std::string first_partition() const { return path_ + "p1"; }

 private:
  ScratchDir dir_;
  std::string path_;
  std::string error_;
};

// A loop device over an existing file, detached when destroyed.
class AttachedLoop {
 public:
  AttachedLoop(const std::string& file, const std::string& losetup_options = "");
  ~AttachedLoop();
  AttachedLoop(const AttachedLoop&) = delete;
  AttachedLoop& operator=(const AttachedLoop&) = delete;

  bool attached() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string error_;
};

// The device a file system is mounted from (`/dev/loop3` for an image).
std::string mounted_device(const std::string& mount_point);

}  // namespace kelvaro::testing

// Declares `var`, a mounted TestFileSystem, or skips the test where such a
// file system cannot be made; a failure to make one where it can is a
// failure of the test.
#define KELVARO_MOUNT_OR_SKIP(var, kind, ...)                                         \
  if (const std::string why = ::kelvaro::testing::why_no_file_system(kind); !why.empty()) \
    GTEST_SKIP() << why;                                                              \
  const ::kelvaro::testing::TestFileSystem var(kind, __VA_ARGS__);                    \
  ASSERT_TRUE(var.mounted()) << var.error()
