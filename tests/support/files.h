// Files for tests: scratch directories, contents with a pattern that shows a
// misplaced byte, and the result every copy must give.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// Every offset the tests compute, pass to a system call or compare is 64
// bits wide, also in a 32-bit build: the test targets are built with
// _FILE_OFFSET_BITS=64, as the tool is.
static_assert(sizeof(off_t) == 8, "the tests need a 64-bit off_t (_FILE_OFFSET_BITS=64)");

namespace kelvaro::testing {

inline constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// `value`, a 64-bit offset or length, as an index into or the size of
// bytes held in memory. Throws where it does not fit in size_t (in a 32-bit
// build), so that no test goes on with a value cut short.
inline std::size_t to_size(std::uint64_t value) {
  const auto size = static_cast<std::size_t>(value);
  if (size != value) throw std::out_of_range("an offset past what memory can hold");
  return size;
}

// A fresh directory under the system's temporary directory (or `parent`),
// removed with everything in it when the object is destroyed.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent = "");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// Returns `size` bytes of a fixed pattern that differs at every offset
// modulo a large prime, so a misplaced byte shows.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// The destination after copying source[start, start + length) to `to`
// through a separate buffer, a gap before `to` reading as zero bytes: what
// every copy, in any direction and through any path, must give.
std::string expected_copy(std::string destination, const std::string& source,
                          std::uint64_t start, std::uint64_t length, std::uint64_t to);

}  // namespace kelvaro::testing
