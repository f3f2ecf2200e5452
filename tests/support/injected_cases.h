// What the suites that fail runs on purpose share: the geometry of their
// traced cases, and the files and operands built from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "tool_runner.h"

namespace kelvaro::testing::injected {

// Why the Windows build skips these tests.
inline constexpr const char* needs_the_linux_build =
    "strace and the preload library inject faults into the Linux build's "
    "system calls";

// The common geometry of the traced cases: a 4 MiB source, a 3.5 MiB
// destination, and a 3 MiB block from 0x10000 that moves in two pieces
// through the buffered path.
inline constexpr std::uint64_t source_size = 4 * MiB;
inline constexpr std::uint64_t destination_size = 0x380000;
inline constexpr std::uint64_t block_start = 0x10000;
inline constexpr std::uint64_t block_length = 3 * MiB;
// The buffered path's pieces.
inline constexpr std::uint64_t piece = 2 * MiB;
// Lands inside the destination, below the block's source offset: pieces go
// front to back.
inline constexpr std::uint64_t to_inside = 0x8000;
// Lands above the source offset and grows the destination to 0x400000.
// Two files cannot overlap, so pieces go front to back here too, where the
// tool can tell two files apart (goes_back_to_front).
inline constexpr std::uint64_t to_growing = 0x100000;
// Its first piece already reaches past the destination's end.
inline constexpr std::uint64_t to_mostly_past_end = 0x300000;

inline std::vector<std::string> block_args(const std::string& source,
                                    const std::string& destination, std::uint64_t to) {
  return {source, destination, hex(block_start), hex(block_start + block_length), hex(to)};
}

inline void append_args(std::string& command, const std::vector<std::string>& args) {
  for (const std::string& arg : args) command.append(" ").append(shell_quote(arg));
}

inline std::string printed_length(std::uint64_t to) {
  return hex(block_length) + (to + block_length > destination_size ? warning_text : "");
}

// Whether the pieces of a block landing at `to` go back to front: where the
// tool's system layer cannot tell two files apart (it knows no file system
// types), two files may be one, and a block that moves up within one goes
// back to front.
inline bool goes_back_to_front(std::uint64_t to) {
  return to > block_start && !tool_has(Interface::file_system_types);
}

// The traced cases' two files with the common geometry's contents, named
// by the scratch directory's real path, which is what strace's -P matches.
struct TracedFiles {
  ScratchDir dir;
  std::string src = real_path(dir.path()) + "/src";
  std::string dst = real_path(dir.path()) + "/dst";
  std::string source = pattern_bytes(source_size, 1);
  std::string original = pattern_bytes(destination_size, 2);

  TracedFiles() {
    write_file(src, source);
    write_file(dst, original);
  }
};

}  // namespace kelvaro::testing::injected
