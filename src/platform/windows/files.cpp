// Files on Windows: CreateFileW on the name converted to UTF-16, a C
// runtime descriptor around the HANDLE (_open_osfhandle), ReadFile and
// WriteFile at explicit offsets, the end of file set with
// SetFileInformationByHandle, and temporary files that delete themselves
// when closed.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string>

#include "platform/files.h"
#include "platform/windows/internal.h"

namespace kelvaro {
namespace windows {

HANDLE handle_of(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

VolumeTraits volume_of(HANDLE handle) {
  VolumeTraits traits;
  wchar_t name[MAX_PATH + 1];
  DWORD serial = 0;
  DWORD longest_name = 0;
  if (::GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, &longest_name, &traits.flags,
                                      name, MAX_PATH + 1)) {
    traits.known = true;
    traits.file_system = name;
  }
  return traits;
}

std::uint64_t cluster_size_of(HANDLE handle) {
  wchar_t path[MAX_PATH * 4];
  wchar_t root[MAX_PATH * 4];
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD clusters = 0;
  // The volume's root by the file's own name (a mount point or a drive),
  // which GetDiskFreeSpaceW takes.
  const DWORD length = ::GetFinalPathNameByHandleW(handle, path, static_cast<DWORD>(std::size(path)),
                                                   VOLUME_NAME_DOS);
  if (length == 0 || length >= std::size(path) ||
      !::GetVolumePathNameW(path, root, static_cast<DWORD>(std::size(root))) ||
      !::GetDiskFreeSpaceW(root, &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                           &clusters)) {
    return 0;
  }
  return std::uint64_t{sectors_per_cluster} * bytes_per_sector;
}

bool is_sparse(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  return ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
         (basic.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

bool make_sparse(HANDLE handle) {
  if (is_sparse(handle)) return true;
  if ((volume_of(handle).flags & FILE_SUPPORTS_SPARSE_FILES) == 0) return false;
  FILE_SET_SPARSE_BUFFER sparse{};
  sparse.SetSparse = TRUE;
  DWORD returned = 0;
  return ::DeviceIoControl(handle, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &returned,
                           nullptr) != 0;
}

}  // namespace windows

namespace {

using windows::handle_of;
using windows::last_error;

// The most one ReadFile or WriteFile is asked to move; the callers go on
// after a short count.
constexpr DWORD largest_transfer = DWORD{1} << 30;

DWORD transfer_size(std::size_t count) {
  return static_cast<DWORD>(std::min<std::size_t>(count, largest_transfer));
}

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_directory(const std::wstring& name) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether a directory on the way to `name` is a file, which Linux reports
// as ENOTDIR and Windows as a path that was not found or is not valid.
bool passes_through_a_file(const std::wstring& name) {
  for (std::size_t end = 1; end < name.size(); ++end) {
    if (!is_separator(name[end])) continue;
    const std::wstring prefix = name.substr(0, end);
    const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return true;
    }
  }
  return false;
}

// Whether `name` names a device itself (\\.\PhysicalDrive1, \\.\D:,
// \\?\Volume{...}) rather than a file: what follows the device prefix
// has no separator of its own.
bool names_a_device(const std::wstring& name) {
  if (name.size() < 5 || !is_separator(name[0]) || !is_separator(name[1]) ||
      (name[2] != L'.' && name[2] != L'?') || !is_separator(name[3])) {
    return false;
  }
  return std::none_of(name.begin() + 4, name.end(), is_separator);
}

// Why `name` could not be opened, in the errno that Linux would give.
IoError open_refusal(const std::wstring& name, DWORD error) {
  // Opening a directory as a file is refused as access denied.
  if (error == ERROR_ACCESS_DENIED && is_directory(name)) return error_of_errno(EISDIR);
  if ((error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
       error == ERROR_DIRECTORY) &&
      passes_through_a_file(name)) {
    return error_of_errno(ENOTDIR);
  }
  return windows::error_of(error);
}

// A descriptor that owns `handle`, which is closed when it cannot have one.
IoError wrap(HANDLE handle, OpenMode mode, UniqueFd& fd) {
  const int descriptor =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), mode == OpenMode::read_only ? _O_RDONLY : 0);
  if (descriptor < 0) {
    ::CloseHandle(handle);
    return error_of_errno(EMFILE);
  }
  fd = UniqueFd(descriptor);
  return {};
}

// The file system a file lies on, as far as the volume tells.
FileSystemTraits file_system_of(HANDLE handle) {
  FileSystemTraits traits;
  const windows::VolumeTraits volume = windows::volume_of(handle);
  if (!volume.known) return traits;
  const std::wstring& name = volume.file_system;
  // Local volumes of these give every file an id of its own; a share can
  // show one file under two names that the server tells apart or not.
  const bool local_kind = name == L"NTFS" || name == L"ReFS" || name == L"FAT" ||
                          name == L"FAT32" || name == L"exFAT";
  FILE_REMOTE_PROTOCOL_INFO remote{};
  const bool on_a_share =
      ::GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &remote, sizeof remote) != 0;
  traits.unique_identities = local_kind && !on_a_share;
  traits.reports_holes = (volume.flags & FILE_SUPPORTS_SPARSE_FILES) != 0;
  // A number for each kind, so that only files of one kind are offered
  // for sharing blocks; 0 is none the layer knows.
  traits.type = name == L"NTFS"    ? 1
                : name == L"ReFS"  ? 2
                : name == L"FAT"   ? 3
                : name == L"FAT32" ? 4
                : name == L"exFAT" ? 5
                                   : 0;
  // The unit a volume allocates in, and shares blocks in.
  traits.block_size = windows::cluster_size_of(handle);
  return traits;
}

