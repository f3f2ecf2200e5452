// Files for tests: scratch directories, contents with a pattern that shows a
// misplaced byte, and the result every copy must give.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaro::testing {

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
