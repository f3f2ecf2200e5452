// Linux's file systems, one row each: how the tool tells them (statfs's
// magic number, the type /proc/self/mountinfo names), how they lay out
// their files' bytes and what they offer. Every question the Linux layer
// asks about a file system reads its row; one the table does not know gets
// the row for an unknown file system, which promises nothing.
#pragma once

#include <linux/magic.h>

#include <cstdint>
#include <iterator>
#include <string_view>

namespace kelvaro {

enum class Layout {
  in_memory,  // on no device (tmpfs)
  on_device,  // on the one block device st_dev names
  on_btrfs,   // on the devices btrfs lists
  unknown,    // network, FUSE, overlay and the rest: anywhere, and one file
              // may show under two identities
};

struct LinuxFileSystem {
  std::uint32_t magic;
  // As /proc/self/mountinfo names it; one magic may have several rows (ext2,
  // ext3 and ext4 are one driver).
  std::string_view name;
  Layout layout;
  // tmpfs: allocating a page adds exactly a page to the file's allocation,
  // and its pages are never cold.
  bool in_memory = false;
  // SEEK_DATA and SEEK_HOLE walk the file's pages from the offset on, up
  // to the next hole or its end (tmpfs: shmem_file_llseek hands
  // mapping_seek_hole_data the whole file).
  bool seeking_walks_pages = false;
  // A server copies for it (NFS, SMB), which an in-kernel copy asks of it.
  bool copies_on_server = false;
  // Files may share blocks (FICLONERANGE); XFS only where made with reflink,
  // which sharing then tells.
  bool shares_blocks = false;
  // Every overwrite of a block goes to a new place (copy on write), but for
  // a file marked to be overwritten in place.
  bool writes_anew = false;
  // Asked for a file's holes, it counts data not yet written back as data.
  // Not so on FUSE, whose daemons answer from what has reached them.
  bool reports_holes = true;
};

inline constexpr std::uint32_t ocfs2_magic = 0x7461636f;
inline constexpr std::uint32_t bcachefs_magic = 0xca451a4e;

inline constexpr LinuxFileSystem linux_file_systems[] = {
    {.magic = TMPFS_MAGIC,
     .name = "tmpfs",
     .layout = Layout::in_memory,
     .in_memory = true,
     .seeking_walks_pages = true},
    {.magic = RAMFS_MAGIC, .name = "ramfs", .layout = Layout::in_memory},
    {.magic = HUGETLBFS_MAGIC, .name = "hugetlbfs", .layout = Layout::in_memory},
    {.magic = EXT4_SUPER_MAGIC, .name = "ext4", .layout = Layout::on_device},
    {.magic = EXT4_SUPER_MAGIC, .name = "ext3", .layout = Layout::on_device},
    {.magic = EXT4_SUPER_MAGIC, .name = "ext2", .layout = Layout::on_device},
    {.magic = XFS_SUPER_MAGIC, .name = "xfs", .layout = Layout::on_device, .shares_blocks = true},
    {.magic = F2FS_SUPER_MAGIC, .name = "f2fs", .layout = Layout::on_device},
    {.magic = MSDOS_SUPER_MAGIC, .name = "vfat", .layout = Layout::on_device},
    {.magic = MSDOS_SUPER_MAGIC, .name = "msdos", .layout = Layout::on_device},
    {.magic = EXFAT_SUPER_MAGIC, .name = "exfat", .layout = Layout::on_device},
    {.magic = REISERFS_SUPER_MAGIC, .name = "reiserfs", .layout = Layout::on_device},
    {.magic = NILFS_SUPER_MAGIC, .name = "nilfs2", .layout = Layout::on_device},
    {.magic = SQUASHFS_MAGIC, .name = "squashfs", .layout = Layout::on_device},
    {.magic = ISOFS_SUPER_MAGIC, .name = "iso9660", .layout = Layout::on_device},
    {.magic = EROFS_SUPER_MAGIC_V1, .name = "erofs", .layout = Layout::on_device},
    {.magic = UDF_SUPER_MAGIC, .name = "udf", .layout = Layout::on_device},
    {.magic = BTRFS_SUPER_MAGIC,
     .name = "btrfs",
     .layout = Layout::on_btrfs,
     .shares_blocks = true,
     .writes_anew = true},
    {.magic = ocfs2_magic, .name = "ocfs2", .layout = Layout::unknown, .shares_blocks = true},
    {.magic = bcachefs_magic, .name = "bcachefs", .layout = Layout::unknown, .shares_blocks = true},
    {.magic = NFS_SUPER_MAGIC, .name = "nfs", .layout = Layout::unknown, .copies_on_server = true},
    {.magic = NFS_SUPER_MAGIC, .name = "nfs4", .layout = Layout::unknown, .copies_on_server = true},
    {.magic = SMB2_SUPER_MAGIC, .name = "smb3", .layout = Layout::unknown, .copies_on_server = true},
    {.magic = CIFS_SUPER_MAGIC, .name = "cifs", .layout = Layout::unknown, .copies_on_server = true},
    // Also "fuseblk" and every "fuse.<subtype>" (file_system_named).
    {.magic = FUSE_SUPER_MAGIC, .name = "fuse", .layout = Layout::unknown, .reports_holes = false},
};

inline constexpr LinuxFileSystem unknown_file_system{.magic = 0, .name = "", .layout = Layout::unknown};

// The row of the file system whose statfs f_type is `magic` (only its low
// 32 bits count: f_type is signed on some architectures).
constexpr const LinuxFileSystem& file_system_with_magic(std::uint64_t magic) {
  for (const LinuxFileSystem& row : linux_file_systems) {
    if (row.magic == (magic & 0xffffffffu)) return row;
  }
  return unknown_file_system;
}

// The row of the file system that /proc/self/mountinfo calls `type`.
constexpr const LinuxFileSystem& file_system_named(std::string_view type) {
  if (type == "fuseblk" || type.substr(0, 5) == "fuse.") type = "fuse";
  for (const LinuxFileSystem& row : linux_file_systems) {
    if (row.name == type) return row;
  }
  return unknown_file_system;
}

static_assert(file_system_named("ext3").magic == file_system_with_magic(EXT4_SUPER_MAGIC).magic,
              "one driver, one magic");
static_assert(std::size(linux_file_systems) > 0);

}  // namespace kelvaro