// One file, one identity: the volume's serial number and the file's id
// (128 bits on ReFS), or the older 64-bit index where that is all there
// is.
IoError identity_of(HANDLE handle, FileIdentity& identity) {
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    static_assert(sizeof id.FileId.Identifier == 16);
    for (int i = 7; i >= 0; --i) low = low << 8 | id.FileId.Identifier[i];
    for (int i = 15; i >= 8; --i) high = high << 8 | id.FileId.Identifier[i];
    identity = {id.VolumeSerialNumber, low, high};
    return {};
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) return last_error();
  identity = {information.dwVolumeSerialNumber,
              std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow, 0};
  return {};
}

// Fills in what open_file measures for `handle`, which `fd` owns.
IoError describe(UniqueFd fd, const char* path, OpenedFile& file) {
  const HANDLE handle = handle_of(fd.get());
  // Pipes, consoles and character devices (NUL, COM1) cannot be measured
  // by seeking, as a FIFO or a terminal on Linux.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return error_of_errno(ESPIPE);
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return last_error();
  }
  if (standard.Directory) return error_of_errno(EISDIR);
  if (const IoError error = identity_of(handle, file.identity)) return error;
  file.path = path;
  file.kind = FileKind::regular;
  file.special_device = 0;
  file.file_system = file_system_of(handle);
  file.length = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  file.fd = std::move(fd);
  return {};
}

// The temporary directory as Windows gives it, with its final backslash:
// GetTempPath2W where there is one (Windows 11, and 10 since an update in
// 2022), which gives a system process a directory of its own.
std::wstring temporary_directory_wide() {
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  wchar_t path[MAX_PATH + 2];
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto second = kernel == nullptr ? nullptr
                      : reinterpret_cast<GetTempPath2>(
                            reinterpret_cast<void*>(::GetProcAddress(kernel, "GetTempPath2W")));
  const DWORD size = static_cast<DWORD>(std::size(path));
  const DWORD length = second != nullptr ? second(size, path) : ::GetTempPathW(size, path);
  if (length == 0 || length >= size) return L".\\";
  return std::wstring(path, length);
}

}  // namespace

void close_descriptor(int fd) { ::_close(fd); }

