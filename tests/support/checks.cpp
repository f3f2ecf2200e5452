#include "checks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kelvaro::testing {

const std::string warning_text = "Warning: Writing past end of copy to file!\n\n";

const std::string strace_command =
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o trace ";

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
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

FileState file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
    return {};
  }
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks)};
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

std::string real_path(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace kelvaro::testing
