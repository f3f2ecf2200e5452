// The file layer: opening and measuring files, and reads and writes that
// handle short counts and EINTR. Every call here that can fail, and every
// call of the layers above that touches a file, reports how it failed as
// an IoError; a default-constructed IoError means success.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "unique_fd.h"

namespace kelvaro {

// How a call failed: the errno the system gave, or a write that reported
// no byte written, for which the system gives no errno and which retrying
// could repeat forever.
class IoError {
 public:
  constexpr IoError() = default;
  static IoError from_errno(int code) { return IoError(code, false); }
  // The calling thread's errno.
  static IoError last() { return IoError(errno, false); }
  static constexpr IoError wrote_nothing() { return IoError(0, true); }

  explicit operator bool() const { return code_ != 0 || wrote_nothing_; }
  // The errno, or 0 where the system gave none.
  int code() const { return code_; }
  bool is(int code) const { return code_ == code && !wrote_nothing_; }
  // The system's description, as the tool prints it.
  const char* describe() const;

 private:
  constexpr IoError(int code, bool wrote_nothing) : code_(code), wrote_nothing_(wrote_nothing) {}
  int code_ = 0;
  bool wrote_nothing_ = false;
};

enum class FileKind { regular, block_device, character_device, other };

// An open file and what the copy needs to know about it, as it was when
// the file was opened.
struct OpenedFile {
  const char* path = "";  // exactly as the user gave it
  UniqueFd fd;
  std::uint64_t length = 0;  // measured by seeking to the end
  FileKind kind = FileKind::other;
  dev_t device = 0;          // st_dev
  ino_t inode = 0;           // st_ino
  dev_t special_device = 0;  // st_rdev of a device file, else 0
  long file_system = 0;      // statfs f_type
  std::uint64_t file_system_block = 0;  // statfs f_bsize

  bool regular() const { return kind == FileKind::regular; }
};

enum class OpenMode { read_only, read_write };

// Opens `path` without creating, truncating or appending, and measures it
// by seeking to its end. Never blocks: a FIFO is opened non-blocking and
// then refused because it cannot be measured (ESPIPE). A directory is
// refused with EISDIR even where opening it for reading would succeed.
IoError open_file(const char* path, OpenMode mode, OpenedFile& file);

// Reads up to `count` bytes at `offset`, retrying after EINTR and short
// reads until `count` bytes have arrived or the file ends; `got` is less
// than `count` only at the end of the file.
IoError pread_full(int fd, void* buffer, std::size_t count, std::uint64_t offset,
                   std::size_t& got);

// Writes `count` bytes at `offset`, retrying after EINTR and short writes;
// `written` is the number written before any failure.
IoError pwrite_full(int fd, const void* buffer, std::size_t count, std::uint64_t offset,
                    std::size_t& written);

// Writes all of `data` at the descriptor's position, as pwrite_full does.
IoError write_all(int fd, const void* data, std::size_t size);

// Makes the file at least `length` long without ever making it shorter,
// as setting the length could when another run grows the same file
// meanwhile: a zero byte is written at the last offset when the file is
// shorter. That byte must be one the caller may write.
IoError extend_to(int fd, std::uint64_t length);

// Sets the file's length, retrying after EINTR.
IoError set_length(int fd, std::uint64_t length);

// Closes the descriptor and reports a failed close. The descriptor is
// released either way: after EINTR Linux has already closed it, so
// retrying could close an unrelated descriptor.
IoError close_file(UniqueFd& fd);

// The file's current length by fstat, or `fallback` when it cannot be had.
std::uint64_t current_length(int fd, std::uint64_t fallback);

// The directory that temporary files go in.
inline constexpr const char* temporary_directory = "/tmp";

// Opens a new, empty file for reading and writing that has no name, so
// that it is gone once closed, in temporary_directory, and measures it as
// open_file does.
IoError open_temporary_file(OpenedFile& file);

// A descriptor of its own, for reading, on the file that `fd` is open on
// (through /proc/self/fd); an invalid one where it cannot be opened again.
UniqueFd reopen_for_reading(int fd);

}  // namespace kelvaro
