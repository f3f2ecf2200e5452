/*
 * Turns the command's arguments into a copied block, an output text and an exit status.
 * run_range_copy opens and measures both files, parses the offsets and checks the block against
 * the lengths. copy_and_close then reserves space, copies, and on failure gives back what the
 * reservation took. Messages are gathered in one string that is handed from step to step and
 * returned, not printed here. The subtractions and sums in copy_and_close rely on the checks made
 * before it.
 */
#include "range_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "file_io.h"
#include "offset_parse.h"
#include "reservation.h"

namespace kelvaro {
namespace {

constexpr std::string_view usage_text =
    "Kelvaro 1.0 by Tamberlyx\n"
    "Usage: Kelvaro <CopyFromFile> <CopyToFile> <FromStartOffset> "
    "<FromEndOffset> <CopyToOffset>\n"
    "All offsets should be in hex format without 0x!\n\n";

constexpr std::string_view start_not_below_end_text =
    "\nError: Starting offset is greater than end offset!\n\n";
constexpr std::string_view end_past_source_text =
    "Error: End offsets must be less than file length!\n\n";
constexpr std::string_view past_largest_offset_text =
    "Error: Copy to offset plus block length exceeds the largest file offset!\n\n";
constexpr std::string_view past_destination_end_text =
    "Warning: Writing past end of copy to file!\n\n";

// File offsets are signed, while a parsed offset may use all 64 bits, so the block's end has to be
// held against this limit.
constexpr std::uint64_t largest_file_offset =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Sixteen digits hold any 64-bit value, so the conversion cannot run out of room. to_chars writes
// no closing null; result.ptr marks the end. 255 becomes "ff".
void append_hex(std::string& out, std::uint64_t value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
  out.append(digits, result.ptr);
}

// "Error: <what> <path>: <reason>.\n" without the closing blank line, so
// that a note can follow.
void append_error_line(std::string& out, std::string_view what,
                       std::string_view path, std::string_view reason) {
  out.append("Error: ").append(what).append(" ").append(path).append(": ");
  out.append(reason).append(".\n");
}

// Tells which part of the destination may hold part of the block after a
// failure, when any may.
void append_touched_note(std::string& out, std::string_view path,
                         std::uint64_t begin, std::uint64_t end) {
  // An empty range means that nothing changed, so callers may pass one without testing it first.
  if (begin >= end) return;
  out.append("Bytes ");
  append_hex(out, begin);
  out.append(" to ");
  append_hex(out, end);
  out.append(" (hex, end excluded) of ").append(path);
  out.append(" may now hold part of the block.\n");
}

// The system's description of `error`, which may also be a failure the
// system gave no errno for.
const char* describe_error(int error) {
  return error == error_wrote_nothing ? "no bytes were written" : std::strerror(error);
}

// For failures once the argument count is right; a wrong count has its own status, exit_usage.
CommandResult fail(std::string output) {
  return {std::move(output), exit_failure};
}

// A missing file has a fixed wording, other errors carry the system's. The text ends in a blank
// line already, unlike that of append_error_line.
std::string open_error_text(std::string_view path, int error) {
  std::string out("\nError: File ");
  out.append(path);
  if (error == ENOENT) {
    out.append(" was not found.\n\n");
  } else {
    out.append(" could not be opened: ").append(std::strerror(error)).append(".\n\n");
  }
  return out;
}

const char* describe_offset_error(OffsetParseError error) {
  switch (error) {
    case OffsetParseError::negative: return "is negative";
    case OffsetParseError::out_of_range:
      return "is out of range (more than 16 hexadecimal digits)";
    case OffsetParseError::no_digits:
    case OffsetParseError::none: break;
  }
  return "is not a hexadecimal number";
}

// The block's place in both files, with the end excluded: start 10 and end 20 (hex) are the 16
// bytes from 10 to 1f.
struct BlockSpec {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t destination_offset = 0;
};

// Parses the three offsets in argument order; on failure returns the
// message that names the first bad one.
bool parse_offsets(std::span<const char* const> args, BlockSpec& block,
                   std::string& error_text) {
  static constexpr const char* names[] = {"FromStartOffset", "FromEndOffset",
                                          "CopyToOffset"};
  // Runs parallel to names: both must keep the order of the arguments, which begin after the two
  // paths, hence the index plus 2. The caller has made sure that there are five.
  std::uint64_t* targets[] = {&block.start, &block.end, &block.destination_offset};
  for (int i = 0; i < 3; ++i) {
    const char* text = args[static_cast<std::size_t>(i) + 2];
    const ParsedOffset parsed = parse_hex_offset(text);
    if (!parsed.ok()) {
      error_text.append("\nError: ").append(names[i]).append(" \"");
      error_text.append(text).append("\" ");
      error_text.append(describe_offset_error(parsed.error)).append("!\n\n");
      return false;
    }
    *targets[i] = parsed.value;
  }
  return true;
}

// Adds one line per failure and leaves the closing blank line to the caller, since notes on the
// rollback and the touched bytes may follow. A source that ended early has a fixed reason instead
// of an error number. A copy_failed names both files, as it is not pinned to reading or writing.
void append_copy_failure(std::string& out, const CopyOutcome& outcome,
                         const char* source_path, const char* destination_path) {
  switch (outcome.failure) {
    case CopyFailure::read_failed:
      append_error_line(out, "Could not read file", source_path,
                        describe_error(outcome.error));
      break;
    case CopyFailure::source_ended:
      append_error_line(out, "Could not read file", source_path,
                        "it ended before the end of the block");
      break;
    case CopyFailure::write_failed:
      append_error_line(out, "Could not write to file", destination_path,
                        describe_error(outcome.error));
      break;
    case CopyFailure::copy_failed:
      out.append("Error: Could not copy from file ").append(source_path);
      out.append(" to file ").append(destination_path).append(": ");
      out.append(describe_error(outcome.error)).append(".\n");
      break;
    case CopyFailure::none: break;
  }
}

// Says what giving back after a failure could not do: set the length
// back, or preallocate again the space past the end that doing so freed.
void append_rollback_failure(std::string& out, const Destination& destination,
                             const RollbackResult& rollback) {
  // These lines come on top of the failure that caused the rollback and do not replace it. The
  // length is given in hex, like the offsets the user typed.
  if (rollback.length_error != 0) {
    out.append("Error: Could not set the length of file ").append(destination.path);
    out.append(" back to ");
    append_hex(out, destination.original_length);
    out.append(" (hex): ").append(std::strerror(rollback.length_error)).append(".\n");
  }
  if (rollback.preallocation_error != 0) {
    append_error_line(out, "Could not preallocate again the space past the end of file",
                      destination.path, std::strerror(rollback.preallocation_error));
  }
}

// Copies the block once every check has passed, and reports any failure
// with the part of the destination that may have changed.
CommandResult copy_and_close(std::string out, const char* source_path,
                             OpenedFile& source, Destination destination,
                             const BlockSpec& block, CopyMethod method) {
  // Neither line can wrap: run_range_copy has refused a start not below the end, and a block that
  // would end past the largest file offset.
  const std::uint64_t length = block.end - block.start;
  const std::uint64_t block_end = block.destination_offset + length;

  // Comes before anything is changed. A write past the process's file size limit raises SIGXFSZ,
  // which by default ends the process, and then nothing could be rolled back or reported.
  if (check_file_size_limit(destination, block_end) != 0) {
    append_error_line(out, "Could not write to file", destination.path,
                      "File too large (the block would end past the file size limit)");
    return fail(out + "\n");
  }
  // Reserving first lets a lack of space show before any byte of the destination is overwritten.
  // The object remembers what it allocated, so it has to live until the copy has succeeded or been
  // rolled back.
  Reservation reservation(destination);
  if (const int error = reservation.reserve(block.destination_offset, block_end)) {
    // An empty range at the block's end says that nothing was written, so all the space recorded
    // as this run's own inside the old length is released.
    const RollbackResult rollback = reservation.roll_back({block_end, block_end});
    append_error_line(out, "Could not reserve space in file", destination.path,
                      std::strerror(error));
    append_rollback_failure(out, destination, rollback);
    return fail(out + "\n");
  }

  CopyRequest request;
  request.source_fd = source.fd.get();
  request.destination_fd = destination.file.fd.get();
  request.source_offset = block.start;
  request.length = length;
  request.destination_offset = block.destination_offset;
  // Two device nodes for one device are one file too.
  request.same_file = (source.device == destination.file.device &&
                       source.inode == destination.file.inode) ||
                      (source.special_device != 0 &&
                       source.special_device == destination.file.special_device);
  const CopyOutcome outcome = copy_block(request, method);
  // From here on only the source's path is needed, for messages.
  source.fd.reset();

  if (!outcome.ok()) {
    append_copy_failure(out, outcome, source_path, destination.path);
    // The outcome counts from the start of the block, the rollback from the start of the file:
    // with the block going to 1000 (hex), touched bytes 0 to 200 become 1000 to 1200.
    ByteRange touched{block.destination_offset + outcome.touched_begin,
                      block.destination_offset + outcome.touched_end};
    // Nothing touched is put in the same form as after a failed reservation: the rollback then
    // keeps no space for written bytes, and the note below stays silent.
    if (touched.begin >= touched.end) touched = {block_end, block_end};
    const RollbackResult rollback = reservation.roll_back(touched);
    // Bytes past the original end are gone again once the length is back.
    if (rollback.length_is_original) {
      // With an old length of 100 (hex), a touched range of 80 to 180 shrinks to 80 to 100. One
      // that lay wholly past the old end becomes empty, and no note is printed.
      touched.end = std::min(touched.end, destination.original_length);
    }
    append_rollback_failure(out, destination, rollback);
    append_touched_note(out, destination.path, touched.begin, touched.end);
    // The result is not looked at: the run has failed already and its message is complete.
    destination.file.fd.close();
    return fail(out + "\n");
  }

  // Some file systems report a failed write only at close, so success is not claimed before this.
  // Which bytes were lost is then unknown, so the note names the whole block. There is no rollback
  // here, as the descriptor it would work on has been closed.
  if (const int error = destination.file.fd.close()) {
    append_error_line(out, "Could not close file", destination.path,
                      std::strerror(error));
    append_touched_note(out, destination.path, block.destination_offset, block_end);
    return fail(out + "\n");
  }
  return {std::move(out), exit_success};
}

}  // namespace

CommandResult run_range_copy(std::span<const char* const> args, CopyMethod method) {
  // These options count only as the sole argument; among five arguments the same words are taken
  // as a path or an offset.
  if (args.size() == 1) {
    const std::string_view only(args[0]);
    if (only == "--help" || only == "-h") return {std::string(usage_text), exit_success};
    if (only == "--version") {
      return {std::string("Kelvaro " KELVARO_VERSION "\n"), exit_success};
    }
  }
  // Prints the same text as --help, but with a status that tells a script the call was wrong.
  if (args.size() != 5) return {std::string(usage_text), exit_usage};

  const char* source_path = args[0];
  const char* destination_path = args[1];

  OpenResult source = open_and_measure(source_path, OpenMode::read_only);
  if (source.error != 0) return fail(open_error_text(source_path, source.error));
  OpenResult destination = open_and_measure(destination_path, OpenMode::read_write);
  if (destination.error != 0) {
    return fail(open_error_text(destination_path, destination.error));
  }

  BlockSpec block;
  std::string out;
  if (!parse_offsets(args, block, out)) return fail(std::move(out));

  // Equal offsets are refused too, so the length below is at least 1 and cannot wrap.
  if (block.start >= block.end) return fail(std::string(start_not_below_end_text));

  const std::uint64_t length = block.end - block.start;
  // From here on the output begins with the block's length in hex, also when a later check or the
  // copy fails.
  append_hex(out, length);

  if (block.end > source.file.length) return fail(out.append(end_past_source_text));
  // Compared by subtraction, because adding the length to a large offset could wrap and pass. With
  // a largest offset of 7fffffffffffffff and a length of 10 (hex), 7fffffffffffffef is the last
  // offset accepted.
  if (block.destination_offset > largest_file_offset - length) {
    return fail(out.append(past_largest_offset_text));
  }
  // Only a warning: the run goes on. A block of 20 at f0 in a file of 100 (all hex) would end at
  // 110 and is warned of; one that ends exactly at 100 is not.
  if (block.destination_offset + length > destination.file.length) {
    out.append(past_destination_end_text);
  }

  // The length measured at opening travels beside the file, since the copy may make the file
  // longer and a rollback has to know the old end.
  return copy_and_close(std::move(out), source_path, source.file,
                        Destination{destination_path, destination.file,
                                    destination.file.length},
                        block, method);
}

}  // namespace kelvaro
