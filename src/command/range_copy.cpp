#include "range_copy.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string_view>
#include <vector>

#include "io/file_io.h"
#include "messages.h"
#include "offset_parse.h"
#include "platform/interrupt.h"
#include "progress.h"
#include "undo/destination_undo.h"

namespace kelvaro {
namespace {

constexpr std::uint64_t largest_file_offset =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

CommandResult failure(std::string output) { return {std::move(output), exit_failure}; }

// Says, for each offset whose digits are followed by text, what value it
// was read as ("1M" is 0x1), before anything is written: what was typed
// may not be what was meant.
void notice_ignored_text(std::span<const char* const> args, const RunOptions& options) {
  if (!options.notice) return;
  for (const OffsetOperand& operand : offset_operands) {
    const char* text = args[operand.position];
    const ParsedOffset parsed = parse_hex_offset(text);
    if (parsed.ignores_text()) options.notice(messages::offset_notice(operand.name, text, parsed));
  }
}

// After a failed copy: gives back what the run took and puts back the
// bytes it overwrote, then says what went wrong, what could not be given
// or put back, and which bytes may have changed, or that none did. Signals
// wait until the destination is as promised.
CommandResult roll_back(std::string out, const CopyRequest& request, DestinationUndo& undo,
                        const CopyOutcome& outcome, ProgressLine& progress,
                        DeviceClaims& claims) {
  const InterruptsBlocked held;
  const char* destination = request.destination->path;
  Undone undone =
      undo.roll_back(outcome.touched, [&progress](UndoStep step) { progress.undoing(step); });
  const RollbackResult& rollback = undone.rollback;
  PutBack& put_back = undone.put_back;
  progress.closing();
  // Where the file system writes the bytes out only as the file closes
  // (FUSE, network file systems), a failure there means that what was put
  // back did not reach it.
  if (const IoError error = close_file(request.destination->fd);
      error && put_back.keeping == Keeping::kept) {
    put_back.failed(error, request.destination->regular()
                               ? intersection(outcome.touched, {0, request.destination_length})
                               : outcome.touched);
  }
  // Only now may what the tool claimed be mounted again: a device writes
  // out what a run did not flush as its last descriptor closes.
  claims.release();
  messages::append_copy_failure(out, outcome, request.source->path, destination);
  messages::append_rollback_failure(out, destination, request.destination_length, rollback);
  messages::append_put_back_failure(out, destination, put_back);
  const ByteRange changed = put_back.not_put_back;
  messages::append_touched(out, destination, changed);
  if (!intersection(changed, outcome.source_in_destination).empty()) {
    messages::append_source_may_have_changed(out);
  }
  // A stop is the one failure that may come before the first write
  // without saying where the run was: the report says that nothing changed.
  const bool stopped_before_writing =
      outcome.touched.empty() && outcome.failure == CopyFailure::interrupted;
  if ((!outcome.touched.empty() || stopped_before_writing) && changed.empty()) {
    messages::append_as_it_was(out, destination);
  }
  return failure(out.append("\n"));
}

// Copies the block once every check has passed; `claims` are released
// once the destination is closed.
CommandResult copy(std::string out, OpenedFile& source, OpenedFile& destination,
                   const BlockSpec& block, const RunOptions& options, DeviceClaims& claims) {
  CopyRequest request;
  request.source = &source;
  request.destination = &destination;
  request.source_offset = block.start;
  request.length = block.end - block.start;
  request.destination_offset = block.destination;
  request.destination_length = destination.length;

  DestinationUndo undo(destination, destination.length);
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> bytes_reserved{0};
  std::atomic<CopyPhase> phase{CopyPhase::examining};
  CopyControls controls;
  controls.undo = &undo;
  controls.bytes_done = &bytes_done;
  controls.bytes_reserved = &bytes_reserved;
  controls.phase = &phase;
  // Shown until the run's report: through the copy, the flush, the undoing
  // and the close.
  ProgressLine progress(options.progress_fd, request.length, bytes_done, bytes_reserved, phase);
  controls.thread_beside = &progress;
  CopyOutcome outcome = copy_block(request, controls);
  source.fd.reset();

  // A device is what users unplug once the tool has ended: the block is on
  // it before the run ends. (A file's bytes are the file system's to write
  // out; `sync` does that.) Where that fails, the run rolls back as a
  // failed copy does, and the old bytes go back.
  if (outcome.ok() && destination.kind == FileKind::block_device) {
    progress.flushing(destination.fd.get(), request.landing());
    const IoError error = flush_to_storage(destination.fd.get());
    progress.flushed();
    if (error) {
      outcome.failure = CopyFailure::write_failed;
      outcome.error = error;
      outcome.touched = request.landing();
    }
  }
  if (!outcome.ok()) return roll_back(std::move(out), request, undo, outcome, progress, claims);
  progress.closing();
  const IoError closed = close_file(destination.fd);
  claims.release();
  if (IoError error = closed) {
    // The whole block was handed to the file system by then.
    messages::append_close_failure(out, destination.path, error);
    messages::append_touched(out, destination.path, request.landing());
    return failure(out.append("\n"));
  }
  progress.close();
  return {std::move(out), exit_success};
}

}  // namespace

CommandResult run_range_copy(std::span<const char* const> args, const RunOptions& options) {
  if (args.size() == 1) {
    const std::string_view only(args[0]);
    if (only == "--help" || only == "-h") {
      return {std::string(messages::usage).append(messages::help_details), exit_success};
    }
    if (only == "--version") return {messages::version(), exit_success};
  }
  if (args.size() != 5) return {std::string(messages::usage), exit_usage};

  OpenedFile source;
  if (IoError error = open_file(args[0], OpenMode::read_only, source)) {
    return failure(messages::open_failure(args[0], error, OpenMode::read_only));
  }
  OpenedFile destination;
  if (IoError error = open_file(args[1], OpenMode::read_write, destination)) {
    return failure(messages::open_failure(args[1], error, OpenMode::read_write));
  }

  BlockSpec block;
  if (const OperandRefusal refusal = parse_offset_operands(args, block); refusal.operand) {
    return failure(messages::offset_refusal(refusal, args[refusal.operand->position]));
  }
  notice_ignored_text(args, options);
  if (block.start >= block.end) return failure(std::string(messages::start_not_below_end));

  const std::uint64_t length = block.end - block.start;
  std::string out;
  messages::append_hex(out, length);
  if (block.end > source.length) return failure(out.append(messages::end_past_source));
  if (block.destination > largest_file_offset - length) {
    return failure(out.append(messages::past_largest_offset));
  }
  const std::uint64_t block_end = block.destination + length;
  if (block_end > destination.length) {
    if (destination.kind == FileKind::block_device) {
      messages::append_cannot_grow(out, destination.path);
      return failure(std::move(out));
    }
    out.append(messages::past_destination_end);
  }
  if (check_file_size_limit(destination, block_end)) {
    messages::append_size_limit(out, destination.path);
    return failure(out.append("\n"));
  }
  // Held until nothing more is written. Where the system cannot say what
  // is in use, the run goes ahead, as dd would.
  DeviceClaims claims;
  std::vector<PartInUse> in_use;
  if (destination.kind == FileKind::block_device &&
      !claim_landing(destination, {block.destination, block_end}, claims, in_use) &&
      !in_use.empty()) {
    messages::append_in_use(out, destination.path, in_use);
    return failure(std::move(out));
  }
  return copy(std::move(out), source, destination, block, options, claims);
}

}  // namespace kelvaro
