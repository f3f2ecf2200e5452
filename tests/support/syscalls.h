// The system calls that the tests inject faults into with strace, or look
// for in its traces, named by what they do, and the name strace gives each
// on the architecture the tests are built for. A 32-bit build reaches some
// of them through other calls than a 64-bit one (glibc's 64-bit lseek is
// _llseek there, ftruncate ftruncate64, sendfile sendfile64), and strace
// injects into and prints the call the process really makes: an injection
// by another name never fires, and a trace never shows it.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::testing {

enum class Call {
  pread,
  pwrite,
  lseek,
  ftruncate,
  sendfile,
  fallocate,
  fadvise,
  copy_file_range,
  clone,
  clone3,
  ioctl,
  close,
  write,
  fdatasync,
};

// strace's name for `call` as this build makes it, with 64-bit file
// offsets. x86-64 and i386 are as strace shows the built tool's calls;
// aarch64 and arm are from strace's system call tables for them.
constexpr std::string_view syscall_name(Call call) {
  switch (call) {
#if defined(__x86_64__) || defined(__aarch64__)
    case Call::lseek: return "lseek";
    case Call::ftruncate: return "ftruncate";
    case Call::sendfile: return "sendfile";
    case Call::fadvise: return "fadvise64";
#elif defined(__i386__) || defined(__arm__)
    case Call::lseek: return "_llseek";
    case Call::ftruncate: return "ftruncate64";
    case Call::sendfile: return "sendfile64";
    case Call::fadvise: return "fadvise64_64";
#else
#error "strace's names of the system calls the tests trace are not known for this architecture"
#endif
    case Call::pread: return "pread64";
    case Call::pwrite: return "pwrite64";
    case Call::fallocate: return "fallocate";
    case Call::copy_file_range: return "copy_file_range";
    case Call::clone: return "clone";
    case Call::clone3: return "clone3";
    case Call::ioctl: return "ioctl";
    case Call::close: return "close";
    case Call::write: return "write";
    case Call::fdatasync: return "fdatasync";
  }
  return "";
}

// strace's option that injects `what` (for example "error=EIO:when=2")
// into `call`.
inline std::string inject(Call call, std::string_view what) {
  return "-e inject=" + std::string(syscall_name(call)) + ":" + std::string(what);
}

// strace's option that traces `call` alone.
inline std::string trace_only(Call call) { return "-e trace=" + std::string(syscall_name(call)); }

// Injections that refuse both kernel copies, so that the block goes through
// the buffered path's reads and writes.
inline std::string refuse_kernel_copies() {
  return inject(Call::copy_file_range, "error=ENOSYS") + " " +
         inject(Call::sendfile, "error=ENOSYS");
}

}  // namespace kelvaro::testing
