// Kelvaro: copies a block of bytes out of one file into another, in place.
#include <signal.h>
#include <unistd.h>

#include <span>

#include "file_io.h"
#include "interrupt.h"
#include "progress.h"
#include "range_copy.h"

int main(int argc, char** argv) {
  // Past the file-size limit, or into a closed pipe, a write must fail with
  // an error the tool reports instead of killing it.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  kelvaro::catch_interrupts();

  const std::span<const char* const> args =
      argc > 0 ? std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1))
               : std::span<const char* const>();
  kelvaro::RunOptions options;
  if (kelvaro::shows_progress(STDERR_FILENO)) options.progress_fd = STDERR_FILENO;
  const kelvaro::CommandResult result = kelvaro::run_range_copy(args, options);
  const bool printed =
      !kelvaro::write_all(STDOUT_FILENO, result.output.data(), result.output.size());
  // A run that a signal stopped, or that failed while one came, ends by
  // that signal once it has said so. One that copied the block says so by
  // its status, also when its report could not be printed: ended by the
  // signal, it would look undone, and a move within one file must not be
  // run twice.
  if (result.exit_status != kelvaro::exit_success) kelvaro::end_by_pending_interrupt();
  return printed ? result.exit_status : kelvaro::exit_failure;
}
