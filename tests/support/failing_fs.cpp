// kelvaro_failing_fs: a FUSE file system for tests whose writes fail on
// demand. It mirrors a backing directory (a passthrough) with the kernel's
// write-back cache on, so that a write(2) or pwrite(2) into a file on the
// mount lands in the page cache and succeeds, and this daemon's write
// handler runs only at write-back: fsync, sync_file_range, the flush of
// every close(2) of the file, a hole punched over dirty pages, unmounting,
// or the kernel's own flusher (dirty limits, expiry). The write handler
// can be made to fail there, which is how a failing disk or a
// thin-provisioned volume that runs out of space looks to a program that
// has already been told its writes succeeded.
//
// Usage (the test support starts it in the foreground; see failing_fuse.h):
//
//   kelvaro_failing_fs --backing=DIR --control=FILE [--log=FILE] [--no-lseek]
//                      MOUNTPOINT [-f] [-s] [-o FUSE options]
//
// Control file. FILE (keep it outside DIR, so that it does not show on the
// mount) is looked at again on every write, fsync and flush: when its
// inode, size or times changed, its rules are read anew and every rule's
// count starts again; when it does not exist, there are no rules. Replace
// it with rename(2), so that the daemon never reads half of it. One rule a
// line, `#` starts a comment:
//
//   write [file=NAME] [error=ERRNO] [begin=N] [end=N] [count=N]
//   fsync [file=NAME] [error=ERRNO] [count=N]
//   flush [file=NAME] [error=ERRNO] [count=N]
//
//   NAME   the file's path from the mount's root ("dst", "sub/dst"); "*"
//          (the default) is every file.
//   ERRNO  a name (EIO, ENOSPC, EDQUOT, ...) or a positive number; EIO by
//          default.
//   begin, end  (write only) the byte range [begin, end) that a write must
//          overlap to fail; the whole file by default. Decimal, or hex
//          with 0x.
//   count  fail only the first N calls that match; 0 (the default) is
//          every one. For writes these are the write-back's writes, each
//          of up to 1 MiB of contiguous dirty pages, not a program's.
//
// A write that fails writes nothing to the backing file. The first rule
// that matches a call, and still has count left, fails it. fsync covers
// fsync(2) and fdatasync(2) after the kernel has written the pages back;
// flush is the request every close(2) of a descriptor sends.
//
// Log. With --log, every create, open, write, flush, fsync, release,
// truncate, fallocate, lseek, unlink and rename is appended to FILE as one
// line, for example
//
//   write dst 0x0+0x1000 writepage=1 pid=0: ok
//   write dst 0x1000+0x1000 writepage=1 pid=0: EIO (injected)
//
// writepage=1 marks a write of the page cache's write-back (pid 0: no
// process asked for it), writepage=0 one a process made directly (O_DIRECT
// only, with the write-back cache on). "(injected)" marks every failure a
// rule made. The line "init: writeback_cache=on" says the kernel took the
// write-back cache.
//
// SEEK_DATA and SEEK_HOLE are answered by the backing file, which holds
// only what has been written back: data still dirty in the page cache, or
// whose write-back failed, is not seen there (a file with nothing written
// back yet gives ENXIO). --no-lseek leaves lseek out, and the kernel then
// answers itself: SEEK_DATA at the offset, SEEK_HOLE at the end of the file.
//
// Not passed through: copy_file_range (the kernel falls back to copying
// through the page cache, so injected failures apply to it too), ioctl
// (FS_IOC_FIEMAP fails with EOPNOTSUPP), extended attributes, locks and
// special files. Change files through the mount only while it is mounted:
// the kernel keeps their pages cached across opens and does not see
// changes made to the backing files behind its back. Reading the backing
// files shows what has reached the daemon so far.
#define FUSE_USE_VERSION 31
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
  const char* backing = nullptr;
  const char* control = nullptr;
  const char* log = nullptr;
  int no_lseek = 0;
};

Options options;
int backing_fd = -1;
int log_fd = -1;
bool running_as_root = false;

__attribute__((format(printf, 1, 2))) void log_line(const char* format, ...) {
  if (log_fd < 0) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0) return;
  std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 2);
  line[size++] = '\n';
  // One write(2) a line, with O_APPEND: lines of several threads do not mix.
  (void)!::write(log_fd, line, size);
}

