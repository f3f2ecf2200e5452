/*
 * Passes each question and request about the destination's space on to the opened file or to a
 * namespace function working on it. It adds no retry, cache or check of its own, so results and
 * errors reach the caller unchanged. Block size and the in-memory flag are fields of the opened
 * file, while the allocation count and the length are asked for anew at each call.
 */
#include "file_space.h"

#include "io/data_runs.h"
#include "io/file_io.h"
#include "platform/system.h"

namespace kelvaro {

bool SystemFileSpace::regular() const { return file_.regular(); }

std::uint64_t SystemFileSpace::block_size() const { return file_.file_system.block_size; }

bool SystemFileSpace::in_memory() const { return file_.file_system.in_memory; }

// The qualifier is needed: a plain page_size() would find this member first and call itself
// without end.
std::uint64_t SystemFileSpace::page_size() const { return kelvaro::page_size(); }

std::uint64_t SystemFileSpace::allocation_unit() { return kelvaro::allocation_unit(file_.fd.get()); }

std::uint64_t SystemFileSpace::allocated_blocks() {
  return kelvaro::allocated_blocks(file_.fd.get());
}

// Extents are appended, and a failure part-way leaves those already found in the vector, so the
// list counts only when the status is `listed`.
MapStatus SystemFileSpace::list_allocated(ByteRange range, std::size_t max_extents, Extents kinds,
                                          std::vector<ByteRange>& extents,
                                          IoError& write_back_error) {
  return kelvaro::list_allocated(file_.fd.get(), range, max_extents, kinds, extents,
                                 write_back_error);
}

IoError SystemFileSpace::allocate_keeping_length(ByteRange range) {
  return kelvaro::allocate_keeping_length(file_.fd.get(), range);
}

IoError SystemFileSpace::punch_hole(ByteRange range) {
  return kelvaro::punch_hole(file_.fd.get(), range);
}

bool SystemFileSpace::list_seek_holes(ByteRange range, std::size_t max_holes,
                                      std::vector<ByteRange>& holes) {
  return kelvaro::list_seek_holes(file_, range, max_holes, holes);
}

IoError SystemFileSpace::read(void* buffer, std::size_t count, std::uint64_t offset,
                              std::size_t& got) {
  return pread_full(file_.fd.get(), buffer, count, offset, got);
}

std::uint64_t SystemFileSpace::current_length(std::uint64_t fallback) {
  return kelvaro::current_length(file_.fd.get(), fallback);
}

IoError SystemFileSpace::set_length(std::uint64_t length) {
  return kelvaro::set_length(file_.fd.get(), length);
}

}  // namespace kelvaro
