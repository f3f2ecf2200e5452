// Reading sysfs's attributes of block devices and the mount table.
#include "platform/linux/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kelvaro::linux_layer {
namespace {

// Reads small kernel text files into optional values: text_of fetches the whole text, first_line
// cuts it, and number_in and device_in parse that line, so a failed read comes up through them as
// nullopt. Block device lookups start from block_dir, and open_device goes on from the uevent name
// to a checked descriptor. mount_of and mounted_from both match the mount table by major:minor
// text, the latter also by source node. Nothing is cached between calls, so each answer holds only
// for the moment it was read.
constexpr std::size_t max_mountinfo_size = std::size_t{1} << 20;

}  // namespace

std::optional<std::string> text_of(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    // Refused rather than cut short: a truncated text could end in a number or mount line that
    // still parses but is wrong.
    if (text.size() >= limit) return std::nullopt;
  }
}

std::optional<std::string> first_line(const std::string& path) {
  std::optional<std::string> text = text_of(path);
  if (!text) return std::nullopt;
  // Without a newline find gives npos, on which erase would throw; clamped to the size, it removes
  // nothing.
  text->erase(std::min(text->find('\n'), text->size()));
  return text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> number_in(const std::string& path) {
  const std::optional<std::string> text = first_line(path);
  // An empty line must be caught here, since strtoull would turn it into 0 and leave `end` at the
  // terminator, as for a real number.
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

std::string device_text(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::optional<dev_t> device_in(const std::string& path) {
  const std::optional<std::string> text = first_line(path);
  unsigned device_major = 0;
  unsigned device_minor = 0;
  char rest = 0;
  // The trailing %c detects leftovers: "8:1" converts two items and passes, "8:1x" converts three
  // and "8" one, and both are refused.
  if (!text ||
      std::sscanf(text->c_str(), "%u:%u%c", &device_major, &device_minor, &rest) != 2) {
    return std::nullopt;
  }
  return makedev(device_major, device_minor);
}

std::string block_dir(dev_t device) { return "/sys/dev/block/" + device_text(device); }

bool sysfs_shows(dev_t device) {
  const std::optional<dev_t> shown = device_in(block_dir(device) + "/dev");
  return shown && *shown == device;
}

std::optional<std::vector<std::string>> entries_of(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The name is copied, as the next readdir may overwrite the entry.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::optional<std::string> uevent_value(dev_t device, std::string_view key) {
  const std::optional<std::string> uevent = text_of(block_dir(device) + "/uevent");
  if (!uevent) return std::nullopt;
  for (std::size_t at = 0; at < uevent->size();) {
    const std::size_t end = std::min(uevent->find('\n', at), uevent->size());
    const std::string_view line(uevent->data() + at, end - at);
    at = end + 1;
    // The length test comes first so that indexing at key.size() stays inside the line. The '='
    // keeps "DEV" from matching "DEVNAME=sda".
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> node_of(dev_t device) {
  const std::optional<std::string> name = uevent_value(device, "DEVNAME");
  if (!name || name->empty()) return std::nullopt;
  return "/dev/" + *name;
}

UniqueFd open_device(dev_t device, int flags) {
  const std::optional<std::string> node = node_of(device);
  if (!node) {
    errno = ENOENT;
    return UniqueFd();
  }
  // What lies at this path is unknown until the fstat below, so the open must neither wait, as on
  // a FIFO, nor take a controlling terminal.
  UniqueFd fd(::open(node->c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fd;
  struct stat st {};
  // The name came from sysfs and the node from /dev, so only the open descriptor's own number
  // proves that both mean `device`.
  if (::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
    errno = ENODEV;
    return UniqueFd();
  }
  return fd;
}

std::optional<loop_info64> loop_status(int fd) {
  loop_info64 info{};
  if (fd < 0 || ::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return std::nullopt;
  return info;
}

namespace {

// The mount table's lines, each split at its spaces: "id parent
// major:minor root point options [tags] - type source ...".
std::optional<std::vector<std::vector<std::string>>> mount_table() {
  const std::optional<std::string> info = text_of("/proc/self/mountinfo", max_mountinfo_size);
  if (!info) return std::nullopt;
  std::vector<std::vector<std::string>> lines;
  for (std::size_t at = 0; at < info->size();) {
    const std::size_t end = std::min(info->find('\n', at), info->size());
    const std::string line = info->substr(at, end - at);
    at = end + 1;
    std::vector<std::string> fields;
    // Two spaces in a row yield an empty field, which keeps the later fields at their fixed
    // positions.
    for (std::size_t from = 0; from < line.size();) {
      const std::size_t to = std::min(line.find(' ', from), line.size());
      fields.push_back(line.substr(from, to - from));
      from = to + 1;
    }
    // Seven fields make indexes 2 and 4, and the search from index 6, valid for every line kept.
    if (fields.size() >= 7) lines.push_back(std::move(fields));
  }
  return lines;
}

// A field with the spaces and other bytes the table escapes as octal.
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // "\040" becomes octal 40, a space. A backslash with fewer than three characters after it is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      text += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// The fields after the separator: the type, then the source.
std::vector<std::string>::const_iterator after_separator(const std::vector<std::string>& fields) {
  // The search skips the six fixed fields, so a "-" among them is not taken for the separator; the
  // number of tags before it varies.
  const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
  return dash == fields.end() ? dash : dash + 1;
}

}  // namespace

std::optional<Mount> mount_of(dev_t device) {
  const std::optional<std::vector<std::vector<std::string>>> table = mount_table();
  if (!table) return std::nullopt;
  const std::string wanted = device_text(device);
  for (const std::vector<std::string>& fields : *table) {
    // The first matching line decides, so a file system mounted at several points reports the one
    // listed first.
    if (fields[2] != wanted) continue;
    const auto type = after_separator(fields);
    if (type == fields.end()) return std::nullopt;
    return Mount{*type, unescaped(fields[4])};
  }
  return std::nullopt;
}

bool mounted_from(dev_t device) {
  const std::optional<std::vector<std::vector<std::string>>> table = mount_table();
  if (!table) return false;
  const std::string wanted = device_text(device);
  for (const std::vector<std::string>& fields : *table) {
    if (fields[2] == wanted) return true;
    const auto type = after_separator(fields);
    if (type == fields.end() || type + 1 == fields.end()) continue;
    struct stat st {};
    const std::string source = unescaped(*(type + 1));
    // Sources such as "tmpfs" are no paths, and stat would look them up in the working directory.
    // Since stat follows symbolic links, a source naming a link to the node matches too.
    if (source.size() > 1 && source[0] == '/' && ::stat(source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode) && st.st_rdev == device) {
      return true;
    }
  }
  return false;
}

}  // namespace kelvaro::linux_layer
