/*
 * Builds the texts the tool shows its user as strings; nothing here writes them out. Functions
 * that return a string give a whole message, while the appending ones add to a string the caller
 * owns, so one report can grow over several calls and reads in the order of those calls. A text
 * ending in two line feeds closes its paragraph, and one ending in a single line feed leaves room
 * for more lines. System errors get their words from one shared helper, and offsets and lengths
 * are put in as bare hexadecimal digits.
 */
#include "messages.h"

#include <cerrno>
#include <charconv>

#include "platform/files.h"
#include "platform/interrupt.h"

namespace kelvaro::messages {

const std::string_view usage =
    "Kelvaro 1.0 by Tamberlyx\n"
    "Usage: Kelvaro <CopyFromFile> <CopyToFile> <FromStartOffset> "
    "<FromEndOffset> <CopyToOffset>\n"
    "All offsets should be in hex format without 0x!\n\n";
const std::string_view help_details =
    "The block is FromStartOffset up to, but not including, FromEndOffset; it lands at\n"
    "CopyToOffset, over the destination's bytes there, and grows it if it reaches past its end.\n"
    "Exit status: 0 when the block was copied, 1 when it was not (the message says why,\n"
    "and which bytes may have changed) or the report could not be printed, 2 for a wrong\n"
    "number of arguments; a signal that stops the copy ends the tool by that signal.\n";
// Opens with a line feed, which the two error texts below do not have.
const std::string_view start_not_below_end =
    "\nError: Starting offset is greater than end offset!\n\n";
const std::string_view end_past_source = "Error: End offsets must be less than file length!\n\n";
const std::string_view past_largest_offset =
    "Error: Copy to offset plus block length exceeds the largest file offset!\n\n";
// The fuzz target spells this text out again and compares it byte for byte, right after the block
// length in hex, so a change here, even to a line feed, needs the same change there.
const std::string_view past_destination_end = "Warning: Writing past end of copy to file!\n\n";
// Printed by main after output_failure when the copy itself succeeded; the exit status is then
// that of a failure, so this line alone tells the user that the block is in place.
const std::string_view copied_but_unreported =
    "Kelvaro: The block was copied; only its report could not be written.\n";

// KELVARO_VERSION has to be a string literal, since it is joined to its neighbours at compile
// time.
std::string version() { return "Kelvaro " KELVARO_VERSION "\n"; }

void append_hex(std::string& out, std::uint64_t value) {
  // Sixteen digits hold any 64-bit value at four bits a digit, so the conversion cannot run out of
  // room and its error code needs no check. No terminator is written, hence the append up to
  // result.ptr. Digits are lower case without a prefix: 4096 gives "1000" and 0 gives "0".
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
  out.append(digits, result.ptr);
}

namespace {

// What being in use means, for a device the kernel refuses (EBUSY) and
// for one the run will not write to.
constexpr std::string_view in_use_words = "mounted, or held by another program";

// The system's words for `error`, and for a device in use what that means.
std::string reason(IoError error) {
  std::string words = error.describe();
  if (error.is(IoError::Kind::in_use)) words.append(" (").append(in_use_words).append(")");
  return words;
}

// "Error: <what> <path>: <reason>.\n", without the closing blank line, so
// that more can follow.
void append_error_line(std::string& out, std::string_view what, std::string_view path,
                       std::string_view reason) {
  // Inside this function the parameter hides the reason() helper, so callers turn an IoError into
  // words first. They also leave off the final period, which is added here.
  out.append("Error: ").append(what).append(" ").append(path).append(": ");
  out.append(reason).append(".\n");
}

// Each phrase finishes the sentence begun in offset_refusal. There is no default label, so a
// compiler that warns about switches can point out a new enumerator; until it gets its own case it
// would be reported as not hexadecimal.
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

}  // namespace

std::string open_failure(const char* path, IoError error, OpenMode mode) {
  std::string out("\nError: File ");
  out.append(path);
  if (error.is(IoError::Kind::not_found)) return out.append(" was not found.\n\n");
  out.append(" could not be opened: ");
  // The mode matters in this branch only: a file opened read-only must allow reads at an offset,
  // otherwise writes as well.
  if (error.is(IoError::Kind::not_seekable)) {
    out.append(mode == OpenMode::read_only
                   ? "the tool needs a file or device that it can read at an offset"
                   : "the tool needs a file or device that it can read and write at an offset");
    return out.append(", not a pipe, socket or terminal.\n\n");
  }
  return out.append(reason(error)).append(".\n\n");
}

// The refusal's operand pointer is followed unchecked, so it must point to the operand that was
// refused. The text is quoted as given.
std::string offset_refusal(const OperandRefusal& refusal, const char* text) {
  std::string out("\nError: ");
  out.append(refusal.operand->name).append(" \"").append(text).append("\" ");
  return out.append(describe_offset_error(refusal.error)).append("!\n\n");
}

// With a value of 0x1f and ignored text "z", the argument "1fz" is said to be read as 0x1f, and
// the "z" to be ignored.
std::string offset_notice(const char* name, const char* text, const ParsedOffset& parsed) {
  std::string out("Kelvaro: Notice: ");
  out.append(name).append(" \"").append(text).append("\" is read as 0x");
  append_hex(out, parsed.value);
  out.append("; the \"").append(parsed.ignored).append("\" after its hexadecimal digits is ");
  return out.append("ignored.\n");
}

void append_in_use(std::string& out, const char* path, const std::vector<PartInUse>& in_use) {
  // Without this return an empty list would still add the closing blank line.
  if (in_use.empty()) return;
  for (const PartInUse& part : in_use) {
    switch (part.kind) {
      case PartInUse::Kind::device:
        out.append("Error: Copy to file ").append(path).append(" is in use (");
        out.append(in_use_words).append(")!\n");
        break;
      // Both kinds give the range the part holds, with its end excluded: 0x1000 up to 0x2000 reads
      // "bytes 1000 to 2000". Only same_file adds that the name and the path are one file.
      case PartInUse::Kind::partition:
      case PartInUse::Kind::same_file:
        out.append("Error: The block would land on ").append(part.name);
        if (part.kind == PartInUse::Kind::same_file) {
          out.append(", over the same file as ").append(path);
        }
        out.append(", which is in use (").append(in_use_words).append(") and holds bytes ");
        append_hex(out, part.range.begin);
        out.append(" to ");
        append_hex(out, part.range.end);
        out.append(" (hex, end excluded) of ").append(path).append("!\n");
        break;
      // No range or part name is printed here, because the place of the partitions is unknown.
      case PartInUse::Kind::device_or_partition:
        out.append("Error: Copy to file ").append(path);
        out.append(", or a partition of it, is in use (").append(in_use_words);
        out.append("), and where its partitions lie cannot be told!\n");
        break;
    }
  }
  out.append("\n");
}

void append_cannot_grow(std::string& out, const char* path) {
  out.append("Error: Writing past end of copy to file ").append(path);
  out.append(", which cannot grow!\n\n");
}

// Takes no IoError, so the reason is fixed text. Unlike append_cannot_grow, it leaves the
// paragraph open.
void append_size_limit(std::string& out, const char* path) {
  append_error_line(out, "Could not write to file", path,
                    "File too large (the block would end past the file size limit)");
}

// Which fields of the outcome are read depends on the failure: the signal only for interrupted,
// the error for the others, and neither for source_ended or none. The last adds nothing.
void append_copy_failure(std::string& out, const CopyOutcome& outcome, const char* source,
                         const char* destination) {
  switch (outcome.failure) {
    case CopyFailure::read_failed:
      append_error_line(out, "Could not read file", source, reason(outcome.error));
      break;
    case CopyFailure::source_ended:
      append_error_line(out, "Could not read file", source,
                        "it ended before the end of the block");
      break;
    case CopyFailure::write_failed:
      append_write_failure(out, destination, outcome.error);
      break;
    case CopyFailure::copy_failed:
      out.append("Error: Could not copy from file ").append(source).append(" to file ");
      out.append(destination).append(": ").append(reason(outcome.error)).append(".\n");
      break;
    case CopyFailure::reserve_failed:
      append_error_line(out, "Could not reserve space in file", destination,
                        reason(outcome.error));
      break;
    case CopyFailure::interrupted:
      out.append("Error: Copy to file ").append(destination).append(" was interrupted by ");
      out.append(signal_name(outcome.signal)).append(".\n");
      break;
    case CopyFailure::stage_failed:
      out.append("Error: Could not hold the block in a temporary file in ");
      // The directory is asked for now, not taken from the outcome.
      out.append(temporary_directory()).append(": ").append(reason(outcome.error)).append(".\n");
      break;
    case CopyFailure::none: break;
  }
}

// The three errors are tested independently, so one rollback can add up to three lines, or none.
// The length is in hex: 2048 shows as 800.
void append_rollback_failure(std::string& out, const char* destination,
                             std::uint64_t original_length, const RollbackResult& rollback) {
  if (rollback.length_error) {
    out.append("Error: Could not set the length of file ").append(destination);
    out.append(" back to ");
    append_hex(out, original_length);
    out.append(" (hex): ").append(reason(rollback.length_error)).append(".\n");
  }
  if (rollback.release_error) {
    append_error_line(out, "Could not give back the space reserved in file", destination,
                      reason(rollback.release_error));
  }
  if (rollback.preallocation_error) {
    append_error_line(out, "Could not preallocate again the space past the end of file",
                      destination, reason(rollback.preallocation_error));
  }
}

void append_put_back_failure(std::string& out, const char* destination,
                             const PutBack& put_back) {
  // A failure to keep the old bytes is passed over when nothing was left un-restored, even if
  // keeping is marked failed.
  if (put_back.not_put_back.empty()) return;
  if (put_back.keeping == Keeping::failed) {
    append_error_line(out, "Could not keep the original bytes of file", destination,
                      reason(put_back.keep_error));
  }
  if (put_back.put_back_error) {
    append_error_line(out, "Could not put back the original bytes of file", destination,
                      reason(put_back.put_back_error));
  }
}

// "Those bytes" points back to an earlier line, so this must follow one that names them, such as
// that of append_touched.
void append_source_may_have_changed(std::string& out) {
  out.append(
      "Warning: Those bytes may include the block's own source, so running the same command "
      "again will not redo the move.\n");
}

// Checks nothing itself: call it only once both the bytes and the length are known to be
// unchanged.
void append_as_it_was(std::string& out, const char* destination) {
  out.append("Every byte of file ").append(destination);
  out.append(" and its length are as they were before the run.\n");
}

// An empty range adds nothing, so callers need not test for it. The wording is "may" since the
// range bounds what could have changed.
void append_touched(std::string& out, const char* destination, ByteRange touched) {
  if (touched.empty()) return;
  out.append("Bytes ");
  append_hex(out, touched.begin);
  out.append(" to ");
  append_hex(out, touched.end);
  out.append(" (hex, end excluded) of ").append(destination);
  out.append(" may now hold part of the block.\n");
}

// append_copy_failure uses this too, so a failed write reads the same from either path.
void append_write_failure(std::string& out, const char* destination, IoError error) {
  append_error_line(out, "Could not write to file", destination, reason(error));
}

std::string output_failure(IoError error) {
  return std::string("Kelvaro: Could not write to standard output: ") + reason(error) + ".\n";
}

void append_close_failure(std::string& out, const char* destination, IoError error) {
  append_error_line(out, "Could not close file", destination, reason(error));
}

}  // namespace kelvaro::messages
