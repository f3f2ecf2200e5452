/*
 * Carries out on real files and memory what keeping old bytes asks for: finding data in the
 * destination, opening temporary files, sharing blocks or copying bytes between files, and
 * reserving memory. Files go by small numbers instead of descriptors: opening a temporary stores
 * it in one list and hands out its number, and fd_of turns numbers back into descriptors for
 * room_for, share, read and write. The list owns the temporaries until close_files drops them all
 * at once.
 */
#include "keeping_space.h"

#include "io/data_runs.h"
#include "io/file_io.h"
#include "platform/system.h"
#include "platform/transfer.h"

namespace kelvaro {
namespace {

// Owns the HeldMemory, which is destroyed with this adapter, so a pointer from data() must not be
// used after that.
class SystemKeptMemory final : public KeptMemory {
 public:
  explicit SystemKeptMemory(std::unique_ptr<HeldMemory> memory) : memory_(std::move(memory)) {}
  char* data() override { return memory_->data(); }
  IoError make_present(ByteRange range) override { return memory_->make_present(range); }

 private:
  std::unique_ptr<HeldMemory> memory_;
};

}  // namespace

bool SystemKeepingSpace::regular() const { return destination_.regular(); }

bool SystemKeepingSpace::block_device() const {
  return destination_.kind == FileKind::block_device;
}

std::uint64_t SystemKeepingSpace::block_size() const { return destination_.file_system.block_size; }

ByteRange SystemKeepingSpace::next_data(std::uint64_t offset, std::uint64_t end) {
  return kelvaro::next_data(destination_, offset, end);
}

MapStatus SystemKeepingSpace::list_written(ByteRange range, std::size_t max_extents,
                                           std::vector<ByteRange>& extents) {
  IoError write_back_error;
  return list_allocated(destination_.fd.get(), range, max_extents, Extents::written, extents,
                        write_back_error);
}

bool SystemKeepingSpace::overwrites_in_new_blocks() {
  return kelvaro::overwrites_in_new_blocks(destination_.fd.get());
}

IoError SystemKeepingSpace::zero_keeping_space(ByteRange range) {
  return kelvaro::zero_keeping_space(destination_.fd.get(), range);
}

IoError SystemKeepingSpace::punch_hole(ByteRange range) {
  return kelvaro::punch_hole(destination_.fd.get(), range);
}

IoError SystemKeepingSpace::flush() { return flush_to_storage(destination_.fd.get()); }

IoError SystemKeepingSpace::open_sharing_file(File& file) {
  OpenedFile temporary;
  if (IoError error = open_sharing_temporary_file(destination_, temporary)) return error;
  temporaries_.push_back(std::move(temporary));
  // The size after the push is the number: the first temporary gets 1, the second 2. A failed open
  // returns earlier and adds nothing to the list.
  file = temporaries_.size();
  return {};
}

IoError SystemKeepingSpace::open_aside_file(File& file, bool& beside) {
  OpenedFile temporary;
  if (IoError error = open_temporary_file(temporary)) return error;
  // Read before `temporary` is moved from; a destination that is not a regular file never counts
  // as beside.
  beside = destination_.regular() && temporary.identity.device == destination_.identity.device;
  temporaries_.push_back(std::move(temporary));
  file = temporaries_.size();
  return {};
}

// Numbers given out before this must not be used again: the next temporary opened gets 1 once
// more.
void SystemKeepingSpace::close_files() { temporaries_.clear(); }

std::unique_ptr<KeptMemory> SystemKeepingSpace::reserve_memory(std::uint64_t size) {
  std::unique_ptr<HeldMemory> memory = HeldMemory::reserve(size);
  if (!memory) return nullptr;
  return std::make_unique<SystemKeptMemory>(std::move(memory));
}

std::optional<std::uint64_t> SystemKeepingSpace::available_memory() {
  return kelvaro::available_memory();
}

unsigned SystemKeepingSpace::threads() { return usable_cpus(); }

int SystemKeepingSpace::fd_of(File file) const {
  // Numbers start at 1, so 3 means temporaries_[2]. The index is not checked, so the number must
  // come from an open since the last close_files.
  return file == destination ? destination_.fd.get() : temporaries_[file - 1].fd.get();
}

IoError SystemKeepingSpace::room_for(File file, std::uint64_t bytes) {
  return kelvaro::room_for(fd_of(file), bytes);
}

IoError SystemKeepingSpace::share(File from, std::uint64_t from_offset, File to,
                                  std::uint64_t to_offset, std::uint64_t size) {
  return share_blocks(fd_of(from), from_offset, fd_of(to), to_offset, size);
}

IoError SystemKeepingSpace::read(File file, void* buffer, std::size_t count, std::uint64_t offset,
                                 std::size_t& got) {
  return pread_full(fd_of(file), buffer, count, offset, got);
}

IoError SystemKeepingSpace::write(File file, const void* buffer, std::size_t count,
                                  std::uint64_t offset, std::size_t& written) {
  return pwrite_full(fd_of(file), buffer, count, offset, written);
}

}  // namespace kelvaro
