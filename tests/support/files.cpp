/*
 * Makes and removes the directories that tests work in, and builds, stores and reads back the byte
 * strings they compare. A ScratchDir owns one directory from its construction, which creates it or
 * throws, to its destruction, which deletes the tree; its own read and write only add the path and
 * hand over to the free functions. The pattern and the expected copy are computed in memory alone.
 * A file that cannot be opened throws, whereas clean-up ignores errors.
 */
#include "files.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kelvaro::testing {

ScratchDir::ScratchDir(const std::string& parent) {
  namespace fs = std::filesystem;
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : fs::temp_directory_path().string();
  }
  // A name no other directory has, made as mkdtemp makes it: created, not
  // found free, so that two runs never share one; readable by its owner
  // alone.
  thread_local std::mt19937_64 names(std::random_device{}() ^
                               static_cast<std::uint64_t>(
                                   std::chrono::steady_clock::now().time_since_epoch().count()));
  std::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06llx",
                  static_cast<unsigned long long>(names() & 0xffffff));
    const std::string candidate = base + "/kelvaro-test-" + suffix;
    // False without an error means that the directory already exists, so the loop draws another
    // name; a real error, such as a missing parent, ends the loop at once.
    if (fs::create_directory(candidate, error)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
      path_ = candidate;
      return;
    }
    if (error) break;
  }
  throw std::runtime_error("cannot make a scratch directory in " + base + ": " +
                           (error ? error.message() : std::string("every name was taken")));
}

ScratchDir::~ScratchDir() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // A test may leave a file or directory without write permission.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows symbolic links, so links are left out: otherwise the change would reach
    // a directory outside the tree. The permissions must be back before the iterator steps on,
    // because that step opens the directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  write_file(file(name), bytes);
}

std::string ScratchDir::read(const std::string& name) const { return read_file(file(name)); }

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2166136261u ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 16777619u + static_cast<std::uint32_t>(i % 65521);
    // The arithmetic wraps at 32 bits by design, and the top byte is the one that all lower bits
    // carry into. Nothing depends on `size`, so a shorter pattern is a prefix of a longer one with
    // the same seed.
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  // Reads to the end without asking for a size, so it also works for files in /proc, which report
  // a size of 0. An empty file gives "".
  content << in.rdbuf();
  return content.str();
}

std::string expected_copy(std::string destination, const std::string& source,
                          std::uint64_t start, std::uint64_t length, std::uint64_t to) {
  // With destination "abc", length 2 and `to` 5, the size grows from 3 to 7 and bytes 3 and 4 stay
  // zero as the gap. The source range must lie within `source`, since replace would insert fewer
  // bytes and shorten the result.
  if (destination.size() < to + length) destination.resize(to_size(to + length), '\0');
  destination.replace(to_size(to), to_size(length), source, to_size(start), to_size(length));
  return destination;
}

}  // namespace kelvaro::testing
