// The process on Windows: the command line as the user typed it (UTF-16,
// converted to UTF-8), the standard descriptors in binary mode, consoles,
// the CPUs of the process's affinity mask and the page size.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "platform/files.h"
#include "platform/system.h"
#include "platform/windows/internal.h"

namespace kelvaro {
namespace {

// The console mode of standard error before the tool set it.
HANDLE console_changed = INVALID_HANDLE_VALUE;
DWORD console_mode_before = 0;

void restore_at_exit() { windows::restore_console_mode(); }

// Writes `text` to the console `console` as characters, so that names
// outside ASCII show right whatever code page it uses; `written` is the
// bytes of `text` taken.
IoError write_console(HANDLE console, std::string_view text, std::size_t& written) {
  written = 0;
  std::size_t whole = windows::whole_characters(text);
  // Only a character cut off at the very end is left: it shows as one
  // that cannot be shown.
  if (whole == 0) whole = text.size();
  const std::string_view part = text.substr(0, whole);
  std::wstring wide;
  if (std::optional<std::wstring> exact = windows::to_utf16(part)) {
    wide = std::move(*exact);
  } else {
    // Bytes that are no UTF-8 at all show as U+FFFD.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, part.data(), static_cast<int>(part.size()),
                                           nullptr, 0);
    wide.resize(static_cast<std::size_t>(std::max(size, 0)));
    ::MultiByteToWideChar(CP_UTF8, 0, part.data(), static_cast<int>(part.size()), wide.data(),
                          size);
  }
  for (std::size_t done = 0; done < wide.size();) {
    DWORD count = 0;
    const auto left = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 1u << 14));
    if (!::WriteConsoleW(console, wide.data() + done, left, &count, nullptr)) {
      return windows::last_error();
    }
    if (count == 0) return IoError::wrote_nothing();
    done += count;
  }
  written = whole;
  return {};
}

}  // namespace

namespace windows {

void restore_console_mode() {
  if (console_changed != INVALID_HANDLE_VALUE) ::SetConsoleMode(console_changed, console_mode_before);
}

}  // namespace windows

void prepare_process() {
  // Texts are the same bytes as on Linux, line feeds and all, wherever
  // standard output and error go.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  // A drive without a disk in it fails the open instead of asking in a
  // dialog box.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The progress line moves the cursor with the terminal sequences that
  // consoles take since Windows 10.
  const HANDLE error = windows::handle_of(2);
  DWORD mode = 0;
  if (::GetConsoleMode(error, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
      ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    console_changed = error;
    console_mode_before = mode;
    std::atexit(restore_at_exit);
  }
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  // The wide command line has every character the user typed; argv has
  // them in the ANSI code page, with '?' for the rest.
  if (std::optional<std::vector<std::string>> arguments =
          windows::arguments_of_command_line(::GetCommandLineW())) {
    return *arguments;
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

int standard_output() { return 1; }
int standard_error() { return 2; }

bool is_terminal(int fd) {
  DWORD mode = 0;
  return ::GetConsoleMode(windows::handle_of(fd), &mode) != 0;
}

unsigned terminal_columns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(windows::handle_of(fd), &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

IoError write_here_once(int fd, const void* buffer, std::size_t count, std::size_t& written) {
  written = 0;
  const HANDLE handle = windows::handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return error_of_errno(EBADF);
  if (is_terminal(fd)) {
    return write_console(handle, {static_cast<const char*>(buffer), count}, written);
  }
  DWORD wrote = 0;
  const auto size = static_cast<DWORD>(std::min<std::size_t>(count, DWORD{1} << 30));
  if (!::WriteFile(handle, buffer, size, &wrote, nullptr)) return windows::last_error();
  written = wrote;
  return {};
}

unsigned usable_cpus() {
  // The affinity mask, which `start /affinity` and job objects narrow; a
  // process whose threads span several processor groups has none, and may
  // use every active processor.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? static_cast<unsigned>(active) : 1;
}

std::uint64_t page_size() {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  return system.dwPageSize > 0 ? system.dwPageSize : 4096;
}

}  // namespace kelvaro
