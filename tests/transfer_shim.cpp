// A library the fault tests preload into the tool to make its transfers
// misbehave on purpose. It is configured through the environment of the
// tool's process (only the tests set these variables):
//   KELVARO_SHIM_MAX_TRANSFER=N   every read, write and kernel copy moves at
//                                 most N bytes per call (short transfers)
//   KELVARO_SHIM_NO_KERNEL_COPY=1 copy_file_range and sendfile fail with
//                                 ENOSYS, so the buffered path runs
//   KELVARO_SHIM_SHRINK_PATH=P    after the first write or kernel copy that
//   KELVARO_SHIM_SHRINK_TO=N      moved bytes into a file with a name (not
//                                 into the tool's unnamed temporary files,
//                                 which keep the destination's old bytes), P
//                                 is truncated to N bytes
//   KELVARO_SHIM_SHRINK_AFTER_READS=K  ... or instead after the K-th read
//                                 of P that moved bytes (for paths that read
//                                 straight into the destination)
//   KELVARO_SHIM_READ_FAILS_AT=N  a read that would cover offset N fails
//                                 with EIO
//   KELVARO_SHIM_READ_ENDS_AT=N   reads stop short at offset N and return 0
//                                 from there, as at the end of a file
//   KELVARO_SHIM_DELAY_MS=N       every read, write and kernel copy first
//                                 waits N milliseconds (a slow disk)
//   KELVARO_SHIM_UNDER_WAY=P      P is created once three delayed transfers
//                                 are done: the copy is well under way
//   KELVARO_SHIM_LOADED=P         P is created when the library loads, so
//                                 a test can tell that it took effect
//   KELVARO_SHIM_NO_MAPPING=1     a shared, writable mapping of a file fails
//                                 with ENODEV, as on a system without one,
//                                 so that every piece is written by pwrite
//                                 and a test can count the calls
//   KELVARO_SHIM_MEMORY_AVAILABLE=N  /proc/meminfo says that N KiB of memory
//                                 are available, as where memory is short
//   KELVARO_SHIM_HOLD_CLOSE=P     closing a descriptor open on P returns
//   KELVARO_SHIM_HOLD_CLOSE_MS=N  N milliseconds after the descriptor is
//                                 closed, so that what the tool's other
//                                 threads do meanwhile shows
//   KELVARO_SHIM_HOLD_CALL=NAMES  each call of the NAMES, a list with commas
//   KELVARO_SHIM_HOLD_FROM=K      (of fdatasync, fallocate and ftruncate),
//   KELVARO_SHIM_HOLD_MS=N        from the K-th on (the first unless set) is
//                                 held N milliseconds before it runs, and no
//                                 signal cuts that short, as none cuts a
//                                 flush short
//   KELVARO_SHIM_HELD=P           P is created as the first call is held
//                                 (or the first close, with HOLD_CLOSE)
//   KELVARO_SHIM_RELEASE=P        instead of N milliseconds, a call is held
//                                 until P exists (a minute at most)
//   KELVARO_SHIM_FORKS=P          each fork of the tool's process appends to
//                                 P a line with how many threads the process
//                                 had as it forked
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The sizes it shrinks a file to are 64-bit, also in a 32-bit build.
static_assert(sizeof(off_t) == 8, "the preload library needs _FILE_OFFSET_BITS=64");

