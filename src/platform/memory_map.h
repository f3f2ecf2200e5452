// A writable mapping of part of a file, for copying straight into the
// file's pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/byte_range.h"

namespace kelvaro {

class WritableMapping {
 public:
  // Maps `range` of the file, which must lie inside its length, shared
  // and writable; none where the system cannot.
  static std::unique_ptr<WritableMapping> map(int fd, ByteRange range);
  ~WritableMapping();
  WritableMapping(const WritableMapping&) = delete;
  WritableMapping& operator=(const WritableMapping&) = delete;

  // The byte of the mapping that is the file's byte `offset`.
  char* at(std::uint64_t offset) const { return base_ + (offset - range_.begin); }
  const ByteRange& range() const { return range_; }
  // Maps `range` of the file's pages into the process ahead of a copy into
  // them, as the system does it quickest: where the file system does not
  // track writes to mapped pages (tmpfs), the copy then takes no fault.
  // False where the system cannot.
  bool populate(ByteRange range) const;
  // Drops `range` of the file's pages from the process, so that its
  // resident set stays small; they stay in the page cache to be written
  // back.
  void release(ByteRange range) const;
  // Unmaps it from a worker process that is about to end and holds a copy
  // of the mapping its starter owns. Pages the file system could not give
  // fault on every read, and a memory checker reads every page at the end.
  void unmap_in_ending_worker() const;

 private:
  WritableMapping(char* base, ByteRange range) : base_(base), range_(range) {}
  char* base_;
  ByteRange range_;
};

}  // namespace kelvaro
