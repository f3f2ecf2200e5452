// libFuzzer target over argument parsing and the checks.
//
// Input: one byte choosing the argument count, one byte choosing the source
// and destination among a few files, then up to three offset texts
// separated by line feeds. Each run works on fresh small files in a private
// temporary directory, and every path it passes lies inside it, so nothing
// outside that directory is ever opened for writing.
//
// Checked on every input: an offset the parser accepts has the value
// strtoull gives it; a run exits 0, 1 or 2; a successful run prints exactly
// the block length (and the warning when the block reaches past the end)
// and leaves the destination exactly as a copy through a separate buffer
// would; a failed run prints an error and leaves the destination as it was.
// The process runs under a 1 MiB file-size limit, which the tool must
// respect by refusing blocks that end past it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "command/offset_parse.h"
#include "command/range_copy.h"

namespace {

constexpr std::size_t source_size = 4096;
constexpr std::size_t destination_size = 2048;
// The file-size limit set for the fuzzing process: blocks ending past it are
// refused by the tool, so a far destination offset never makes a file the
// checks below would have to read in full.
constexpr rlim_t file_size_limit = 1 << 20;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_arguments: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2166136261u ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 16777619u + static_cast<std::uint32_t>(i);
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::close(fd) != 0) {
    fail("cannot write", path);
  }
}

std::string read_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("cannot stat", path);
  if (static_cast<std::uint64_t>(st.st_size) > file_size_limit) {
    fail("a file grew past the file-size limit", path);
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The private directory and its files, made once per fuzzing process and
// removed when it exits.
struct Workspace {
  std::string dir;
  std::string source, destination, link, missing, directory;

  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/kelvaro-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp failed", std::strerror(errno));
    dir = templ;
    source = dir + "/src";
    destination = dir + "/dst";
    link = dir + "/link-to-dst";
    missing = dir + "/missing";
    directory = dir + "/dir";
    if (::symlink("dst", link.c_str()) != 0 || ::mkdir(directory.c_str(), 0700) != 0) {
      fail("cannot set up", dir);
    }
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

const std::string& choose_path(unsigned choice, bool for_source) {
  Workspace& w = workspace();
  switch (choice & 3u) {
    case 0: return for_source ? w.source : w.destination;
    case 1: return for_source ? w.destination : w.link;  // the same file twice
    case 2: return w.missing;
    default: return w.directory;
  }
}

void check_parser(const std::string& text) {
  const kelvaro::ParsedOffset parsed = kelvaro::parse_hex_offset(text.c_str());
  if (!parsed.ok()) return;
  errno = 0;
  const unsigned long long expected = std::strtoull(text.c_str(), nullptr, 16);
  if (errno != 0 || expected != parsed.value) {
    fail("parse_hex_offset disagrees with strtoull on", text);
  }
}

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the tool's main does: past the limit a write fails instead of
  // killing the process.
  ::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit {file_size_limit, file_size_limit};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit failed", std::strerror(errno));
  workspace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned count_choice = data[0];
  const unsigned path_choice = data[1];
  std::vector<std::string> texts;
  std::string current;
  for (std::size_t i = 2; i < size && texts.size() < 3; ++i) {
    if (data[i] == '\n') {
      texts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (texts.size() < 3) texts.push_back(current);
  while (texts.size() < 3) texts.emplace_back();
  // The tool sees C strings: an embedded NUL ends an argument.
  for (std::string& text : texts) text.resize(std::strlen(text.c_str()));
  for (const std::string& text : texts) check_parser(text);

  const Workspace& w = workspace();
  const std::string source_bytes = pattern(source_size, 1);
  const std::string destination_bytes = pattern(destination_size, 2);
  write_file(w.source, source_bytes);
  write_file(w.destination, destination_bytes);

  const std::string& from = choose_path(path_choice, true);
  const std::string& to = choose_path(path_choice >> 2, false);
  std::vector<const char*> args = {from.c_str(), to.c_str(), texts[0].c_str(),
                                   texts[1].c_str(), texts[2].c_str(), "extra"};
  // Mostly the five arguments; sometimes another count.
  const std::size_t arg_count = count_choice < 224 ? 5 : count_choice % 7;
  args.resize(arg_count);

  const kelvaro::CommandResult result = kelvaro::run_range_copy(args);
  const std::string after = read_file(w.destination);

  if (result.exit_status == kelvaro::exit_usage) {
    if (arg_count == 5) fail("usage status for five arguments", result.output);
    return 0;
  }
  if (arg_count != 5) return 0;
  if (result.exit_status == kelvaro::exit_failure) {
    if (result.output.find("Error: ") == std::string::npos) {
      fail("failed without an error", result.output);
    }
    if (after != destination_bytes) fail("a failed run changed the destination", result.output);
    return 0;
  }
  if (result.exit_status != kelvaro::exit_success) fail("unknown exit status", result.output);

  // A successful run: work out what it must have done.
  const std::uint64_t start = kelvaro::parse_hex_offset(texts[0].c_str()).value;
  const std::uint64_t end = kelvaro::parse_hex_offset(texts[1].c_str()).value;
  const std::uint64_t offset = kelvaro::parse_hex_offset(texts[2].c_str()).value;
  const std::string& block_source = from == w.source ? source_bytes : destination_bytes;
  if (start >= end || end > block_source.size()) fail("copied an invalid block", result.output);
  const std::uint64_t length = end - start;
  std::string expected = destination_bytes;
  const bool grows = offset + length > expected.size();
  if (grows) expected.resize(offset + length, '\0');
  expected.replace(offset, length, block_source.substr(start, length));
  const std::string expected_output =
      hex(length) + (grows ? "Warning: Writing past end of copy to file!\n\n" : "");
  if (result.output != expected_output) fail("unexpected output", result.output);
  if (after != expected) fail("the destination is not the expected copy", result.output);
  return 0;
}
