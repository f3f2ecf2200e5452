// What the reservation asks of the destination and its file system, as one
// interface: the system's calls for a real file (SystemFileSpace), or a
// fake file system in the reservation's unit test, which can fail any step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_range.h"
#include "platform/io_error.h"
#include "platform/files.h"
#include "platform/space.h"

namespace kelvaro {

class FileSpace {
 public:
  virtual ~FileSpace() = default;

  // Whether the file is a regular file, which has a length and space to
  // give back (a device has neither).
  virtual bool regular() const = 0;
  // The file system's block, its unit of allocation; 0 when not known.
  virtual std::uint64_t block_size() const = 0;
  // Whether the file lies in memory (tmpfs), where allocating a page adds
  // exactly a page to the file's allocation.
  virtual bool in_memory() const = 0;
  virtual std::uint64_t page_size() const = 0;
  // As platform/space.h's functions of the same names, on this file.
  virtual std::uint64_t allocation_unit() = 0;
  virtual std::uint64_t allocated_blocks() = 0;
  virtual MapStatus list_allocated(ByteRange range, std::size_t max_extents, Extents kinds,
                                   std::vector<ByteRange>& extents, IoError& write_back_error) = 0;
  virtual IoError allocate_keeping_length(ByteRange range) = 0;
  virtual IoError punch_hole(ByteRange range) = 0;
  // As data_runs.h's list_seek_holes.
  virtual bool list_seek_holes(ByteRange range, std::size_t max_holes,
                               std::vector<ByteRange>& holes) = 0;
  // As file_io.h's pread_full.
  virtual IoError read(void* buffer, std::size_t count, std::uint64_t offset,
                       std::size_t& got) = 0;
  virtual std::uint64_t current_length(std::uint64_t fallback) = 0;
  virtual IoError set_length(std::uint64_t length) = 0;
};

// An open file's space, through the system's calls.
class SystemFileSpace final : public FileSpace {
 public:
  // `file` must outlive this.
  explicit SystemFileSpace(const OpenedFile& file) : file_(file) {}

  bool regular() const override;
  std::uint64_t block_size() const override;
  bool in_memory() const override;
  std::uint64_t page_size() const override;
  std::uint64_t allocation_unit() override;
  std::uint64_t allocated_blocks() override;
  MapStatus list_allocated(ByteRange range, std::size_t max_extents, Extents kinds,
                           std::vector<ByteRange>& extents, IoError& write_back_error) override;
  IoError allocate_keeping_length(ByteRange range) override;
  IoError punch_hole(ByteRange range) override;
  bool list_seek_holes(ByteRange range, std::size_t max_holes,
                       std::vector<ByteRange>& holes) override;
  IoError read(void* buffer, std::size_t count, std::uint64_t offset, std::size_t& got) override;
  std::uint64_t current_length(std::uint64_t fallback) override;
  IoError set_length(std::uint64_t length) override;

 private:
  const OpenedFile& file_;
};

}  // namespace kelvaro
