// Every text the tool prints on standard output, and the lines it prints
// on standard error (a notice on an offset, a report that cannot be
// written), built in one place (the progress line on a terminal is
// progress.cpp's). `\n` ends each line; an error that follows the printed
// length continues its line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_range.h"
#include "copy/copy.h"
#include "platform/io_error.h"
#include "offset_parse.h"
#include "undo/old_bytes.h"
#include "undo/reservation.h"

namespace kelvaro::messages {

extern const std::string_view usage;
// What --help adds after the usage text.
extern const std::string_view help_details;
extern const std::string_view start_not_below_end;
extern const std::string_view end_past_source;
extern const std::string_view past_largest_offset;
extern const std::string_view past_destination_end;

std::string version();

// The number in lower-case hexadecimal, no prefix, no leading zeros.
void append_hex(std::string& out, std::uint64_t value);

// A file that could not be opened, for reading (the source) or for both
// (the destination): "not found" where no file has that name, why a pipe,
// socket or terminal will not do, otherwise the system's reason.
std::string open_failure(const char* path, IoError error, OpenMode mode);

std::string offset_refusal(const OperandRefusal& refusal, const char* text);

// On standard error: the offset operand `name`, given as `text`, has text
// after its digits, which its value does not take in.
std::string offset_notice(const char* name, const char* text, const ParsedOffset& parsed);

// The landing on the block device `path` overlaps what is in use, as each
// of `in_use` says; nothing is written.
void append_in_use(std::string& out, const char* path, const std::vector<PartInUse>& in_use);

// In place of the warning: the destination cannot grow (a device).
void append_cannot_grow(std::string& out, const char* path);

void append_size_limit(std::string& out, const char* path);

// How the copy failed, without the closing blank line.
void append_copy_failure(std::string& out, const CopyOutcome& outcome, const char* source,
                         const char* destination);

// What giving back after the failure could not do.
void append_rollback_failure(std::string& out, const char* destination,
                             std::uint64_t original_length, const RollbackResult& rollback);

// What keeping the destination's original bytes, or putting them back,
// could not do; nothing when it did all it had to.
void append_put_back_failure(std::string& out, const char* destination, const PutBack& put_back);

// The part of the destination that may hold part of the block; nothing
// when the range is empty.
void append_touched(std::string& out, const char* destination, ByteRange touched);

// After the range that may hold part of the block, where that range may
// hold the block's own source bytes too.
void append_source_may_have_changed(std::string& out);

// Everything a failed run changed was put back.
void append_as_it_was(std::string& out, const char* destination);

void append_close_failure(std::string& out, const char* destination, IoError error);

// The line on standard error when standard output cannot be written.
std::string output_failure(IoError error);
// The line on standard error that follows it when the block was copied.
extern const std::string_view copied_but_unreported;

// Writing the block out to the destination's storage failed.
void append_write_failure(std::string& out, const char* destination, IoError error);

}  // namespace kelvaro::messages