namespace {

struct Settings {
  std::size_t max_transfer = 0;  // 0: no limit
  bool no_kernel_copy = false;
  bool no_mapping = false;
  const char* shrink_path = nullptr;
  off_t shrink_to = 0;
  long shrink_after_reads = 0;  // 0: after the first write instead
  long delay_ms = 0;
  const char* under_way_path = nullptr;
  long long read_fails_at = -1;
  long long read_ends_at = -1;
  const char* memory_available = nullptr;
  const char* hold_close_path = nullptr;
  long hold_close_ms = 0;
  const char* hold_call = nullptr;
  long hold_from = 1;
  long hold_ms = 0;
  const char* held_path = nullptr;
  const char* release_path = nullptr;
};

Settings read_settings() {
  Settings settings;
  if (const char* value = std::getenv("KELVARO_SHIM_MAX_TRANSFER")) {
    settings.max_transfer = std::strtoul(value, nullptr, 10);
  }
  if (const char* value = std::getenv("KELVARO_SHIM_NO_KERNEL_COPY")) {
    settings.no_kernel_copy = *value == '1';
  }
  if (const char* value = std::getenv("KELVARO_SHIM_NO_MAPPING")) {
    settings.no_mapping = *value == '1';
  }
  settings.shrink_path = std::getenv("KELVARO_SHIM_SHRINK_PATH");
  if (const char* value = std::getenv("KELVARO_SHIM_SHRINK_TO")) {
    settings.shrink_to = static_cast<off_t>(std::strtoll(value, nullptr, 10));
  }
  if (const char* value = std::getenv("KELVARO_SHIM_READ_FAILS_AT")) {
    settings.read_fails_at = std::strtoll(value, nullptr, 10);
  }
  if (const char* value = std::getenv("KELVARO_SHIM_READ_ENDS_AT")) {
    settings.read_ends_at = std::strtoll(value, nullptr, 10);
  }
  if (const char* value = std::getenv("KELVARO_SHIM_DELAY_MS")) {
    settings.delay_ms = std::strtol(value, nullptr, 10);
  }
  settings.under_way_path = std::getenv("KELVARO_SHIM_UNDER_WAY");
  settings.memory_available = std::getenv("KELVARO_SHIM_MEMORY_AVAILABLE");
  settings.hold_close_path = std::getenv("KELVARO_SHIM_HOLD_CLOSE");
  if (const char* value = std::getenv("KELVARO_SHIM_HOLD_CLOSE_MS")) {
    settings.hold_close_ms = std::strtol(value, nullptr, 10);
  }
  if (const char* value = std::getenv("KELVARO_SHIM_SHRINK_AFTER_READS")) {
    settings.shrink_after_reads = std::strtol(value, nullptr, 10);
  }
  settings.hold_call = std::getenv("KELVARO_SHIM_HOLD_CALL");
  if (const char* value = std::getenv("KELVARO_SHIM_HOLD_FROM")) {
    settings.hold_from = std::strtol(value, nullptr, 10);
  }
  if (const char* value = std::getenv("KELVARO_SHIM_HOLD_MS")) {
    settings.hold_ms = std::strtol(value, nullptr, 10);
  }
  settings.held_path = std::getenv("KELVARO_SHIM_HELD");
  settings.release_path = std::getenv("KELVARO_SHIM_RELEASE");
  return settings;
}

const Settings& settings() {
  static const Settings instance = read_settings();
  return instance;
}

// Waits as a slow disk would; a signal cuts the wait short, as it would cut
// short a real transfer.
void delay() {
  if (settings().delay_ms <= 0) return;
  const int saved = errno;
  timespec wait{settings().delay_ms / 1000, (settings().delay_ms % 1000) * 1000000};
  ::nanosleep(&wait, nullptr);
  static std::atomic<int> delayed{0};
  if (settings().under_way_path != nullptr && delayed.fetch_add(1) + 1 == 3) {
    const int fd = ::open(settings().under_way_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  errno = saved;
}

std::size_t limit(std::size_t count) {
  const std::size_t max = settings().max_transfer;
  return max != 0 && count > max ? max : count;
}

// Shrinks the configured file, once.
void shrink() {
  static std::atomic<bool> shrunk{false};
  if (settings().shrink_path == nullptr || shrunk.exchange(true)) return;
  const int saved = errno;
  if (::truncate(settings().shrink_path, settings().shrink_to) != 0) std::abort();
  errno = saved;
}

// Whether `fd` is open on a file without a name (an unnamed temporary
// file), or on the file to shrink.
bool unnamed(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}
bool is_open_on(int fd, const char* path) {
  struct stat open_file {};
  struct stat named {};
  return path != nullptr && ::fstat(fd, &open_file) == 0 && ::stat(path, &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}
bool is_shrink_path(int fd) { return is_open_on(fd, settings().shrink_path); }

void after_write(int fd, ssize_t result) {
  if (result > 0 && settings().shrink_after_reads == 0 && !unnamed(fd)) shrink();
}

void after_read(int fd, ssize_t result) {
  static std::atomic<long> reads{0};
  if (result > 0 && settings().shrink_after_reads != 0 && is_shrink_path(fd) &&
      reads.fetch_add(1) + 1 == settings().shrink_after_reads) {
    shrink();
  }
}

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

void create(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// Sleeps `ms` milliseconds whatever signals come meanwhile.
void sleep_through(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Whether `name` is one of the comma-separated `names`.
bool listed(const char* names, const char* name) {
  const std::size_t length = std::strlen(name);
  for (const char* at = names; at != nullptr && *at != '\0';) {
    const char* comma = std::strchr(at, ',');
    const std::size_t item = comma == nullptr ? std::strlen(at) : static_cast<std::size_t>(comma - at);
    if (item == length && std::strncmp(at, name, length) == 0) return true;
    at = comma == nullptr ? nullptr : comma + 1;
  }
  return false;
}

// Holds a call of `name` as the settings say.
void hold(const char* name) {
  const Settings& s = settings();
  if (!listed(s.hold_call, name)) return;
  static std::atomic<long> calls{0};
  if (calls.fetch_add(1) + 1 < s.hold_from) return;
  const int saved = errno;
  static std::atomic<bool> marked{false};
  if (s.held_path != nullptr && !marked.exchange(true)) create(s.held_path);
  if (s.release_path != nullptr) {
    for (int waited = 0; waited < 60000 && !exists(s.release_path); waited += 10) sleep_through(10);
  } else {
    sleep_through(s.hold_ms);
  }
  errno = saved;
}

__attribute__((constructor)) void mark_loaded() {
  if (const char* path = std::getenv("KELVARO_SHIM_LOADED")) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

// Run in the forking thread just before each fork: the threads the child's
// copy of the process is made from.
void note_fork() {
  const char* path = std::getenv("KELVARO_SHIM_FORKS");
  if (path == nullptr) return;
  const int saved = errno;
  int threads = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ++threads;
    }
    ::closedir(tasks);
  }
  char line[16];
  const int length = std::snprintf(line, sizeof line, "%d\n", threads);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (length > 0) static_cast<void>(::write(fd, line, static_cast<std::size_t>(length)));
    ::close(fd);
  }
  errno = saved;
}

__attribute__((constructor)) void watch_forks() {
  if (std::getenv("KELVARO_SHIM_FORKS") != nullptr) ::pthread_atfork(note_fork, nullptr, nullptr);
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t pread64(int fd, void* buffer, std::size_t count, off64_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, std::size_t, off64_t)>("pread64");
  delay();
  count = limit(count);
  const long long end = static_cast<long long>(offset) + static_cast<long long>(count);
  if (settings().read_fails_at >= offset && settings().read_fails_at < end) {
    errno = EIO;
    return -1;
  }
  if (settings().read_ends_at >= 0) {
    if (offset >= settings().read_ends_at) return 0;
    if (end > settings().read_ends_at) {
      count = static_cast<std::size_t>(settings().read_ends_at - offset);
    }
  }
  const ssize_t result = real(fd, buffer, count, offset);
  const int error = errno;
  after_read(fd, result);
  errno = error;
  return result;
}

ssize_t pwrite64(int fd, const void* buffer, std::size_t count, off64_t offset) {
  static const auto real =
      next<ssize_t (*)(int, const void*, std::size_t, off64_t)>("pwrite64");
  delay();
  const ssize_t result = real(fd, buffer, limit(count), offset);
  const int error = errno;
  after_write(fd, result);
  errno = error;
  return result;
}

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  const bool held = settings().hold_close_ms > 0 && is_open_on(fd, settings().hold_close_path);
  const int result = real(fd);
  if (held) {
    const int error = errno;
    static std::atomic<bool> marked{false};
    if (settings().held_path != nullptr && !marked.exchange(true)) create(settings().held_path);
    timespec wait{settings().hold_close_ms / 1000, (settings().hold_close_ms % 1000) * 1000000};
    ::nanosleep(&wait, nullptr);
    errno = error;
  }
  return result;
}

ssize_t copy_file_range(int in_fd, loff_t* in_offset, int out_fd, loff_t* out_offset,
                        std::size_t count, unsigned int flags) {
  static const auto real =
      next<ssize_t (*)(int, loff_t*, int, loff_t*, std::size_t, unsigned int)>(
          "copy_file_range");
  if (settings().no_kernel_copy) {
    errno = ENOSYS;
    return -1;
  }
  delay();
  const ssize_t result = real(in_fd, in_offset, out_fd, out_offset, limit(count), flags);
  const int error = errno;
  after_write(out_fd, result);
  errno = error;
  return result;
}

ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, std::size_t count) {
  static const auto real = next<ssize_t (*)(int, int, off64_t*, std::size_t)>("sendfile64");
  if (settings().no_kernel_copy) {
    errno = ENOSYS;
    return -1;
  }
  delay();
  const ssize_t result = real(out_fd, in_fd, offset, limit(count));
  const int error = errno;
  after_write(out_fd, result);
  errno = error;
  return result;
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  hold("fdatasync");
  return real(fd);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  static const auto real = next<int (*)(int, int, off64_t, off64_t)>("fallocate64");
  hold("fallocate");
  return real(fd, mode, offset, length);
}

int ftruncate64(int fd, off64_t length) {
  static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
  hold("ftruncate");
  return real(fd, length);
}

// Only a shared, writable mapping of a file is refused: the C library's,
// the loader's and a sanitizer's own mappings are private or anonymous. The
// settings are read last: a sanitizer maps memory before the environment
// can be read, and settings read then would stay empty.
static bool refused_mapping(int prot, int flags, int fd) {
  return fd >= 0 && (prot & PROT_WRITE) != 0 && (flags & MAP_SHARED) != 0 && settings().no_mapping;
}

// The C library's mmap64, looked up once the library's constructors run. A
// sanitizer's runtime maps memory through mmap64 before that, while a lookup
// (or a guarded static) would call into the runtime before it is ready:
// those mappings go to the system directly.
static void* (*next_mmap64)(void*, std::size_t, int, int, int, off64_t) = nullptr;

__attribute__((constructor)) static void find_next_mmap64() {
  next_mmap64 = next<void* (*)(void*, std::size_t, int, int, int, off64_t)>("mmap64");
}

static void* mmap_by_the_system(void* address, std::size_t length, int prot, int flags, int fd,
                                off64_t offset) {
#ifdef SYS_mmap2
  const long result = ::syscall(SYS_mmap2, address, length, prot, flags, fd,
                                static_cast<long>(offset / 4096));
#else
  const long result = ::syscall(SYS_mmap, address, length, prot, flags, fd, offset);
#endif
  return reinterpret_cast<void*>(result);
}

void* mmap64(void* address, std::size_t length, int prot, int flags, int fd, off64_t offset) {
  if (next_mmap64 == nullptr) return mmap_by_the_system(address, length, prot, flags, fd, offset);
  if (refused_mapping(prot, flags, fd)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return next_mmap64(address, length, prot, flags, fd, offset);
}

// /proc/meminfo as a machine whose memory is short shows it, where the
// settings say so; any other file as it is.
static std::FILE* open_stream(const char* real_name, const char* path, const char* mode) {
  if (settings().memory_available != nullptr && std::strcmp(path, "/proc/meminfo") == 0) {
    static char text[64];
    const int size =
        std::snprintf(text, sizeof text, "MemAvailable:   %s kB\n", settings().memory_available);
    return ::fmemopen(text, static_cast<std::size_t>(size), "r");
  }
  const auto real = next<std::FILE* (*)(const char*, const char*)>(real_name);
  return real(path, mode);
}

// Both names, whichever the headers give fopen where off_t is 64 bits wide.
std::FILE* fopen_of_the_library(const char* path, const char* mode) __asm__("fopen");
std::FILE* fopen_of_the_library(const char* path, const char* mode) {
  return open_stream("fopen", path, mode);
}
std::FILE* fopen64_of_the_library(const char* path, const char* mode) __asm__("fopen64");
std::FILE* fopen64_of_the_library(const char* path, const char* mode) {
  return open_stream("fopen64", path, mode);
}

#if __SIZEOF_LONG__ == 8
// Where off_t is 64 bits wide, the C library's mmap is the same call, under
// the name the headers may not let a definition have.
void* mmap_of_64_bit_systems(void* address, std::size_t length, int prot, int flags, int fd,
                             off64_t offset) __asm__("mmap");
void* mmap_of_64_bit_systems(void* address, std::size_t length, int prot, int flags, int fd,
                             off64_t offset) {
  return mmap64(address, length, prot, flags, fd, offset);
}
#endif

}  // extern "C"
