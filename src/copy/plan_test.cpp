// The planner's choice of order: back to front only where the two ranges
// may be one file's and overlap, which decides how fast a cold copy reads.
#include "plan.h"

#include <linux/magic.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <ostream>

namespace kelvaro::copy {
namespace {

enum class Files {
  two_local,        // two files on ext4
  one_local,        // one file under two names on ext4
  two_on_fuse,      // two identities on FUSE, which may be one file
  two_on_overlay,   // the same on an overlay
  two_devices,      // two block devices, whose bytes may be each other's
};

struct OrderCase {
  const char* name;
  Files files;
  std::uint64_t start, length, to;
  bool may_overlap;
  bool backward;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

constexpr OrderCase order_cases[] = {
    {"two_files_moving_up", Files::two_local, 0, 0x100000, 0x1000, false, false},
    {"one_file_moving_up_overlapping", Files::one_local, 0, 0x100000, 0x1000, true, true},
    {"one_file_moving_down_overlapping", Files::one_local, 0x1000, 0x100000, 0, true, false},
    {"one_file_moving_up_by_its_length", Files::one_local, 0, 0x100000, 0x100000, false, false},
    {"one_file_in_place", Files::one_local, 0x1000, 0x100000, 0x1000, true, false},
    {"fuse_moving_up_overlapping", Files::two_on_fuse, 0, 0x100000, 0x1000, true, true},
    {"fuse_moving_up_apart", Files::two_on_fuse, 0, 0x100000, 0x200000, false, false},
    {"overlay_moving_up_overlapping", Files::two_on_overlay, 0, 0x100000, 0x1000, true, true},
    {"devices_moving_up_overlapping", Files::two_devices, 0, 0x100000, 0x1000, true, true},
};

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, GoesBackToFrontOnlyWhereRangesMayOverlap) {
  const OrderCase& c = GetParam();
  OpenedFile source;
  OpenedFile destination;
  for (OpenedFile* file : {&source, &destination}) {
    file->kind = FileKind::regular;
    file->length = 0x400000;
    file->device = 8;
    file->file_system = EXT4_SUPER_MAGIC;
    file->file_system_block = 4096;
  }
  source.inode = 11;
  destination.inode = c.files == Files::one_local ? 11 : 12;
  if (c.files == Files::two_on_fuse) source.file_system = destination.file_system = FUSE_SUPER_MAGIC;
  if (c.files == Files::two_on_overlay) {
    source.file_system = destination.file_system = OVERLAYFS_SUPER_MAGIC;
  }
  if (c.files == Files::two_devices) {
    source.kind = destination.kind = FileKind::block_device;
    // Numbers no device has, so that nothing on this machine is looked up.
    source.special_device = makedev(4000, 1);
    destination.special_device = makedev(4000, 2);
  }
  CopyRequest request;
  request.source = &source;
  request.destination = &destination;
  request.source_offset = c.start;
  request.length = c.length;
  request.destination_offset = c.to;
  request.destination_length = destination.length;

  const CopyPlan plan = plan_copy(request, std::nullopt, {c.start, c.start + c.length});

  EXPECT_EQ(plan.may_overlap, c.may_overlap);
  EXPECT_EQ(plan.backward, c.backward);
  if (c.may_overlap) {
    EXPECT_TRUE(plan.clone_range.empty()) << "overlapping ranges were shared";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OrderTest, ::testing::ValuesIn(order_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro::copy
