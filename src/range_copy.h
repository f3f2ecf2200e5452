// The range copy command: the checks of the block against both files, the
// messages, and the copy itself.
#pragma once

#include <span>
#include <string>

#include "copy_engine.h"

namespace kelvaro {

// What a run prints on standard output, and its exit status.
struct CommandResult {
  std::string output;
  int exit_status = 0;
};

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Runs the command on the arguments that follow the program's name. Checks
// come in a fixed order and the first that fails ends the run: the argument
// count; opening the source, then the destination; the three offsets;
// start below end; the block inside the source; the block's end inside the
// largest file offset. Nothing is written to either file unless every
// check passes. `method` forces a copy path (for tests).
CommandResult run_range_copy(std::span<const char* const> args,
                             CopyMethod method = CopyMethod::automatic);

}  // namespace kelvaro
