// Win32 errors as errno values, and the words the tool prints for them:
// the words Linux prints, so that a message reads the same on both, and
// the system's own text for a Win32 error that no errno value says.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/system_error.h"
#include "platform/windows/internal.h"

namespace kelvaro {
namespace windows {
namespace {

// Win32 errors that MinGW-w64's winerror.h lacks.
enum : DWORD {
  error_virus_infected = 225,
  error_virus_deleted = 226,
  error_device_hardware_error = 483,
  error_file_system_limitation = 665,
  error_elevation_required = 740,
  error_disk_quota_exceeded = 1295,
};

}  // namespace

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_NETWORK_ACCESS_DENIED:
    case error_virus_infected:
    case error_virus_deleted:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
    case error_elevation_required:
      return EPERM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case error_disk_quota_exceeded:
      return EDQUOT;
    case ERROR_FILE_TOO_LARGE:
    case error_file_system_limitation:
      return EFBIG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_WORKING_SET_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case error_device_hardware_error:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
    case ERROR_NOT_READY:
      return EIO;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return EOPNOTSUPP;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_USER_MAPPED_FILE:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    default:
      break;
  }
  // Codes this large are no Win32 error; such a value would be no errno
  // either.
  if (error >= static_cast<DWORD>(INT32_MAX - unmapped_error_base)) return EIO;
  return unmapped_error_base + static_cast<int>(error);
}

DWORD windows_error_in(int code) {
  return code > unmapped_error_base ? static_cast<DWORD>(code - unmapped_error_base) : 0;
}

}  // namespace windows

namespace {

// Linux's words for the errno values the layer and the tool report: the C
// runtime of Windows has other words for some ("Invalid seek", "Resource
// device") and none for the rest ("Unknown error").
const char* linux_words(int code) {
  switch (code) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case EINTR: return "Interrupted system call";
    case EIO: return "Input/output error";
    case ENXIO: return "No such device or address";
    case EBADF: return "Bad file descriptor";
    case EAGAIN: return "Resource temporarily unavailable";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EFAULT: return "Bad address";
    case EBUSY: return "Device or resource busy";
    case EEXIST: return "File exists";
    case EXDEV: return "Invalid cross-device link";
    case ENODEV: return "No such device";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case EMFILE: return "Too many open files";
    case ENOTTY: return "Inappropriate ioctl for device";
    case ETXTBSY: return "Text file busy";
    case EFBIG: return "File too large";
    case ENOSPC: return "No space left on device";
    case ESPIPE: return "Illegal seek";
    case EROFS: return "Read-only file system";
    case EPIPE: return "Broken pipe";
    case ENAMETOOLONG: return "File name too long";
    case ENOSYS: return "Function not implemented";
    case ELOOP: return "Too many levels of symbolic links";
    case EOPNOTSUPP:
    case ENOTSUP: return "Operation not supported";
    case ECANCELED: return "Operation canceled";
    case EILSEQ: return "Invalid or incomplete multibyte or wide character";
    case EDQUOT: return "Disk quota exceeded";
    default: return nullptr;
  }
}

// The system's text for Win32 error `error`, with its number: "The
// specified network name is no longer available (Windows error 64)".
std::string windows_words(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = length > 0 ? windows::to_utf8({text, length}) : std::string();
  if (text != nullptr) ::LocalFree(text);
  // The text ends a sentence ("... available.\r\n"); the tool's message
  // goes on after it.
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' ||
                            words.back() == ' ' || words.back() == '.')) {
    words.pop_back();
  }
  if (words.empty()) words = "Unknown error";
  return words + " (Windows error " + std::to_string(error) + ")";
}

}  // namespace

const char* IoError::describe() const {
  if (const char* words = words_of_tool(*this)) return words;
  const int code = errno_in(*this);
  if (const char* words = linux_words(code)) return words;
  if (const DWORD error = windows::windows_error_in(code)) {
    // A few texts per thread stay valid at once, as the interface says.
    thread_local std::string recent[4];
    thread_local unsigned next = 0;
    std::string& slot = recent[next++ % std::size(recent)];
    slot = windows_words(error);
    return slot.c_str();
  }
  return std::strerror(code);
}

}  // namespace kelvaro