IoError open_file(const char* path, OpenMode mode, OpenedFile& file) {
  file.path = path;
  const std::optional<std::wstring> name = windows::to_utf16(path);
  if (!name) return error_of_errno(EILSEQ);
  // Disks and volumes can be read and written in whole sectors only, and
  // only locked; the tool does not take them.
  if (names_a_device(*name)) return error_of_errno(EOPNOTSUPP);
  const DWORD access = GENERIC_READ | (mode == OpenMode::read_write ? GENERIC_WRITE : 0);
  // Other programs may keep reading, writing, renaming or deleting the
  // file meanwhile, as they may on Linux; OPEN_EXISTING never creates or
  // truncates it.
  const HANDLE handle = ::CreateFileW(name->c_str(), access,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return open_refusal(*name, ::GetLastError());
  UniqueFd fd;
  if (const IoError error = wrap(handle, mode, fd)) return error;
  return describe(std::move(fd), path, file);
}

IoError read_once(int fd, void* buffer, std::size_t count, std::uint64_t offset,
                  std::size_t& got) {
  got = 0;
  OVERLAPPED position = at_offset(offset);
  DWORD read = 0;
  if (!::ReadFile(handle_of(fd), buffer, transfer_size(count), &read, &position)) {
    const DWORD error = ::GetLastError();
    // A synchronous read at or past the end says so as an error.
    if (error == ERROR_HANDLE_EOF) return {};
    return windows::error_of(error);
  }
  got = read;
  return {};
}

IoError write_once(int fd, const void* buffer, std::size_t count, std::uint64_t offset,
                   std::size_t& written) {
  written = 0;
  OVERLAPPED position = at_offset(offset);
  DWORD wrote = 0;
  if (!::WriteFile(handle_of(fd), buffer, transfer_size(count), &wrote, &position)) {
    return last_error();
  }
  written = wrote;
  return {};
}

namespace windows {

IoError grow_to(int fd, std::uint64_t length) {
  if (length == 0 || current_length(fd, 0) >= length) return {};
  keep_gap_a_hole(fd, length - 1);
  const char zero = 0;
  std::size_t written = 0;
  if (const IoError error = write_once(fd, &zero, 1, length - 1, written)) return error;
  return written == 1 ? IoError{} : IoError::wrote_nothing();
}

}  // namespace windows

IoError set_length(int fd, std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) {
    return last_error();
  }
  return {};
}

IoError flush_to_storage(int fd) {
  return ::FlushFileBuffers(handle_of(fd)) ? IoError{} : windows::last_error();
}

IoError close_file(UniqueFd& fd) {
  if (!fd.valid()) return {};
  // _close reports a failed CloseHandle as EBADF; the Win32 error says why.
  if (::_close(fd.release()) != 0) return windows::error_of(static_cast<DWORD>(_doserrno));
  return {};
}

std::uint64_t current_length(int fd, std::uint64_t fallback) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(fd), &size) || size.QuadPart < 0) return fallback;
  return static_cast<std::uint64_t>(size.QuadPart);
}

UniqueFd reopen_for_reading(const OpenedFile& file) {
  // The same file, by its handle rather than by its name.
  const HANDLE handle =
      ::ReOpenFile(handle_of(file.fd.get()), GENERIC_READ,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (handle == INVALID_HANDLE_VALUE) return UniqueFd();
  UniqueFd fd;
  if (wrap(handle, OpenMode::read_only, fd)) return UniqueFd();
  // Wine reopens by the name, which may be another file's by now.
  FileIdentity identity;
  if (identity_of(handle, identity) || !(identity == file.identity)) return UniqueFd();
  return fd;
}

// Disks and volumes are refused before anything is read.
DirectReading reopen_for_direct_reading(const OpenedFile&) { return {}; }

const char* temporary_directory() {
  static const std::string directory = [] {
    std::wstring path = temporary_directory_wide();
    // "C:\Users\me\AppData\Local\Temp" as messages name it; a root keeps
    // its backslash.
    if (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return windows::to_utf8(path);
  }();
  return directory.c_str();
}

IoError open_temporary_file(OpenedFile& file) {
  static std::atomic<unsigned> runs{0};
  const std::wstring directory = temporary_directory_wide();
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && (error == ERROR_FILE_EXISTS ||
                                          error == ERROR_ALREADY_EXISTS);
       ++attempt) {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    wchar_t name[64];
    std::swprintf(name, std::size(name), L"kelvaro-%lu-%u-%llx.tmp", ::GetCurrentProcessId(),
                  runs.fetch_add(1), static_cast<unsigned long long>(now.QuadPart));
    // Deleted when its last handle closes, also when the process dies; the
    // cache keeps its pages rather than writing them out.
    const HANDLE handle = ::CreateFileW(
        (directory + name).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
      continue;
    }
    UniqueFd fd;
    if (const IoError failed = wrap(handle, OpenMode::read_write, fd)) return failed;
    return describe(std::move(fd), temporary_directory(), file);
  }
  return windows::error_of(error);
}

// Sharing clusters into a file of its own is not tried on Windows: the
// old bytes are copied aside there.
IoError open_sharing_temporary_file(const OpenedFile&, OpenedFile&) {
  return IoError::unsupported();
}

void advise_will_need(int, ByteRange) {}

std::uint64_t file_size_limit() { return UINT64_MAX; }

// Disks and volumes are refused as they are opened: no device gets here.
IoError claim_landing(const OpenedFile&, ByteRange, DeviceClaims&, std::vector<PartInUse>& in_use) {
  in_use.clear();
  return IoError::unsupported();
}

}  // namespace kelvaro
