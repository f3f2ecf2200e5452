// Copies Windows makes itself: block sharing with
// FSCTL_DUPLICATE_EXTENTS_TO_FILE where the volume counts references to its
// clusters (ReFS, Dev Drive). It has no in-kernel copy at explicit offsets
// (none/in_kernel_copy.cpp).
#include "platform/transfer.h"
#include "platform/windows/internal.h"

namespace kelvaro {
namespace {

// winioctl.h of MinGW-w64 lacks the call and its argument.
constexpr DWORD duplicate_extents_to_file =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 209, METHOD_BUFFERED, FILE_WRITE_ACCESS);
struct DuplicateExtentsData {
  HANDLE FileHandle;
  LARGE_INTEGER SourceFileOffset;
  LARGE_INTEGER TargetFileOffset;
  LARGE_INTEGER ByteCount;
};

constexpr DWORD supports_block_refcounting = 0x08000000;  // FILE_SUPPORTS_BLOCK_REFCOUNTING

// Growing the destination for the call failed in a way that says only
// that the range is not to be shared here (the file cannot be written so,
// or not that far); the copy then meets the same and reports it.
IoError growing_error(IoError error) {
  switch (error.code()) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case EFBIG:
    case EINVAL:
    case EBADF:
    case EOPNOTSUPP:
    case EXDEV:
      return IoError::unsupported();
    default:
      return error;
  }
}

}  // namespace

// ReFS shares blocks (FSCTL_DUPLICATE_EXTENTS_TO_FILE); other file systems
// refuse, which the engine takes as it takes any refusal.
bool system_shares_blocks() { return true; }

IoError share_blocks(int in, std::uint64_t from, int out, std::uint64_t to, std::uint64_t size) {
  const HANDLE source = windows::handle_of(in);
  const HANDLE destination = windows::handle_of(out);
  if ((windows::volume_of(destination).flags & supports_block_refcounting) == 0) {
    return IoError::unsupported();
  }
  // The call shares whole clusters only, and a range that ends at the
  // source's end in a part of a cluster would have to be rounded up past
  // the block; such a range is copied instead, with nothing shared.
  const std::uint64_t cluster = windows::cluster_size_of(destination);
  if (cluster == 0 || from % cluster != 0 || to % cluster != 0 || size % cluster != 0) {
    return IoError::unsupported();
  }
  // A sparse source shares only with a sparse destination.
  if (windows::is_sparse(source) && !windows::make_sparse(destination)) {
    return IoError::unsupported();
  }
  // The call does not grow the destination: it must reach the range's end
  // already. It grows by a write, never by setting its length, so that it
  // never cuts short what another run has grown meanwhile.
  if (const IoError error = windows::grow_to(out, to + size)) return growing_error(error);
  DuplicateExtentsData shared{};
  shared.FileHandle = source;
  shared.SourceFileOffset.QuadPart = static_cast<LONGLONG>(from);
  shared.TargetFileOffset.QuadPart = static_cast<LONGLONG>(to);
  shared.ByteCount.QuadPart = static_cast<LONGLONG>(size);
  DWORD returned = 0;
  if (::DeviceIoControl(destination, duplicate_extents_to_file, &shared, sizeof shared, nullptr, 0,
                        &returned, nullptr)) {
    return {};
  }
  // Out of space, or the disk failing, is what it is; anything else (files
  // of another volume, one sparse and one not, other integrity settings,
  // too many references to a cluster) says only that these ranges cannot
  // be shared.
  const IoError error = windows::last_error();
  if (error.is(IoError::Kind::no_space) || error.code() == EIO) return error;
  return IoError::unsupported();
}

}  // namespace kelvaro
