// Kelvaro: copies a block of bytes out of one file into another, in place.
#include <string>
#include <string_view>
#include <vector>

#include "io/file_io.h"
#include "command/messages.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "command/progress.h"
#include "command/range_copy.h"

int main(int argc, char** argv) {
  kelvaro::prepare_process();
  kelvaro::catch_interrupts();

  const std::vector<std::string> arguments = kelvaro::command_line_arguments(argc, argv);
  std::vector<const char*> args;
  for (const std::string& argument : arguments) args.push_back(argument.c_str());
  const auto to_standard_error = [](std::string_view text) {
    // Where standard error cannot be written either, nothing more can be said.
    static_cast<void>(kelvaro::write_all(kelvaro::standard_error(), text.data(), text.size()));
  };
  kelvaro::RunOptions options;
  if (kelvaro::shows_progress(kelvaro::standard_error())) {
    options.progress_fd = kelvaro::standard_error();
  }
  options.notice = [&](const std::string& notice) { to_standard_error(notice); };
  const kelvaro::CommandResult result = kelvaro::run_range_copy(args, options);
  const kelvaro::IoError unprinted = kelvaro::write_all(
      kelvaro::standard_output(), result.output.data(), result.output.size());
  // Said on standard error, as other tools do, so that a status of 1 has
  // its reason, and a caller who takes 1 for "not copied" learns better.
  if (unprinted) {
    to_standard_error(kelvaro::messages::output_failure(unprinted));
    if (result.exit_status == kelvaro::exit_success) {
      to_standard_error(kelvaro::messages::copied_but_unreported);
    }
  }
  const bool printed = !unprinted;
  // A run that a signal stopped, or that failed while one came, ends by
  // that signal once it has said so. One that copied the block says so by
  // its status, also when its report could not be printed: ended by the
  // signal, it would look undone, and a move within one file must not be
  // run twice.
  if (result.exit_status != kelvaro::exit_success) kelvaro::end_by_pending_interrupt();
  return printed ? result.exit_status : kelvaro::exit_failure;
}
