// What Linux adds to files: the file system's type (statfs), reopening a
// descriptor through /proc, also for direct reads of a device (O_DIRECT),
// unnamed temporary files (O_TMPFILE).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/linux/file_systems.h"
#include "platform/system_error.h"
#include "platform/unix/internal.h"

namespace kelvaro {

FileSystemTraits file_system_of(int fd) {
  FileSystemTraits traits;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return traits;
  const auto type = static_cast<std::uint64_t>(static_cast<unsigned long>(fs.f_type) & 0xffffffffu);
  const LinuxFileSystem& row = file_system_with_magic(type);
  traits.type = type;
  traits.block_size = fs.f_bsize > 0 ? static_cast<std::uint64_t>(fs.f_bsize) : 0;
  // Local file systems: one file has one (st_dev, st_ino) there.
  traits.unique_identities = row.layout != Layout::unknown;
  traits.in_memory = row.in_memory;
  traits.seeking_walks_pages = row.seeking_walks_pages;
  traits.copies_on_server = row.copies_on_server;
  traits.reports_holes = row.reports_holes;
  return traits;
}

UniqueFd reopen_for_reading(const OpenedFile& file) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd.get());
  return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

DirectReading reopen_for_direct_reading(const OpenedFile& file) {
  if (file.kind != FileKind::block_device) return {};
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd.get());
  // blkdev_read_iter (block/fops.c) writes back and waits for the range's
  // dirty pages (kiocb_write_and_wait) before it reads past them.
  UniqueFd fd(::open(path, O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY));
  // Direct reads lie on whole logical blocks of the device (open(2)).
  int logical_block = 0;
  if (!fd.valid() || ::ioctl(fd.get(), BLKSSZGET, &logical_block) != 0 || logical_block <= 0 ||
      (logical_block & (logical_block - 1)) != 0) {
    return {};
  }
  return {std::move(fd), static_cast<std::uint64_t>(logical_block)};
}

IoError open_temporary_file(OpenedFile& file) {
  UniqueFd fd(::open(temporary_directory(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  // File systems without unnamed files: a named one, unlinked at once.
  if (!fd.valid()) return unix_layer::open_unlinked_temporary_file(file);
  return unix_layer::describe_open_file(std::move(fd), temporary_directory(), file);
}

IoError open_sharing_temporary_file(const OpenedFile& file, OpenedFile& temporary) {
  if (!file_system_with_magic(file.file_system.type).shares_blocks) return IoError::unsupported();
  // The file's directory by what the descriptor is open on, not by the
  // name given, which may be a link to elsewhere.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", file.fd.get());
  std::string path(4096, '\0');
  const ssize_t length = ::readlink(link, path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size() || path[0] != '/') {
    return IoError::unsupported();
  }
  path.resize(static_cast<std::size_t>(length));
  path.resize(std::max<std::size_t>(1, path.rfind('/')));
  UniqueFd fd(::open(path.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return last_errno();
  if (IoError error = unix_layer::describe_open_file(std::move(fd), "", temporary)) return error;
  // A directory may be another file system's mount point, or be bound
  // over by one.
  if (temporary.identity.device != file.identity.device) return error_of_errno(EXDEV);
  return {};
}

}  // namespace kelvaro
