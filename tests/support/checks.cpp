/*
 * Builds the shell commands and expected report texts that tests use, and checks what a run left
 * behind. A typical failure test takes a file's state, runs the tool, checks its exit and output,
 * then parses the reported byte range back out of that output to judge the file's contents. Most
 * checks record a failure and let the test go on, so one run can show several problems.
 */
#include "checks.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string_view>

namespace kelvaro::testing {

namespace {

// The result needs a shell: `${ASAN_OPTIONS:+...}` keeps options already set, so `a=1` becomes
// `a=1:verify_asan_link_order=0`. `settings` goes in unquoted, so that it can hold several
// assignments for `env`.
std::string shim_command_with(const std::string& shim, const std::string& tool,
                              const std::string& settings) {
  return "env LD_PRELOAD=" + shell_quote(shim) +
         " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
         " KELVARO_SHIM_LOADED=shim-loaded " +
         settings + " " + shell_quote(tool);
}

// A copy of `file` in `dir`, runnable.
std::string copied_into(const std::string& dir, const std::string& file) {
  const std::string copy = dir + "/" + std::filesystem::path(file).filename().string();
  // Overwriting lets a test use the same `dir` for several commands; a copy that fails throws.
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

}  // namespace

std::string shim_command(const std::string& settings) {
  return shim_command_with(KELVARO_TRANSFER_SHIM, KELVARO_PRELOADABLE_TOOL, settings);
}

std::string shim_command_from(const std::string& dir, const std::string& settings) {
  return shim_command_with(copied_into(dir, KELVARO_TRANSFER_SHIM),
                           copied_into(dir, KELVARO_PRELOADABLE_TOOL), settings);
}

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not expanded
  // again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, or the loop would never
  // end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string note_line(const std::string& path, std::uint64_t begin, std::uint64_t end) {
  return "Bytes " + hex(begin) + " to " + hex(end) + " (hex, end excluded) of " + path +
         " may now hold part of the block.\n";
}

std::string as_it_was_line(const std::string& path) {
  return "Every byte of file " + path + " and its length are as they were before the run.\n";
}

FileState file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
    return {};
  }
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks)};
}

void expect_space_kept(const FileState& before, const FileState& after) {
  EXPECT_GE(after.blocks, before.blocks) << "space the file had was given up";
  // 64 blocks of 512 bytes allow 32 KiB of growth: from 8 blocks, 72 pass and 73 fail.
  EXPECT_LE(after.blocks, before.blocks + 64) << "space the run took was kept";
}

std::uint64_t free_blocks(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    ADD_FAILURE() << "statvfs " << path << ": " << std::strerror(errno);
    return 0;
  }
  return vfs.f_bfree;
}

void expect_failed_run(const ToolRun& run, const std::string& expected_out) {
  EXPECT_FALSE(run.timed_out) << "the tool hung";
  EXPECT_EQ(run.signal, 0) << "the tool died of a signal";
  EXPECT_EQ(run.exit_code, 1) << "stderr: " << run.err;
  EXPECT_EQ(run.out, expected_out);
}

ReportedRange reported_range(const std::string& out) {
  // Must match the wording of note_line, whose numbers are bare lower-case hex.
  static const std::regex line("Bytes ([0-9a-f]+) to ([0-9a-f]+) \\(hex, end excluded\\)");
  std::smatch match;
  // The empty range 0 to 0 holds no byte, so expect_only_reported_bytes_changed then accepts only
  // original bytes.
  if (!std::regex_search(out, match, line)) return {};
  return {std::stoull(match[1], nullptr, 16), std::stoull(match[2], nullptr, 16)};
}

void expect_only_reported_bytes_changed(const std::string& after, const std::string& original,
                                        const std::string& copied, const ReportedRange& reported) {
  // ASSERT leaves the function on a mismatch, which keeps `original[i]` below in bounds.
  ASSERT_EQ(after.size(), original.size()) << "the length was not set back";
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The end is excluded: for 10 to 20 (hex), byte 0x10 may hold the copy's value, byte 0x20 may
    // not.
    const bool inside = i >= reported.begin && i < reported.end;
    if (after[i] == original[i] || (inside && i < copied.size() && after[i] == copied[i])) {
      continue;
    }
    ADD_FAILURE() << "byte " << hex(i) << " changed, outside the reported range "
                  << hex(reported.begin) << "-" << hex(reported.end);
    return;
  }
}

std::string real_path(const std::string& path) {
  // Throws when `path` does not exist.
  return std::filesystem::canonical(path).string();
}

bool running_as_root() { return ::geteuid() == 0; }

std::string on_one_cpu() {
  cpu_set_t cpus;
  int first = 0;
  // If the mask cannot be read, CPU 0 is named; with CPUs 2 and 3 allowed, the result is "taskset
  // -c 2".
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &cpus)) ++first;
  }
  return "taskset -c " + std::to_string(first);
}

unsigned cpus_the_tool_counts() {
  cpu_set_t cpus;
  if (tool_has(Interface::cpu_affinity)) {
    return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
               ? static_cast<unsigned>(CPU_COUNT(&cpus))
               : 1u;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace kelvaro::testing
