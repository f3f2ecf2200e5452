// How Linux's file systems, by their statfs type, lay out their files'
// bytes: one table for what the traits of a file say and for where its
// bytes lie.
#pragma once

#include <linux/magic.h>

#include <cstdint>

namespace kelvaro {

enum class Layout {
  in_memory,  // on no device (tmpfs)
  on_device,  // on the one block device st_dev names
  on_btrfs,   // on the devices btrfs lists
  unknown,    // network, FUSE, overlay and the rest: anywhere, and one file
              // may show under two identities
};

inline Layout layout_of_magic(std::uint64_t magic) {
  switch (magic & 0xffffffffu) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case HUGETLBFS_MAGIC:
      return Layout::in_memory;
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case NILFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case ISOFS_SUPER_MAGIC:
    case EROFS_SUPER_MAGIC_V1:
    case UDF_SUPER_MAGIC:
      return Layout::on_device;
    case BTRFS_SUPER_MAGIC:
      return Layout::on_btrfs;
    default:
      return Layout::unknown;
  }
}

}  // namespace kelvaro
