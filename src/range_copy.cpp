#include "range_copy.h"

#include <fcntl.h>
#include <sys/resource.h>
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

constexpr std::uint64_t largest_file_offset =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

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
  if (begin >= end) return;
  out.append("Bytes ");
  append_hex(out, begin);
  out.append(" to ");
  append_hex(out, end);
  out.append(" (hex, end excluded) of ").append(path);
  out.append(" may now hold part of the block.\n");
}

CommandResult fail(std::string output) {
  return {std::move(output), exit_failure};
}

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

// The destination's state before the run touched it, and what is needed
// to put its length back after a failure.
struct Destination {
  const char* path;
  OpenedFile& file;
  std::uint64_t original_length;
};

// Puts the destination's length back when a failed run may have grown it
// (or left space reserved past its end). Returns whether the length is
// now the original one.
bool restore_length(const Destination& destination, std::uint64_t block_end) {
  if (!destination.file.regular) return false;
  if (block_end <= destination.original_length) return true;
  while (::ftruncate(destination.file.fd.get(),
                     static_cast<off_t>(destination.original_length)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Refuses a block that would pass the process's file-size limit before any
// write, since a reservation does not see that limit.
int check_file_size_limit(const Destination& destination, std::uint64_t block_end) {
  if (!destination.file.regular) return 0;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 0;
  }
  return block_end > limit.rlim_cur ? EFBIG : 0;
}

// Reserves the block's range in the destination so that a lack of space
// shows before anything is written. Returns 0 when reserved or when the
// file system cannot reserve, otherwise the errno.
int reserve_space(const Destination& destination, std::uint64_t offset,
                  std::uint64_t length) {
  if (!destination.file.regular) return 0;
  while (::fallocate(destination.file.fd.get(), FALLOC_FL_KEEP_SIZE,
                     static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
    switch (errno) {
      case EINTR: continue;
      case EOPNOTSUPP:
      case ENOSYS:
      case ENODEV: return 0;
      default: return errno;
    }
  }
  return 0;
}

void append_copy_failure(std::string& out, const CopyOutcome& outcome,
                         const char* source_path, const char* destination_path) {
  switch (outcome.failure) {
    case CopyFailure::read_failed:
      append_error_line(out, "Could not read file", source_path,
                        std::strerror(outcome.error));
      break;
    case CopyFailure::source_ended:
      append_error_line(out, "Could not read file", source_path,
                        "it ended before the end of the block");
      break;
    case CopyFailure::write_failed:
      append_error_line(out, "Could not write to file", destination_path,
                        std::strerror(outcome.error));
      break;
    case CopyFailure::copy_failed:
      out.append("Error: Could not copy from file ").append(source_path);
      append_error_line(out, " to file", destination_path,
                        std::strerror(outcome.error));
      break;
    case CopyFailure::none: break;
  }
}

// Copies the block once every check has passed, and reports any failure
// with the part of the destination that may have changed.
CommandResult copy_and_close(std::string out, const char* source_path,
                             OpenedFile& source, Destination destination,
                             const BlockSpec& block, CopyMethod method) {
  const std::uint64_t length = block.end - block.start;
  const std::uint64_t block_end = block.destination_offset + length;

  if (check_file_size_limit(destination, block_end) != 0) {
    append_error_line(out, "Could not write to file", destination.path,
                      "File too large (the block would end past the file size limit)");
    return fail(out + "\n");
  }
  if (const int error = reserve_space(destination, block.destination_offset, length)) {
    restore_length(destination, block_end);
    append_error_line(out, "Could not reserve space in file", destination.path,
                      std::strerror(error));
    return fail(out + "\n");
  }

  CopyRequest request;
  request.source_fd = source.fd.get();
  request.destination_fd = destination.file.fd.get();
  request.source_offset = block.start;
  request.length = length;
  request.destination_offset = block.destination_offset;
  request.same_file = source.device == destination.file.device &&
                      source.inode == destination.file.inode;
  const CopyOutcome outcome = copy_block(request, method);
  source.fd.reset();

  if (!outcome.ok()) {
    append_copy_failure(out, outcome, source_path, destination.path);
    std::uint64_t touched_begin = block.destination_offset + outcome.touched_begin;
    std::uint64_t touched_end = block.destination_offset + outcome.touched_end;
    // Bytes past the original end are gone again once the length is back.
    if (outcome.touched_begin < outcome.touched_end &&
        restore_length(destination, block_end)) {
      touched_end = std::min(touched_end, destination.original_length);
    }
    append_touched_note(out, destination.path, touched_begin, touched_end);
    destination.file.fd.close();
    return fail(out + "\n");
  }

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
  if (args.size() == 1) {
    const std::string_view only(args[0]);
    if (only == "--help" || only == "-h") return {std::string(usage_text), exit_success};
    if (only == "--version") {
      return {std::string("Kelvaro " KELVARO_VERSION "\n"), exit_success};
    }
  }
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

  if (block.start >= block.end) return fail(std::string(start_not_below_end_text));

  const std::uint64_t length = block.end - block.start;
  append_hex(out, length);

  if (block.end > source.file.length) return fail(out.append(end_past_source_text));
  if (block.destination_offset > largest_file_offset - length) {
    return fail(out.append(past_largest_offset_text));
  }
  if (block.destination_offset + length > destination.file.length) {
    out.append(past_destination_end_text);
  }

  return copy_and_close(std::move(out), source_path, source.file,
                        Destination{destination_path, destination.file,
                                    destination.file.length},
                        block, method);
}

}  // namespace kelvaro
