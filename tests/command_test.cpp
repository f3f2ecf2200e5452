// The command end to end: the built binary run in a scratch directory, its
// whole standard output, its exit status and both files compared byte for
// byte, for every check, message and kind of block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "filesystems.h"
#include "methods.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

const std::string usage_text =
    "Kelvaro 1.0 by Tamberlyx\n"
    "Usage: Kelvaro <CopyFromFile> <CopyToFile> <FromStartOffset> <FromEndOffset> "
    "<CopyToOffset>\n"
    "All offsets should be in hex format without 0x!\n\n";
// What --help prints after the usage text.
const std::string help_details =
    "The block is FromStartOffset up to, but not including, FromEndOffset; it lands at\n"
    "CopyToOffset, over the destination's bytes there, and grows it if it reaches past its end.\n"
    "Exit status: 0 when the block was copied, 1 when it was not (the message says why,\n"
    "and which bytes may have changed) or the report could not be printed, 2 for a wrong\n"
    "number of arguments; a signal that stops the copy ends the tool by that signal.\n";
const std::string end_error_text = "Error: End offsets must be less than file length!\n\n";
const std::string start_error_text =
    "\nError: Starting offset is greater than end offset!\n\n";

std::string not_found(const std::string& path) {
  return "\nError: File " + path + " was not found.\n\n";
}
std::string not_opened(const std::string& path, const std::string& reason) {
  return "\nError: File " + path + " could not be opened: " + reason + ".\n\n";
}

// Files are "src" and "dst" in the scratch directory; the case's arguments
// name them relative to it.
struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::size_t source_size;
  std::size_t destination_size;
  std::string expected_out;
  int expected_exit;
  // When the copy happens: the block and where it lands.
  bool copies;
  std::uint64_t start, length, to;
  // Standard error: a notice for each offset with text after its digits.
  std::string expected_err = "";
};

// The notice for an offset operand whose digits are followed by text.
std::string ignored_notice(const std::string& name, const std::string& text,
                           const std::string& value, const std::string& ignored) {
  return "Kelvaro: Notice: " + name + " \"" + text + "\" is read as 0x" + value + "; the \"" +
         ignored + "\" after its hexadecimal digits is ignored.\n";
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunTableTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTableTest, PrintsExitsAndChangesFilesAsExpected) {
  const RunCase& c = GetParam();
  ScratchDir dir;
  const std::string source = pattern_bytes(c.source_size, 1);
  const std::string destination = pattern_bytes(c.destination_size, 2);
  dir.write("src", source);
  dir.write("dst", destination);

  const ToolRun run = run_tool(c.args, dir.path());

  EXPECT_EQ(run.out, c.expected_out);
  EXPECT_EQ(run.err, c.expected_err);
  EXPECT_EQ(run.exit_code, c.expected_exit);
  EXPECT_TRUE(dir.read("src") == source) << "source changed";
  const std::string expected_destination =
      c.copies ? expected_copy(destination, source, c.start, c.length, c.to) : destination;
  const std::string actual_destination = dir.read("dst");
  EXPECT_EQ(actual_destination.size(), expected_destination.size());
  EXPECT_TRUE(actual_destination == expected_destination) << "destination differs";
}

