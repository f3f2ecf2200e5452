// What the keeping of the old bytes asks of the destination and of the
// places it keeps them in (memory, temporary files, blocks shared into a
// temporary file), as one interface: the system's calls for a real file
// (SystemKeepingSpace), or a fake in the keeping's unit test, which can
// fail any call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/byte_range.h"
#include "platform/files.h"
#include "platform/held_memory.h"
#include "platform/io_error.h"
#include "platform/space.h"

namespace kelvaro {

// Memory the old bytes are kept in, as platform/held_memory.h's.
class KeptMemory {
 public:
  virtual ~KeptMemory() = default;
  virtual char* data() = 0;
  // Makes `range` present before bytes are read into it; threads may make
  // disjoint ranges present at once.
  virtual IoError make_present(ByteRange range) = 0;
};

class KeepingSpace {
 public:
  // A file the keeping reads or writes: the destination, or one of the
  // temporary files that hold its old bytes.
  using File = std::size_t;
  static constexpr File destination = 0;

  virtual ~KeepingSpace() = default;

  // The destination: a regular file (it has a length and holes) or a
  // block device; the file system's block, 0 where not known.
  virtual bool regular() const = 0;
  virtual bool block_device() const = 0;
  virtual std::uint64_t block_size() const = 0;
  // As data_runs.h's next_data, on the destination.
  virtual ByteRange next_data(std::uint64_t offset, std::uint64_t end) = 0;
  // As space.h's functions of the same names, on the destination (its
  // written extents only).
  virtual MapStatus list_written(ByteRange range, std::size_t max_extents,
                                 std::vector<ByteRange>& extents) = 0;
  virtual bool overwrites_in_new_blocks() = 0;
  virtual IoError zero_keeping_space(ByteRange range) = 0;
  virtual IoError punch_hole(ByteRange range) = 0;
  // As files.h's flush_to_storage, on the destination.
  virtual IoError flush() = 0;

  // A new temporary file on the destination's file system that can share
  // its blocks (unsupported where that file system cannot), and one in the
  // temporary directory, `beside` where that lies on the destination's file
  // system; each gone once closed.
  virtual IoError open_sharing_file(File& file) = 0;
  virtual IoError open_aside_file(File& file, bool& beside) = 0;
  virtual void close_files() = 0;
  // Room for `size` bytes of memory, none of it present yet; none where it
  // cannot be had.
  virtual std::unique_ptr<KeptMemory> reserve_memory(std::uint64_t size) = 0;
  // As held_memory.h's available_memory.
  virtual std::optional<std::uint64_t> available_memory() = 0;
  // How many threads may copy aside at once: the CPUs the process may use.
  virtual unsigned threads() = 0;

  // Between the destination and those files: as space.h's room_for, on
  // the file system `file` lies on; as transfer.h's share_blocks; and as
  // file_io.h's pread_full and pwrite_full. Safe from several threads.
  virtual IoError room_for(File file, std::uint64_t bytes) = 0;
  virtual IoError share(File from, std::uint64_t from_offset, File to, std::uint64_t to_offset,
                        std::uint64_t size) = 0;
  virtual IoError read(File file, void* buffer, std::size_t count, std::uint64_t offset,
                       std::size_t& got) = 0;
  virtual IoError write(File file, const void* buffer, std::size_t count, std::uint64_t offset,
                        std::size_t& written) = 0;
};

// The keeping of an open destination, through the system's calls.
class SystemKeepingSpace final : public KeepingSpace {
 public:
  // `file`, the destination, must outlive this.
  explicit SystemKeepingSpace(const OpenedFile& file) : destination_(file) {}

  bool regular() const override;
  bool block_device() const override;
  std::uint64_t block_size() const override;
  ByteRange next_data(std::uint64_t offset, std::uint64_t end) override;
  MapStatus list_written(ByteRange range, std::size_t max_extents,
                         std::vector<ByteRange>& extents) override;
  bool overwrites_in_new_blocks() override;
  IoError zero_keeping_space(ByteRange range) override;
  IoError punch_hole(ByteRange range) override;
  IoError flush() override;
  IoError open_sharing_file(File& file) override;
  IoError open_aside_file(File& file, bool& beside) override;
  void close_files() override;
  std::unique_ptr<KeptMemory> reserve_memory(std::uint64_t size) override;
  std::optional<std::uint64_t> available_memory() override;
  unsigned threads() override;
  IoError room_for(File file, std::uint64_t bytes) override;
  IoError share(File from, std::uint64_t from_offset, File to, std::uint64_t to_offset,
                std::uint64_t size) override;
  IoError read(File file, void* buffer, std::size_t count, std::uint64_t offset,
               std::size_t& got) override;
  IoError write(File file, const void* buffer, std::size_t count, std::uint64_t offset,
                std::size_t& written) override;

 private:
  int fd_of(File file) const;

  const OpenedFile& destination_;
  // File n is temporaries_[n - 1].
  std::vector<OpenedFile> temporaries_;
};

}  // namespace kelvaro
