// Memory of the process's own that holds bytes for a while (the old bytes
// a run keeps until it ends): its room reserved at once, each part made
// present as it is about to be filled, in huge pages where the system
// gives them quickly; and how much memory the system has to give.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/byte_range.h"
#include "platform/io_error.h"

namespace kelvaro {

class HeldMemory {
 public:
  // Room for `size` bytes, none of it present yet; none where the system
  // cannot reserve that much.
  static std::unique_ptr<HeldMemory> reserve(std::uint64_t size);
  ~HeldMemory();
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

  char* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  // Makes `range` present, ahead of the bytes that are about to fill it;
  // out_of_memory where the memory cannot be had. Threads may make
  // disjoint ranges present at once.
  IoError make_present(ByteRange range);

 private:
  HeldMemory(char* data, std::uint64_t size) : data_(data), size_(size) {}
  char* data_;
  std::uint64_t size_;
  // Huge pages came slowly: the rest comes in the system's small pages.
  std::atomic<bool> small_pages_{false};
};

// How much memory the system could give this process now without taking
// it from others (on Linux MemAvailable, or less where the limit of the
// process's control group leaves less); none where the system does not say.
std::optional<std::uint64_t> available_memory();

}  // namespace kelvaro
