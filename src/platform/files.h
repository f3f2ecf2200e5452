// The system's files: opening and measuring them, their identity and their
// file system, one positional read or write, the length, closing. Every
// system has its own implementation under src/platform/; what is built on
// these (whole reads and writes, the copy) is the same everywhere.
//
// A descriptor is the C runtime's `int` on every system; where the system
// works with other handles (Windows), its layer reaches them from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/byte_range.h"
#include "platform/io_error.h"

namespace kelvaro {

// Closes `fd`, ignoring the result.
void close_descriptor(int fd);

// Owns one file descriptor and closes it when destroyed. A descriptor whose
// close result matters (one that was written to) is closed with
// close_file(), which reports the error.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor, ignoring the result; for descriptors only read.
  void reset() {
    if (fd_ >= 0) close_descriptor(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

enum class FileKind { regular, block_device, character_device, other };

// What the copy needs to know about the file system a file lies on.
struct FileSystemTraits {
  // One file has one identity there: two identities are two files. Not so
  // on network, FUSE and overlay file systems, nor where the system does
  // not say what the file system is.
  bool unique_identities = false;
  // Its files lie in memory (tmpfs): their pages are never cold, and
  // allocating a page adds exactly a page to the file's allocation.
  bool in_memory = false;
  // A server copies for it (NFS, SMB), which an in-kernel copy asks of it.
  bool copies_on_server = false;
  // Asked for a file's holes, it also counts data not yet written back as
  // data. Not so on FUSE, whose daemons answer from what has reached them.
  bool reports_holes = false;
  // The unit it allocates space in; 0 where not known.
  std::uint64_t block_size = 0;
  // A code for its type (statfs's magic number on Linux, a number of the
  // layer's for each kind on Windows); 0 where the layer does not know it.
  // Two file systems of one type have one code, which the planner compares
  // before it offers to share blocks; above the layer it says nothing else.
  std::uint64_t type = 0;
  // A seek for the next hole reads the entry of every page from the offset
  // up to that hole (tmpfs), which in a file of data is its end: one seek
  // costs what the rest of the file holds, however short the range it is
  // asked about.
  bool seeking_walks_pages = false;
};

// A file's identity: two open files with equal identities are one file.
struct FileIdentity {
  std::uint64_t device = 0;  // st_dev, or a volume's serial number
  std::uint64_t file = 0;    // st_ino, or a file id
  std::uint64_t file_high = 0;  // the upper half of a 128-bit file id

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An open file and what the copy needs to know about it, as it was when
// the file was opened.
struct OpenedFile {
  const char* path = "";  // exactly as the user gave it
  UniqueFd fd;
  std::uint64_t length = 0;  // measured by seeking to the end
  FileKind kind = FileKind::other;
  FileIdentity identity;
  std::uint64_t special_device = 0;  // a device file's device number, else 0
  FileSystemTraits file_system;

  bool regular() const { return kind == FileKind::regular; }
};

enum class OpenMode { read_only, read_write };

// Opens `path` without creating, truncating or appending, and measures it
// by seeking to its end. Never blocks: a FIFO is refused because it cannot
// be measured (ESPIPE). A directory is refused with EISDIR even where
// opening it for reading would succeed.
IoError open_file(const char* path, OpenMode mode, OpenedFile& file);

// One positional read of up to `count` bytes at `offset`: `got` is what
// arrived, 0 at the end of the file. EINTR is returned, not retried.
IoError read_once(int fd, void* buffer, std::size_t count, std::uint64_t offset,
                  std::size_t& got);

// One positional write of up to `count` bytes at `offset`. EINTR is
// returned, not retried.
IoError write_once(int fd, const void* buffer, std::size_t count, std::uint64_t offset,
                   std::size_t& written);

// One write at the descriptor's own position (a terminal, a pipe).
IoError write_here_once(int fd, const void* buffer, std::size_t count, std::size_t& written);

// Sets the file's length, retrying after EINTR.
IoError set_length(int fd, std::uint64_t length);

// Waits until the file's data written so far is on its storage (the data
// a device holds in memory for it, too), retrying after EINTR.
IoError flush_to_storage(int fd);

// Closes the descriptor and reports a failed close. The descriptor is
// released either way: after EINTR Linux has already closed it, so
// retrying could close an unrelated descriptor.
IoError close_file(UniqueFd& fd);

// The file's current length, or `fallback` when it cannot be had.
std::uint64_t current_length(int fd, std::uint64_t fallback);

// A descriptor of its own, for reading, on the file `file` is open on, so
// that its reads keep a read-ahead of their own; an invalid one where the
// file cannot be opened again.
UniqueFd reopen_for_reading(const OpenedFile& file);

// A descriptor of its own for reading the block device `file` is open on
// past the device's page cache (O_DIRECT), where the device's bytes go
// straight into the reader's buffer; its reads must lie on whole blocks of
// `alignment` bytes (offset, length and buffer address alike). The system
// first writes out what the page cache holds of a range and has not
// written yet, so a read sees what one through the cache would. Invalid
// where the file is no block device, or the system or the device refuses.
struct DirectReading {
  UniqueFd fd;
  std::uint64_t alignment = 0;
};

DirectReading reopen_for_direct_reading(const OpenedFile& file);

// The directory that temporary files go in, as messages name it.
const char* temporary_directory();

// Opens a new, empty file for reading and writing in
// temporary_directory() that is gone once closed, and measures it as
// open_file does.
IoError open_temporary_file(OpenedFile& file);

// Opens a new, empty file for reading and writing on the file system
// `file` lies on, in its directory, that is gone once closed (O_TMPFILE),
// to share blocks with `file`; unsupported where that file system cannot
// share blocks, as far as the system tells, or where there is no such
// file.
IoError open_sharing_temporary_file(const OpenedFile& file, OpenedFile& temporary);

// Asks the system to read `range` of the file into memory ahead of use;
// nothing where it cannot.
void advise_will_need(int fd, ByteRange range);

// The process's limit on the size of files it writes; none: no limit.
std::uint64_t file_size_limit();

// Something that holds part of a block device: a mounted file system, a
// device mapper or RAID device built on it, swap, a program that opened it
// exclusively.
struct PartInUse {
  enum class Kind {
    device,     // the device itself
    partition,  // a partition of it, `name`, whose bytes are `range` of the device
    // The device or a partition of it; which, and where its partitions
    // lie, the system does not show.
    device_or_partition,
    // Another device over the same file as the device (a loop device over
    // its backing file, or a partition of one), `name`, which reads
    // `range` of the device.
    same_file,
  };
  Kind kind = Kind::device;
  std::string name;  // its device node, such as /dev/sdb1 or /dev/loop1
  ByteRange range;
};

// The tool's own exclusive claims on a device or on partitions of it,
// which keep anything else from mounting or claiming them while the tool
// writes there.
class DeviceClaims {
 public:
  void hold(UniqueFd claim) { held_.push_back(std::move(claim)); }
  // Lets them go, once nothing more is written there.
  void release() { held_.clear(); }

 private:
  std::vector<UniqueFd> held_;
};

// Finds out whether `landing` of the block device `device` overlaps
// anything in use, in `in_use` (empty: nothing), and claims for the run
// what the system lets the tool claim of the rest there: the device
// itself, or else each partition the landing overlaps; and in the same way
// each other device over the same file that reads the landing's bytes.
// Unsupported where the system does not say what is in use.
IoError claim_landing(const OpenedFile& device, ByteRange landing, DeviceClaims& claims,
                      std::vector<PartInUse>& in_use);

}  // namespace kelvaro
