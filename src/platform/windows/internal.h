// What the files of the Windows layer share: reaching a descriptor's
// HANDLE, translating Win32 errors into errno values, converting text
// between UTF-8 and UTF-16, and what the volume a file lies on supports.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs; WIN32_LEAN_AND_MEAN leaves it out.
#include <winioctl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_range.h"
#include "platform/io_error.h"
#include "platform/system_error.h"
#include "platform/space.h"

namespace kelvaro::windows {

// The HANDLE behind a C runtime descriptor; INVALID_HANDLE_VALUE for one
// that is not open.
HANDLE handle_of(int fd);

// The errno value that says what Win32 error `error` says. Errors without
// an errno of their own keep their Win32 code (see IoError::describe), so
// that the message still says what went wrong.
int errno_of(DWORD error);
inline IoError error_of(DWORD error) { return error_of_errno(errno_of(error)); }
inline IoError last_error() { return error_of(::GetLastError()); }

// The errno value that stands for Win32 error `error` where no errno says
// the same, and the Win32 error such a value stands for (0: none).
inline constexpr int unmapped_error_base = 0x20000000;
DWORD windows_error_in(int code);

// `text` (UTF-16, as Windows keeps names) in UTF-8. A lone surrogate, which
// Windows allows in a name, is kept as the three bytes that would encode
// it (WTF-8), so that the conversion back gives the same name.
std::string to_utf8(std::wstring_view text);

// `text` (UTF-8, or WTF-8 as to_utf8 gives it) in UTF-16; none where it is
// not well-formed.
std::optional<std::wstring> to_utf16(std::string_view text);

// How much of `text` to_utf16 can take as whole characters: all of it but
// a character that is cut off at the end, which the next piece completes.
std::size_t whole_characters(std::string_view text);

// The arguments that follow the program's name on a Windows command line,
// split as CommandLineToArgvW splits it, in UTF-8; none where it cannot be
// split.
std::optional<std::vector<std::string>> arguments_of_command_line(const wchar_t* command_line);

// Puts back the console mode of standard error that prepare_process
// changed: the console is the shell's as well.
void restore_console_mode();

// The console handler (interrupt.cpp): records Ctrl-C, Ctrl-Break, the
// console closing and the session ending for interrupt_signal().
BOOL WINAPI record_console_request(DWORD event);

// What the volume that `handle` lies on says of itself.
struct VolumeTraits {
  bool known = false;
  DWORD flags = 0;             // FILE_SUPPORTS_SPARSE_FILES and the like
  std::wstring file_system;    // "NTFS", "ReFS", "FAT32", "exFAT", ...
};
VolumeTraits volume_of(HANDLE handle);

// The cluster size of the volume `handle` lies on; 0 where not told.
std::uint64_t cluster_size_of(HANDLE handle);

// Whether the file is a sparse file (FILE_ATTRIBUTE_SPARSE_FILE).
bool is_sparse(HANDLE handle);

// Makes the file a sparse file, where its volume supports them and it is
// not one already, so that ranges never written stay holes; false where it
// is not (and cannot be made) one.
bool make_sparse(HANDLE handle);

// Makes the file at least `length` long, never shorter, by writing a zero
// byte at its last offset where it is shorter (file_io.h's extend_to, for
// the layer itself); the gap stays a hole where it can.
IoError grow_to(int fd, std::uint64_t length);

// A write at `offset` past the file's end would leave a gap this long at
// least: a gap that could stay a hole.
inline constexpr std::uint64_t sparse_unit = 64 * 1024;

// The allocated ranges that FSCTL_QUERY_ALLOCATED_RANGES lists for `range`
// as far as they go, and whether the list reaches the end of the range.
struct AllocatedRanges {
  std::vector<ByteRange> ranges;  // in order, each clipped to the range
  bool complete = false;
};

// The run of data at or after `offset` and before `end` that `listed`, the
// allocated ranges listed from `offset` on, shows.
DataSeek data_in(const AllocatedRanges& listed, std::uint64_t offset, std::uint64_t end);

}  // namespace kelvaro::windows
