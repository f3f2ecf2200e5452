// Files on a POSIX system that the tool knows nothing more of (macOS, the
// BSDs): the file system's block size is all statvfs tells, so two
// identities may be one file, nothing counts as in memory, and a file is
// opened again by its path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/unix/internal.h"

namespace kelvaro {

FileSystemTraits file_system_of(int fd) {
  FileSystemTraits traits;
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) == 0) {
    traits.block_size = fs.f_frsize > 0 ? static_cast<std::uint64_t>(fs.f_frsize)
                                        : static_cast<std::uint64_t>(fs.f_bsize);
  }
  traits.reports_holes = true;
  return traits;
}

UniqueFd reopen_for_reading(const OpenedFile& file) {
  // O_NONBLOCK keeps the open from hanging where the path names a FIFO by
  // now.
  UniqueFd fd(::open(file.path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  // The path may name another file by now.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_dev) != file.identity.device ||
      static_cast<std::uint64_t>(st.st_ino) != file.identity.file) {
    return UniqueFd();
  }
  // Its reads block, as those of the descriptor open_file gives do: a
  // seekable device might honour O_NONBLOCK where a regular file does not.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

// POSIX has no reads past the page cache (O_DIRECT is the systems' own).
DirectReading reopen_for_direct_reading(const OpenedFile&) { return {}; }

IoError open_temporary_file(OpenedFile& file) {
  return unix_layer::open_unlinked_temporary_file(file);
}

// Only for sharing blocks, which POSIX cannot.
IoError open_sharing_temporary_file(const OpenedFile&, OpenedFile&) {
  return IoError::unsupported();
}

// POSIX has no call that says whether a device is mounted or held: the
// write goes ahead, and where the system refuses it (EBUSY, EPERM), the
// run fails there.
IoError claim_landing(const OpenedFile&, ByteRange, DeviceClaims&, std::vector<PartInUse>& in_use) {
  in_use.clear();
  return IoError::unsupported();
}

}  // namespace kelvaro
