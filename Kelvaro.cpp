// Kelvaro: copies a block of bytes out of one file into another, in place.
#include <signal.h>
#include <unistd.h>

#include <span>

#include "file_io.h"
#include "range_copy.h"

int main(int argc, char** argv) {
  // Past the file-size limit, or into a closed pipe, a write must fail with
  // an error the tool reports instead of killing it.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  const std::span<const char* const> args =
      argc > 0 ? std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1))
               : std::span<const char* const>();
  const kelvaro::CommandResult result = kelvaro::run_range_copy(args);
  if (!kelvaro::write_all(STDOUT_FILENO, result.output.data(), result.output.size())) {
    return kelvaro::exit_failure;
  }
  return result.exit_status;
}