// "EIO" for EIO, the number for an errno without a name.
std::string errno_name(int error) {
  const char* name = ::strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

// The path relative to the backing directory ("/" is ".").
const char* relative(const char* path) { return path[0] == '/' && path[1] != '\0' ? path + 1 : "."; }

// The name rules match: the path without its leading "/".
const char* rule_name(const char* path) {
  if (path == nullptr) return "";
  return path[0] == '/' ? path + 1 : path;
}

int result(int status) { return status < 0 ? -errno : 0; }

// A call's result for the log: "ok", or the errno's name.
std::string outcome(long long status) {
  return status >= 0 ? "ok" : errno_name(static_cast<int>(-status));
}

// ---------------------------------------------------------------------------
// Rules from the control file.

enum class Op { write, fsync, flush };

struct Rule {
  Op op = Op::write;
  std::string file = "*";
  int error = EIO;
  std::uint64_t begin = 0;
  std::uint64_t end = UINT64_MAX;
  std::uint64_t count = 0;  // 0: no limit
  std::uint64_t fired = 0;
};

std::mutex rules_mutex;
std::vector<Rule> rules;
bool control_present = false;
struct stat control_seen {};

bool same_file_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool parse_number(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0';
}

bool parse_errno(const std::string& text, int& error) {
  std::uint64_t number = 0;
  if (parse_number(text, number)) {
    if (number == 0 || number > 4095) return false;
    error = static_cast<int>(number);
    return true;
  }
  for (int candidate = 1; candidate < 4096; ++candidate) {
    const char* name = ::strerrorname_np(candidate);
    if (name != nullptr && text == name) {
      error = candidate;
      return true;
    }
  }
  return false;
}

// One line of the control file; false with `why` set when it is not a rule.
bool parse_rule(const std::string& line, Rule& rule, std::string& why) {
  std::istringstream words(line);
  std::string op;
  words >> op;
  if (op == "write") {
    rule.op = Op::write;
  } else if (op == "fsync") {
    rule.op = Op::fsync;
  } else if (op == "flush") {
    rule.op = Op::flush;
  } else {
    why = "unknown operation \"" + op + "\"";
    return false;
  }
  std::string word;
  while (words >> word) {
    const std::size_t equals = word.find('=');
    const std::string key = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    bool good = equals != std::string::npos;
    if (!good) {
    } else if (key == "file") {
      rule.file = value;
      good = !value.empty();
    } else if (key == "error") {
      good = parse_errno(value, rule.error);
    } else if (key == "begin" && rule.op == Op::write) {
      good = parse_number(value, rule.begin);
    } else if (key == "end" && rule.op == Op::write) {
      good = parse_number(value, rule.end);
    } else if (key == "count") {
      good = parse_number(value, rule.count);
    } else {
      good = false;
    }
    if (!good) {
      why = "bad word \"" + word + "\"";
      return false;
    }
  }
  return true;
}

// Reads the control file again if it changed. Holds rules_mutex.
void refresh_rules() {
  struct stat now {};
  const bool present = ::stat(options.control, &now) == 0;
  if (present == control_present && (!present || same_file_version(now, control_seen))) return;
  rules.clear();
  control_present = false;
  const int fd = present ? ::open(options.control, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0 || ::fstat(fd, &control_seen) != 0) {
    if (fd >= 0) ::close(fd);
    log_line("control: no rules");
    return;
  }
  control_present = true;
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Rule rule;
    std::string why;
    if (parse_rule(line, rule, why)) {
      rules.push_back(rule);
    } else {
      log_line("control: line %d ignored: %s", number, why.c_str());
    }
  }
  log_line("control: %zu rules", rules.size());
}