const RunCase run_cases[] = {
    // Argument count.
    {"no_arguments", {}, 64, 64, usage_text, 2, false, 0, 0, 0},
    {"four_arguments", {"src", "dst", "0", "4"}, 64, 64, usage_text, 2, false, 0, 0, 0},
    {"six_arguments", {"src", "dst", "0", "4", "0", "0"}, 64, 64, usage_text, 2, false, 0, 0, 0},
    {"help_long", {"--help"}, 64, 64, usage_text + help_details, 0, false, 0, 0, 0},
    {"help_short", {"-h"}, 64, 64, usage_text + help_details, 0, false, 0, 0, 0},
    {"help_with_more", {"--help", "src"}, 64, 64, usage_text, 2, false, 0, 0, 0},
    {"one_other_argument", {"src"}, 64, 64, usage_text, 2, false, 0, 0, 0},

    // Opening.
    {"source_missing", {"nope", "dst", "0", "4", "0"}, 64, 64, not_found("nope"), 1, false, 0, 0, 0},
    {"both_missing", {"nope", "nada", "0", "4", "0"}, 64, 64, not_found("nope"), 1, false, 0, 0, 0},
    {"destination_missing", {"src", "nada", "0", "4", "0"}, 64, 64, not_found("nada"), 1, false, 0, 0, 0},
    {"missing_beats_bad_offsets", {"nope", "dst", "zz", "-1", "x"}, 64, 64, not_found("nope"), 1, false, 0, 0, 0},
    {"source_is_directory", {".", "dst", "0", "4", "0"}, 64, 64, not_opened(".", "Is a directory"), 1, false, 0, 0, 0},
    {"destination_is_directory", {"src", "./", "0", "4", "0"}, 64, 64, not_opened("./", "Is a directory"), 1, false, 0, 0, 0},
    {"path_through_a_file", {"src/x", "dst", "0", "4", "0"}, 64, 64, not_opened("src/x", "Not a directory"), 1, false, 0, 0, 0},

    // Offsets.
    {"bad_start", {"src", "dst", "zz", "4", "0"}, 64, 64,
     "\nError: FromStartOffset \"zz\" is not a hexadecimal number!\n\n", 1, false, 0, 0, 0},
    {"empty_end", {"src", "dst", "0", "", "0"}, 64, 64,
     "\nError: FromEndOffset \"\" is not a hexadecimal number!\n\n", 1, false, 0, 0, 0},
    {"negative_end", {"src", "dst", "0", "-4", "0"}, 64, 64,
     "\nError: FromEndOffset \"-4\" is negative!\n\n", 1, false, 0, 0, 0},
    {"too_many_digits", {"src", "dst", "0", "4", "10000000000000000"}, 64, 64,
     "\nError: CopyToOffset \"10000000000000000\" is out of range (more than 16 hexadecimal digits)!\n\n",
     1, false, 0, 0, 0},
    {"first_bad_offset_wins", {"src", "dst", "0", "q", "-1"}, 64, 64,
     "\nError: FromEndOffset \"q\" is not a hexadecimal number!\n\n", 1, false, 0, 0, 0},
    {"bad_offset_before_start_end_check", {"src", "dst", "8", "4", "g"}, 64, 64,
     "\nError: CopyToOffset \"g\" is not a hexadecimal number!\n\n", 1, false, 0, 0, 0},
    {"leading_zeros_do_not_count", {"src", "dst", "00000000000000000001", "2", "0"}, 64, 64,
     "1", 0, true, 1, 1, 0},
    {"upper_case", {"src", "dst", "1F", "2F", "0"}, 64, 64, "10", 0, true, 31, 16, 0},
    {"lower_case", {"src", "dst", "1f", "2f", "0"}, 64, 64, "10", 0, true, 31, 16, 0},
    // Text after the digits is ignored, as it always was, and standard
    // error says so; standard output and the status do not change.
    {"trailing_text", {"src", "dst", "1Fgh", "2f!", "0q"}, 64, 64, "10", 0, true, 31, 16, 0,
     ignored_notice("FromStartOffset", "1Fgh", "1f", "gh") +
         ignored_notice("FromEndOffset", "2f!", "2f", "!") +
         ignored_notice("CopyToOffset", "0q", "0", "q")},
    {"units_and_separators", {"src", "dst", "10k", "1M", "0x 10"}, 64, 64,
     start_error_text, 1, false, 0, 0, 0,
     ignored_notice("FromStartOffset", "10k", "10", "k") +
         ignored_notice("FromEndOffset", "1M", "1", "M") +
         ignored_notice("CopyToOffset", "0x 10", "0", "x 10")},
    {"thousands_separator", {"src", "dst", "0", "1,000", "3f"}, 64, 64, "1", 0, true, 0, 1, 63,
     ignored_notice("FromEndOffset", "1,000", "1", ",000")},
    // B is a hexadecimal digit, and white space after the digits is no text.
    {"digit_b_and_white_space", {"src", "dst", "0", "4096B ", "0"}, 0x50000, 0x50000, "4096b",
     0, true, 0, 0x4096b, 0},
    {"space_and_prefix", {"src", "dst", " 0x1f", "+0X2F", "+0"}, 64, 64, "10", 0, true, 31, 16, 0},

    // The start/end check.
    {"start_equals_end", {"src", "dst", "4", "4", "0"}, 64, 64, start_error_text, 1, false, 0, 0, 0},
    {"start_above_end", {"src", "dst", "5", "4", "0"}, 64, 64, start_error_text, 1, false, 0, 0, 0},

    // The block against the source.
    {"whole_source", {"src", "dst", "0", "40", "0"}, 64, 64, "40", 0, true, 0, 64, 0},
    {"end_one_past_source", {"src", "dst", "0", "41", "0"}, 64, 64, "41" + end_error_text, 1, false, 0, 0, 0},
    {"end_far_past_source", {"src", "dst", "30", "ffffffffffffffff", "0"}, 64, 64,
     "ffffffffffffffcf" + end_error_text, 1, false, 0, 0, 0},
    {"middle_block", {"src", "dst", "100", "200", "80"}, 4096, 4096, "100", 0, true, 256, 256, 128},

    // The block against the destination.
    {"ends_at_destination_end", {"src", "dst", "0", "10", "30"}, 64, 64, "10", 0, true, 0, 16, 48},
    {"one_byte_past_destination_end", {"src", "dst", "0", "10", "31"}, 64, 64, "10" + warning_text, 0, true, 0, 16, 49},
    {"appends_at_destination_end", {"src", "dst", "0", "10", "40"}, 64, 64, "10" + warning_text, 0, true, 0, 16, 64},
    {"gap_past_destination_end", {"src", "dst", "8", "18", "1000"}, 64, 64, "10" + warning_text, 0, true, 8, 16, 4096},
    {"into_empty_destination", {"src", "dst", "0", "40", "0"}, 64, 0, "40" + warning_text, 0, true, 0, 64, 0},
    {"past_largest_file_offset", {"src", "dst", "0", "1", "7fffffffffffffff"}, 64, 64,
     "1Error: Copy to offset plus block length exceeds the largest file offset!\n\n", 1, false, 0, 0, 0},
    {"destination_offset_wraps", {"src", "dst", "0", "10", "fffffffffffffff8"}, 64, 64,
     "10Error: Copy to offset plus block length exceeds the largest file offset!\n\n", 1, false, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, RunTableTest, ::testing::ValuesIn(run_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EndToEnd, VersionPrintsProjectVersion) {
  const ToolRun run = run_tool({"--version"});
  EXPECT_EQ(run.out, "Kelvaro " KELVARO_PROJECT_VERSION "\n");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(EndToEnd, PathIsPrintedExactlyAsPassed) {
  ScratchDir dir;
  const std::string odd = "dir with space/./..//a file";
  const ToolRun run = run_tool({odd, "dst", "0", "1", "0"}, dir.path());
  EXPECT_EQ(run.out, not_found(odd));
  EXPECT_EQ(run.exit_code, 1);
}

// Names outside ASCII, in the UTF-8 the shell passes, reach the file
// system and the messages byte for byte as typed (on Windows through the
// wide command line and UTF-16 names).
TEST(EndToEnd, NamesOutsideAsciiAreUsedAndPrintedAsTyped) {
  ScratchDir dir;
  // "Québec ファイル.bin", "𝄞-image" and "straße.bin".
  const std::string source =
      "Qu\xc3\xa9" "bec \xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.bin";
  const std::string destination = "\xf0\x9d\x84\x9e-image";
  const std::string missing = "stra\xc3\x9f" "e.bin";
  dir.write(source, pattern_bytes(64, 1));
  dir.write(destination, pattern_bytes(64, 2));

  const ToolRun copied = run_tool({source, destination, "8", "18", "38"}, dir.path());
  EXPECT_EQ(copied.out, "10" + warning_text);
  EXPECT_EQ(copied.exit_code, 0);
  EXPECT_EQ(dir.read(destination),
            expected_copy(pattern_bytes(64, 2), pattern_bytes(64, 1), 8, 16, 0x38));

  const ToolRun refused = run_tool({missing, destination, "0", "1", "0"}, dir.path());
  EXPECT_EQ(refused.out, not_found(missing));
  EXPECT_EQ(refused.exit_code, 1);
}

TEST(EndToEnd, GapBeforeTheBlockIsAHole) {
  ScratchDir dir;
  dir.write("src", pattern_bytes(4096));
  dir.write("dst", "head");
  constexpr std::uint64_t gap_end = 64 << 20;
  const ToolRun run = run_tool({"src", "dst", "0", "1000", "4000000"}, dir.path());
  EXPECT_EQ(run.out, "1000" + warning_text);
  ASSERT_EQ(run.exit_code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("dst").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), gap_end + 4096);
  // Written zeros would take the whole 64 MiB.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1} << 20);
  EXPECT_EQ(dir.read("dst"),
            expected_copy("head", pattern_bytes(4096), 0, 4096, gap_end));
}

// Same file under different names, the ranges overlapping either way: the
// result is as if the block had been read whole before any of it was written.
struct SameFileCase {
  const char* name;
  const char* second_name;  // how the destination names the file
  const char* start;
  const char* end;
  const char* to;
};

class SameFileTest : public ::testing::TestWithParam<SameFileCase> {};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

TEST_P(SameFileTest, OverlappingCopyMatchesSeparateBuffer) {
  const SameFileCase& c = GetParam();
  ScratchDir dir;
  constexpr std::size_t size = 6 << 20;
  const std::string original = pattern_bytes(size, 7);
  dir.write("image", original);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(::link(dir.file("image").c_str(), dir.file("hardlink").c_str()), 0);
  ASSERT_EQ(::symlink("image", dir.file("symlink").c_str()), 0);

  const ToolRun run = run_tool({"image", c.second_name, c.start, c.end, c.to}, dir.path());
  const std::uint64_t start = std::stoull(c.start, nullptr, 16);
  const std::uint64_t end = std::stoull(c.end, nullptr, 16);
  const std::uint64_t to = std::stoull(c.to, nullptr, 16);
  char length_hex[32];
  std::snprintf(length_hex, sizeof length_hex, "%llx",
                static_cast<unsigned long long>(end - start));
  std::string expected_out = length_hex;
  if (to + (end - start) > size) expected_out += warning_text;

  EXPECT_EQ(run.out, expected_out);
  EXPECT_EQ(run.exit_code, 0);
  const std::string actual = dir.read("image");
  const std::string expected = expected_copy(original, original, start, end - start, to);
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "contents differ";
}

const SameFileCase same_file_cases[] = {
    {"same_path_forward_by_one", "image", "1", "500001", "0"},
    {"same_path_backward_by_one", "image", "0", "500000", "1"},
    {"same_path_backward_large_gap", "image", "0", "400000", "180000"},
    {"same_path_forward_large_gap", "image", "180000", "580000", "0"},
    {"other_spelling_backward", "sub/../image", "3", "300003", "100007"},
    {"hard_link_forward", "hardlink", "100007", "500000", "5"},
    {"hard_link_backward", "hardlink", "5", "400000", "200003"},
    {"symlink_backward_past_end", "symlink", "200000", "600000", "300000"},
    {"symlink_forward", "symlink", "fffff", "5fffff", "1"},
};

INSTANTIATE_TEST_SUITE_P(Table, SameFileTest, ::testing::ValuesIn(same_file_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
TEST(EndToEndFailures, UnwritableStandardOutputFailsTheRun) {
  ScratchDir dir;
  dir.write("src", pattern_bytes(64));
  dir.write("dst", pattern_bytes(64, 2));
  const ToolRun run = run_shell("\"$KELVARO\" src dst 0 4 0 >/dev/full", dir.path());
  EXPECT_EQ(run.exit_code, 1);
  // Standard error says why the status is 1, and that the block was copied.
  EXPECT_EQ(run.err,
            "Kelvaro: Could not write to standard output: No space left on device.\n"
            "Kelvaro: The block was copied; only its report could not be written.\n");
  // The copy itself was made; only its report could not be written.
  EXPECT_EQ(dir.read("dst"), expected_copy(pattern_bytes(64, 2), pattern_bytes(64), 0, 4, 0));
}

// A run that copied nothing says only that its report could not be
// written: its status of 1 is its own.
TEST(EndToEndFailures, UnwritableStandardOutputOfARefusedRunSaysNoMore) {
  ScratchDir dir;
  dir.write("src", pattern_bytes(64));
  dir.write("dst", pattern_bytes(64, 2));
  const ToolRun run = run_shell("\"$KELVARO\" src dst 0 80 0 >/dev/full", dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Kelvaro: Could not write to standard output: No space left on device.\n");
  EXPECT_EQ(dir.read("dst"), pattern_bytes(64, 2));
}


// Standard descriptors the caller closed: no file the tool opens takes
// their numbers, so that no text meant for standard output or error (the
// notice on the offset with text after its digits, which comes before the
// copy, among them) is written into the source or the destination. Where
// standard output is closed, the report cannot be written, as before.
struct ClosedCase {
  const char* name;
  const char* redirections;
  int exit_code;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptorTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptorTest, NoTextGoesIntoTheFiles) {
  const ClosedCase& c = GetParam();
  if (tool_is_windows_build()) {
    GTEST_SKIP() << "Wine, which runs the Windows build here, does not run a program started "
                    "with its standard descriptors closed";
  }
  ScratchDir dir;
  const std::string source = pattern_bytes(64);
  const std::string original = pattern_bytes(64, 2);
  dir.write("src", source);
  dir.write("dst", original);

  const ToolRun run =
      run_shell(std::string("\"$KELVARO\" src dst 0 4M 0 ") + c.redirections, dir.path());

  EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
  EXPECT_EQ(dir.read("src"), source);
  EXPECT_EQ(dir.read("dst"), expected_copy(original, source, 0, 4, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosedDescriptorTest,
    ::testing::Values(ClosedCase{"OutputAndError", ">&- 2>&-", 1},
                      ClosedCase{"InputAndError", "<&- 2>&-", 0},
                      ClosedCase{"Error", "2>&-", 0},
                      ClosedCase{"AllThree", "<&- >&- 2>&-", 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

constexpr std::uint64_t GiB4 = std::uint64_t{1} << 32;

std::string read_range(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  if (fd >= 0) ::close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

void make_sparse(const std::string& path, std::uint64_t size, std::uint64_t data_offset,
                 const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(data_offset)),
            static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::close(fd), 0);
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Files of 4 GiB and more are measured in full: blocks past 4 GiB are
// neither refused nor warned about by a length cut to 32 bits.
struct LargeCase {
  const char* name;
  std::uint64_t destination_size;
  const char* to;
  bool warns;
};

class LargeFileTest : public ::testing::TestWithParam<LargeCase> {};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

TEST_P(LargeFileTest, BlockPastFourGiBIsCopiedExactly) {
  const LargeCase& c = GetParam();
  ScratchDir dir;
  const std::string data = pattern_bytes(0x3000, 5);
  const std::string old = pattern_bytes(0x1800, 6);
  make_sparse(dir.file("src"), GiB4 + 0x3000, GiB4, data);
  make_sparse(dir.file("dst"), c.destination_size, GiB4 - 0x1000, old);

  const ToolRun run =
      run_tool({"src", "dst", "100000010", "100001010", c.to}, dir.path());
  EXPECT_EQ(run.out, c.warns ? "1000" + warning_text : std::string("1000"));
  ASSERT_EQ(run.exit_code, 0);

  const std::uint64_t to = std::stoull(c.to, nullptr, 16);
  EXPECT_EQ(file_size(dir.file("dst")), std::max(c.destination_size, to + 0x1000));
  EXPECT_EQ(read_range(dir.file("dst"), to, 0x1000), data.substr(0x10, 0x1000));
  // The bytes on either side of the block are untouched.
  std::string before = read_range(dir.file("dst"), GiB4 - 0x1000, to_size(to - (GiB4 - 0x1000)));
  EXPECT_EQ(before, old.substr(0, before.size()));
  const std::string after = read_range(dir.file("dst"), to + 0x1000, 0x800);
  const std::uint64_t after_offset = to + 0x1000 - (GiB4 - 0x1000);
  EXPECT_EQ(after, after_offset < old.size() ? old.substr(to_size(after_offset), after.size())
                                             : std::string(after.size(), '\0'));
}

const LargeCase large_cases[] = {
    {"inside_destination", GiB4 + 0x3000, "100000800", false},
    {"past_destination_end", GiB4 + 0x1000, "100000800", true},
    {"from_past_4gib_to_below", GiB4 + 0x3000, "ffffff00", false},
};

INSTANTIATE_TEST_SUITE_P(Table, LargeFileTest, ::testing::ValuesIn(large_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A block large enough for the parallel method on any number of CPUs,
// landing past 4 GiB in a destination whose bytes there are in memory: its
// workers write it through a mapping of the destination, whose offset must
// reach the system whole in a 32-bit build too, not cut to 32 bits, which
// would put the block at the start of the file.
TEST(EndToEnd, LargeBlockPastFourGiBLandsThere) {
  if (!tool_emulator().empty() && tool_is_32_bit_elf()) {
    GTEST_SKIP() << "not under an emulator: qemu-user 7.2 maps a 32-bit program's file offsets "
                    "past 4 GiB at the offset modulo 4 GiB";
  }
  ScratchDir dir;
  constexpr std::uint64_t length = copy::parallel_threshold_with_few_workers + 0x123;
  constexpr std::uint64_t to = GiB4 + 0x1000;
  const std::string source = pattern_bytes(to_size(length + 0x10), 7);
  const std::string old = pattern_bytes(to_size(length + 8 * MiB), 8);
  dir.write("src", source);
  make_sparse(dir.file("dst"), GiB4 + old.size(), GiB4, old);

  const ToolRun run = run_tool({"src", "dst", "10", hex(length + 0x10), hex(to)}, dir.path());

  EXPECT_EQ(run.out, hex(length));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(file_size(dir.file("dst")), GiB4 + old.size());
  EXPECT_TRUE(read_range(dir.file("dst"), GiB4, old.size()) ==
              expected_copy(old, source, 0x10, length, to - GiB4))
      << "the block did not land at " << hex(to) << ", or bytes beside it changed";
  EXPECT_TRUE(read_range(dir.file("dst"), 0, to_size(length + 0x2000)) ==
              std::string(to_size(length + 0x2000), '\0'))
      << "bytes landed at the offset cut to 32 bits";
}

// A disk image is mostly holes. Copied into an empty file it takes the
// space of its data, not of its length, and its holes are not read.
TEST(EndToEnd, SparseImageStaysSparse) {
  KELVARO_REQUIRE_LINUX_BUILD(
      "Wine's volumes report no sparse files, so it reads and writes the 4 GiB of holes");
  ScratchDir dir;
  constexpr std::uint64_t size = GiB4;
  const std::string island = pattern_bytes(0x1000, 8);
  const std::uint64_t islands[] = {0, size / 2 + 0x123, size - 0x1000};
  const int fd = ::open(dir.file("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const std::uint64_t at : islands) {
    ASSERT_EQ(::pwrite(fd, island.data(), island.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(island.size()));
  }
  ASSERT_EQ(::close(fd), 0);
  dir.write("dst", "");

  const ToolRun run = run_tool({"src", "dst", "0", hex(size), "0"}, dir.path());

  EXPECT_EQ(run.out, hex(size) + warning_text);
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(file_size(dir.file("dst")), size);
  for (const std::uint64_t at : islands) {
    EXPECT_EQ(read_range(dir.file("dst"), at, island.size()), island) << "at " << hex(at);
  }
  EXPECT_EQ(read_range(dir.file("dst"), size / 4, 0x2000), std::string(0x2000, '\0'));
  EXPECT_LE(file_state(dir.file("dst")).blocks,
            file_state(dir.file("src")).blocks + 4 * MiB / 512)
      << "the holes took space";
}

// The same bytes under two devices at different offsets: a partition and
// its disk, a loop device with an offset and its backing file. The copy is
// ordered by where the bytes really lie, so the block arrives as if read
// whole first, although the two ranges' offsets do not overlap.
struct AliasCase {
  const char* name;
  const char* losetup_options;
  const char* prepare_image;  // run in the image's directory
  bool from_partition;        // else from the loop device, into its image
  // The image is reached through a second name, its first one removed: the
  // loop device's backing file then has no name of its own.
  bool backing_file_renamed = false;
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class AliasTest : public ::testing::TestWithParam<AliasCase> {};

TEST_P(AliasTest, OverlapUnderAnotherDeviceComesOutRight) {
  KELVARO_REQUIRE_LINUX_BUILD("it copies between loop devices and partitions, which it refuses");
  const AliasCase& c = GetParam();
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  if (c.from_partition) KELVARO_REQUIRE_PROGRAM("sfdisk");
  constexpr std::uint64_t size = 32 * MiB;
  // The alias's byte 0 is byte 8 MiB of the disk or image.
  constexpr std::uint64_t shift = 8 * MiB;
  const LoopDevice device(size, c.losetup_options, c.prepare_image);
  ASSERT_TRUE(device.attached()) << device.error();
  const std::string alias = c.from_partition ? device.first_partition() : device.path();
  std::string whole = c.from_partition ? device.path() : device.image();
  if (c.backing_file_renamed) {
    ASSERT_EQ(::link(whole.c_str(), (whole + "-link").c_str()), 0);
    ASSERT_EQ(::unlink(whole.c_str()), 0);
    whole += "-link";
  }
  if (run_shell("for i in 1 2 3 4 5; do [ -b " + shell_quote(alias) +
                " ] && exit 0; sleep 0.2; done; exit 1")
          .exit_code != 0) {
    GTEST_SKIP() << "this kernel shows no partition " << alias << " of a loop device";
  }
  const std::string original = read_file(whole);

  // Moves 16 MiB of the alias, from 1 MiB on, 1 MiB down in the disk: the
  // two ranges overlap there, although their offsets do not. A copy back
  // to front, as the offsets alone would have it, reads bytes it has
  // already written.
  const ToolRun run = run_tool({alias, whole, "100000", "1100000", hex(shift)});

  EXPECT_EQ(run.out, "1000000");
  ASSERT_EQ(run.exit_code, 0);
  const std::string expected = expected_copy(original, original, shift + MiB, 16 * MiB, shift);
  EXPECT_TRUE(read_file(whole) == expected) << "the block was copied over itself in the wrong order";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AliasTest,
    ::testing::Values(AliasCase{"LoopDeviceWithOffsetIntoItsImage", "-o 8388608", "", false},
                      AliasCase{"LoopDeviceIntoItsImageUnderAnotherName", "-o 8388608", "", false,
                                true},
                      AliasCase{"PartitionIntoItsDisk", "-P", "echo 'start=16384, size=40960' | "
                                                              "sfdisk -q image",
                                true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro::testing
