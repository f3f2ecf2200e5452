// The range copy command: the checks of the block against both files, the
// copy, and what is reported.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "copy/copy.h"

namespace kelvaro {

// What a run prints on standard output, and its exit status.
struct CommandResult {
  std::string output;
  int exit_status = 0;
};

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

struct RunOptions {
  // Show progress on this descriptor (a terminal); -1 for none.
  int progress_fd = -1;
  // Given each notice for standard error as the run comes to it, before
  // the copy, so that a user watching can still stop it; none: dropped.
  std::function<void(const std::string&)> notice;
};

// Runs the command on the arguments that follow the program's name. Checks
// come in a fixed order and the first that fails ends the run: the argument
// count; opening the source, then the destination; the three offsets;
// start below end; the block inside the source; the block's end inside the
// largest file offset, and inside a destination that cannot grow; the
// file-size limit; on a block device, that the landing overlaps nothing in
// use. Nothing is written to either file unless every check passes. A
// failed copy is rolled back before the result is returned.
CommandResult run_range_copy(std::span<const char* const> args, const RunOptions& options = {});

}  // namespace kelvaro