// The error a rule injects into this call, or 0. `begin` and `size` are
// the range a write covers.
int injected_error(Op op, const char* path, std::uint64_t begin = 0, std::uint64_t size = 0) {
  const std::lock_guard<std::mutex> lock(rules_mutex);
  refresh_rules();
  const std::string name = rule_name(path);
  for (Rule& rule : rules) {
    if (rule.op != op || (rule.file != "*" && rule.file != name)) continue;
    if (op == Op::write && !(begin < rule.end && rule.begin < begin + size)) continue;
    if (rule.count != 0 && rule.fired >= rule.count) continue;
    ++rule.fired;
    return rule.error;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The file system.

// Files a root daemon creates belong to the process that asked for them.
void give_to_caller(int fd) {
  if (!running_as_root) return;
  const fuse_context* context = fuse_get_context();
  (void)!::fchown(fd, context->uid, context->gid);
}

void give_to_caller(const char* path) {
  if (!running_as_root) return;
  const fuse_context* context = fuse_get_context();
  (void)!::fchownat(backing_fd, relative(path), context->uid, context->gid, AT_SYMLINK_NOFOLLOW);
}

// Flags for opening the backing file. With the write-back cache the kernel
// reads pages of files opened for writing only, and does O_APPEND itself.
int backing_flags(int flags) {
  if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
  return (flags & ~(O_APPEND | O_DIRECT)) | O_CLOEXEC;
}

void* fs_init(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  const bool writeback = (conn->capable & FUSE_CAP_WRITEBACK_CACHE) != 0;
  if (writeback) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  log_line("init: writeback_cache=%s", writeback ? "on" : "off (the kernel does not offer it)");
  return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::fstatat(backing_fd, relative(path), st, AT_SYMLINK_NOFOLLOW));
}

int fs_access(const char* path, int mask) {
  return result(::faccessat(backing_fd, relative(path), mask, 0));
}

int fs_readlink(const char* path, char* buf, std::size_t size) {
  const ssize_t n = ::readlinkat(backing_fd, relative(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  const int fd = ::openat(backing_fd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (filler(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  if (::mkdirat(backing_fd, relative(path), mode) != 0) return -errno;
  give_to_caller(path);
  return 0;
}

int fs_unlink(const char* path) {
  const int status = result(::unlinkat(backing_fd, relative(path), 0));
  log_line("unlink %s: %s", rule_name(path), outcome(status).c_str());
  return status;
}

int fs_rmdir(const char* path) {
  return result(::unlinkat(backing_fd, relative(path), AT_REMOVEDIR));
}

int fs_symlink(const char* target, const char* path) {
  if (::symlinkat(target, backing_fd, relative(path)) != 0) return -errno;
  give_to_caller(path);
  return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  const int status =
      result(::renameat2(backing_fd, relative(from), backing_fd, relative(to), flags));
  log_line("rename %s %s: %s", rule_name(from), rule_name(to), outcome(status).c_str());
  return status;
}

int fs_link(const char* from, const char* to) {
  return result(::linkat(backing_fd, relative(from), backing_fd, relative(to), 0));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::fchmodat(backing_fd, relative(path), mode, 0));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return result(::fchownat(backing_fd, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  int status;
  if (fi != nullptr) {
    status = result(::ftruncate(static_cast<int>(fi->fh), size));
  } else {
    const int fd = ::openat(backing_fd, relative(path), O_WRONLY | O_CLOEXEC);
    status = fd < 0 ? -errno : result(::ftruncate(fd, size));
    if (fd >= 0) ::close(fd);
  }
  log_line("truncate %s 0x%jx: %s", rule_name(path), static_cast<std::intmax_t>(size),
           outcome(status).c_str());
  return status;
}

int fs_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), tv));
  return result(::utimensat(backing_fd, relative(path), tv, AT_SYMLINK_NOFOLLOW));
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::openat(backing_fd, relative(path), backing_flags(fi->flags) | O_CREAT, mode);
  const int status = fd < 0 ? -errno : 0;
  log_line("create %s: %s", rule_name(path), outcome(status).c_str());
  if (fd < 0) return status;
  give_to_caller(fd);
  fi->fh = static_cast<std::uint64_t>(fd);
  fi->keep_cache = 1;
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(backing_fd, relative(path), backing_flags(fi->flags));
  const int status = fd < 0 ? -errno : 0;
  log_line("open %s: %s", rule_name(path), outcome(status).c_str());
  if (fd < 0) return status;
  fi->fh = static_cast<std::uint64_t>(fd);
  // Like any local file system: opening a file again neither drops its
  // cached pages nor writes its dirty ones back.
  fi->keep_cache = 1;
  return 0;
}

int fs_read(const char*, char* buf, std::size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fs_write(const char* path, const char* buf, std::size_t size, off_t offset,
             fuse_file_info* fi) {
  const int error = injected_error(Op::write, path, static_cast<std::uint64_t>(offset), size);
  const unsigned writepage = fi->writepage;
  const auto pid = static_cast<long>(fuse_get_context()->pid);
  if (error != 0) {
    log_line("write %s 0x%jx+0x%zx writepage=%u pid=%ld: %s (injected)", rule_name(path),
             static_cast<std::intmax_t>(offset), size, writepage, pid, errno_name(error).c_str());
    return -error;
  }
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  const int status = n < 0 ? -errno : static_cast<int>(n);
  log_line("write %s 0x%jx+0x%zx writepage=%u pid=%ld: %s", rule_name(path),
           static_cast<std::intmax_t>(offset), size, writepage, pid, outcome(status).c_str());
  return status;
}

int fs_statfs(const char*, struct statvfs* st) { return result(::fstatvfs(backing_fd, st)); }

int fs_flush(const char* path, fuse_file_info* fi) {
  const int error = injected_error(Op::flush, path);
  if (error != 0) {
    log_line("flush %s: %s (injected)", rule_name(path), errno_name(error).c_str());
    return -error;
  }
  // What close(2) of the backing file would report.
  const int copy = ::dup(static_cast<int>(fi->fh));
  const int status = copy < 0 ? -errno : result(::close(copy));
  log_line("flush %s: %s", rule_name(path), outcome(status).c_str());
  return status;
}

int fs_release(const char* path, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  log_line("release %s", rule_name(path));
  return 0;
}

int fs_fsync(const char* path, int datasync, fuse_file_info* fi) {
  const int error = injected_error(Op::fsync, path);
  if (error != 0) {
    log_line("fsync %s: %s (injected)", rule_name(path), errno_name(error).c_str());
    return -error;
  }
  const int fd = static_cast<int>(fi->fh);
  const int status = result(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
  log_line("fsync %s: %s", rule_name(path), outcome(status).c_str());
  return status;
}

int fs_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  const int status = result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
  log_line("fallocate %s mode=0x%x 0x%jx+0x%jx: %s", rule_name(path), static_cast<unsigned>(mode),
           static_cast<std::intmax_t>(offset), static_cast<std::intmax_t>(length),
           outcome(status).c_str());
  return status;
}

off_t fs_lseek(const char* path, off_t offset, int whence, fuse_file_info* fi) {
  const off_t found = ::lseek(static_cast<int>(fi->fh), offset, whence);
  const off_t status = found < 0 ? -errno : found;
  char text[32];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::intmax_t>(found));
  log_line("lseek %s 0x%jx %s: %s", rule_name(path), static_cast<std::intmax_t>(offset),
           whence == SEEK_DATA   ? "SEEK_DATA"
           : whence == SEEK_HOLE ? "SEEK_HOLE"
                                 : "other",
           found < 0 ? outcome(status).c_str() : text);
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  static const fuse_opt specs[] = {
      {"--backing=%s", offsetof(Options, backing), 0},
      {"--control=%s", offsetof(Options, control), 0},
      {"--log=%s", offsetof(Options, log), 0},
      {"--no-lseek", offsetof(Options, no_lseek), 1},
      FUSE_OPT_END,
  };
  if (fuse_opt_parse(&args, &options, specs, nullptr) != 0) return 2;
  if (options.backing == nullptr || options.control == nullptr) {
    std::fprintf(stderr,
                 "usage: %s --backing=DIR --control=FILE [--log=FILE] [--no-lseek] MOUNTPOINT "
                 "[FUSE options]\n",
                 argv[0]);
    return 2;
  }
  backing_fd = ::open(options.backing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing_fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], options.backing,
                 std::strerror(errno));
    return 1;
  }
  if (options.log != nullptr) {
    log_fd = ::open(options.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], options.log,
                   std::strerror(errno));
      return 1;
    }
  }
  running_as_root = ::geteuid() == 0;
  // The kernel has applied the caller's umask already.
  ::umask(0);

  fuse_operations ops {};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.access = fs_access;
  ops.readlink = fs_readlink;
  ops.readdir = fs_readdir;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.rename = fs_rename;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.create = fs_create;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.flush = fs_flush;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.fallocate = fs_fallocate;
  if (options.no_lseek == 0) ops.lseek = fs_lseek;
  const int status = fuse_main(args.argc, args.argv, &ops, nullptr);
  fuse_opt_free_args(&args);
  return status;
}
