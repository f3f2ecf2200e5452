/*
 * Builds real file systems and loop devices for a test by running shell commands, and takes them
 * down again in destructors. A TestFileSystem formats an image in its scratch directory and mounts
 * it through ScopedMount, whose existence means that the mount is up; tmpfs skips the image.
 * Set-up failures are not thrown but kept as text in error(), with mounted() or attached() false.
 * Failures to clean up are reported to the running test.
 */
#include "filesystems.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "checks.h"

namespace kelvaro::testing {

std::unique_ptr<ScopedMount> ScopedMount::make(const std::string& mount_command,
                                               const std::string& target, std::string& error) {
  const ToolRun run = run_shell(mount_command + " 2>&1", ".", 120);
  if (run.exit_code != 0) {
    error = "`" + mount_command + "` failed: " + run.out;
    // A command of several steps may have mounted before it failed.
    ::umount2(target.c_str(), MNT_DETACH);
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot call it; an object therefore exists
  // only for a mount command that succeeded.
  return std::unique_ptr<ScopedMount>(new ScopedMount(target));
}

ScopedMount::~ScopedMount() {
  // A plain unmount fails while something still uses the mount. The lazy one then takes it out of
  // the directory tree at once and lets the kernel finish later, so the test fails only if both
  // are refused.
  if (::umount2(target_.c_str(), 0) != 0) {
    // Saved because the second call may overwrite errno, and the first reason is the one reported.
    const int first_error = errno;
    if (::umount2(target_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "could not unmount " << target_ << ": " << std::strerror(first_error);
    }
  }
}

// The names are more than labels: they complete "mkfs.", are passed to modprobe and are looked up
// in /proc/filesystems, so they must match the system's spelling.
const char* fs_name(FsKind kind) {
  switch (kind) {
    case FsKind::ext4: return "ext4";
    case FsKind::xfs: return "xfs";
    case FsKind::btrfs: return "btrfs";
    case FsKind::tmpfs: return "tmpfs";
  }
  return "?";
}

std::string why_no_file_system(FsKind kind) {
  if (!running_as_root()) return "mounting a file system needs root";
  const std::string name = fs_name(kind);
  if (kind != FsKind::tmpfs && !have_program("mkfs." + name)) {
    return "mkfs." + name + " is not installed";
  }
  const std::string known = read_file("/proc/filesystems");
  // Each line there ends in a tab, the name and a newline, with "nodev" before the tab for tmpfs
  // and the like. Matching both ends finds whole names only.
  if (known.find("\t" + name + "\n") == std::string::npos) {
    // A module may still load on first use.
    if (run_shell("modprobe " + name + " >/dev/null 2>&1").exit_code != 0 &&
        read_file("/proc/filesystems").find("\t" + name + "\n") == std::string::npos) {
      return "this kernel has no " + name;
    }
  }
  return "";
}

// dir_ is declared before mount_ and so destroyed after it: the file system is unmounted before
// the scratch directory around it is deleted. Swapping the two members would delete through the
// live mount.
TestFileSystem::TestFileSystem(FsKind kind, std::uint64_t size,
                               const std::string& mkfs_options) {
  const std::string target = dir_.file("mnt");
  std::filesystem::create_directory(target);
  mount_point_ = real_path(target);
  const std::string quoted_target = shell_quote(mount_point_);
  if (kind == FsKind::tmpfs) {
    // image_ stays empty on this path, which is how remount() recognises a tmpfs.
    mount_ = ScopedMount::make("mount -t tmpfs -o size=" + std::to_string(size) +
                                   " kelvaro-test " + quoted_target,
                               mount_point_, error_);
    return;
  }
  const std::string image = shell_quote(dir_.file(std::string(fs_name(kind)) + ".img"));
  std::string mkfs;
  switch (kind) {
    // 4 KiB blocks unless said otherwise: small images default to 1 KiB.
    case FsKind::ext4:
      // Only "-b" followed by a space counts as the caller's block size: "-b 1024" gives
      // "mkfs.ext4 -q -F -b 1024" and the image, without the default 4096.
      mkfs = mkfs_options.find("-b ") == std::string::npos ? "mkfs.ext4 -q -F -b 4096 "
                                                           : "mkfs.ext4 -q -F ";
      break;
    case FsKind::xfs: mkfs = "mkfs.xfs -q -f "; break;
    case FsKind::btrfs: mkfs = "mkfs.btrfs -q -f "; break;
    case FsKind::tmpfs: break;
  }
  // truncate makes a sparse image, which takes up disk space only as blocks are written to it.
  const ToolRun made = run_shell("truncate -s " + std::to_string(size) + " " + image + " && " +
                                     mkfs + mkfs_options + " " + image + " 2>&1",
                                 ".", 120);
  if (made.exit_code != 0) {
    error_ = mkfs + "failed: " + made.out;
    return;
  }
  // Set only after mkfs succeeded, and already quoted for the shell, so remount() must not quote
  // it again.
  image_ = image;
  mount_ = ScopedMount::make("mount -o loop " + image + " " + quoted_target, mount_point_, error_);
}

void TestFileSystem::remount() {
  ASSERT_FALSE(image_.empty()) << "a tmpfs cannot be mounted again";
  // The old mount must go first. Assigning directly would mount over it and then destroy the old
  // ScopedMount, whose unmount of the same path would take away the new mount.
  mount_.reset();
  mount_ = ScopedMount::make("mount -o loop " + image_ + " " + shell_quote(mount_point_),
                             mount_point_, error_);
  ASSERT_TRUE(mounted()) << error_;
}

std::uint64_t TestFileSystem::available() const {
  struct statvfs vfs {};
  if (::statvfs(mount_point_.c_str(), &vfs) != 0) return 0;
  // f_bavail counts units of f_frsize and leaves out blocks reserved for root: 1000 units of 4096
  // bytes give 4096000.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

void TestFileSystem::fill_leaving(std::uint64_t left) const {
  const std::uint64_t free = available();
  // Also keeps the unsigned subtraction below from wrapping around. With 64 MiB free and 1 MiB to
  // leave, the filler gets 63 MiB.
  if (free <= left) return;
  const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // posix_fallocate returns its error number instead of setting errno, so the close that follows
  // cannot disturb it.
  const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(free - left));
  ::close(fd);
  ASSERT_EQ(error, 0) << "filling " << mount_point_ << ": " << std::strerror(error);
}

LoopDevice::LoopDevice(std::uint64_t size, const std::string& losetup_options,
                       const std::string& prepare_image) {
  write_file(image(), pattern_bytes(static_cast<std::size_t>(size), 5));
  if (!prepare_image.empty()) {
    // Runs inside the scratch directory, so the command can call the file just "image". It comes
    // before attaching, so that a partition table it writes is there for losetup to scan.
    const ToolRun prepared = run_shell(prepare_image + " 2>&1", dir_.path());
    if (prepared.exit_code != 0) {
      error_ = "`" + prepare_image + "` failed: " + prepared.out;
      return;
    }
  }
  // Written out, so that the image's blocks count before and after.
  ::sync();
  const ToolRun run = run_shell("losetup -f --show " + losetup_options + " " +
                                shell_quote(image()) + " 2>&1");
  if (run.exit_code != 0 || run.out.empty()) {
    error_ = "losetup failed: " + run.out;
    return;
  }
  // losetup prints the device it picked. A path set here is what makes attached() true and the
  // destructor detach; the early returns leave it empty.
  path_ = run.out.substr(0, run.out.find('\n'));
  // Without udev, a partition table that the scan at attach time missed
  // shows only once asked for.
  if (losetup_options.find("-P") != std::string::npos && !std::filesystem::exists(first_partition())) {
    run_shell("partx -a " + shell_quote(path_) + " >/dev/null 2>&1");
  }
}

// The file stays the caller's: it is neither created nor removed here, only attached and detached.
AttachedLoop::AttachedLoop(const std::string& file, const std::string& losetup_options) {
  const ToolRun run = run_shell("losetup -f --show " + losetup_options + " " + shell_quote(file) +
                                " 2>&1");
  if (run.exit_code != 0 || run.out.empty()) {
    error_ = "losetup failed: " + run.out;
    return;
  }
  path_ = run.out.substr(0, run.out.find('\n'));
}

AttachedLoop::~AttachedLoop() {
  if (attached() && run_shell("losetup -d " + shell_quote(path_)).exit_code != 0) {
    ADD_FAILURE() << "could not detach " << path_;
  }
}

std::string mounted_device(const std::string& mount_point) {
  // With --target, findmnt accepts any path inside a file system, not just its mount point. A
  // failed lookup gives "".
  const ToolRun run = run_shell("findmnt -n -o SOURCE --target " + shell_quote(mount_point));
  return run.exit_code == 0 ? run.out.substr(0, run.out.find('\n')) : "";
}

// Detaches in the destructor's body, thus before dir_ is destroyed and deletes the image behind
// the device.
LoopDevice::~LoopDevice() {
  if (attached() && run_shell("losetup -d " + shell_quote(path_)).exit_code != 0) {
    ADD_FAILURE() << "could not detach " << path_;
  }
}

}  // namespace kelvaro::testing
