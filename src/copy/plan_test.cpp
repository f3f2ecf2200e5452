// The planner's choices: the order of the pieces (back to front only where
// the two ranges may be one file's and overlap, which decides how fast a
// cold copy reads), and the methods, ranked by what they cost.
#include "plan.h"

#include "methods.h"
#include "placement.h"
#include "platform/transfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kelvaro::copy {
namespace {

// File-system types as Linux's statfs gives them; the planner only
// compares them with each other.
constexpr std::uint64_t ext4_type = 0xef53;
constexpr std::uint64_t fuse_type = 0x65735546;
constexpr std::uint64_t overlay_type = 0x794c7630;

// Devices 4000:1 and 4000:2, as Linux numbers them: numbers no device has,
// so that nothing on this machine is looked up.
constexpr std::uint64_t unused_device_1 = 0xfa001;
constexpr std::uint64_t unused_device_2 = 0xfa002;

// Two files on ext4, without descriptors, as the planner sees them (one
// file under two names where `one_file`), and a block between them.
struct PlannedFiles {
  OpenedFile source;
  OpenedFile destination;

  PlannedFiles(std::uint64_t length, bool one_file) {
    for (OpenedFile* file : {&source, &destination}) {
      file->kind = FileKind::regular;
      file->length = length;
      file->identity.device = 8;
      file->file_system.type = ext4_type;
      file->file_system.unique_identities = true;
      file->file_system.block_size = 4096;
    }
    source.identity.file = 11;
    destination.identity.file = one_file ? 11 : 12;
  }

  CopyRequest request(std::uint64_t start, std::uint64_t length, std::uint64_t to) {
    CopyRequest request;
    request.source = &source;
    request.destination = &destination;
    request.source_offset = start;
    request.length = length;
    request.destination_offset = to;
    request.destination_length = destination.length;
    return request;
  }
};

enum class Files {
  two_local,        // two files on ext4
  one_local,        // one file under two names on ext4
  two_on_fuse,      // two identities on FUSE, which may be one file
  two_on_overlay,   // the same on an overlay
  two_devices,      // two block devices that the system does not show
};

struct OrderCase {
  const char* name;
  Files files;
  std::uint64_t start, length, to;
  bool may_overlap;
  bool backward;
  // Through a temporary file: how the two ranges lie cannot be told.
  bool staged = false;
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
    {"unknown_devices_moving_up_overlapping", Files::two_devices, 0, 0x100000, 0x1000, false,
     false, true},
    {"unknown_devices_far_apart", Files::two_devices, 0, 0x100000, 0x200000, false, false, true},
};

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, GoesBackToFrontOnlyWhereRangesMayOverlap) {
  const OrderCase& c = GetParam();
  PlannedFiles files(0x400000, c.files == Files::one_local);
  OpenedFile& source = files.source;
  OpenedFile& destination = files.destination;
  // FUSE and overlays may show one file under two identities.
  for (OpenedFile* file : {&source, &destination}) {
    if (c.files == Files::two_on_fuse) file->file_system = {false, false, false, false, 4096, fuse_type};
    if (c.files == Files::two_on_overlay) {
      file->file_system = {false, false, false, true, 4096, overlay_type};
    }
  }
  if (c.files == Files::two_devices) {
    source.kind = destination.kind = FileKind::block_device;
    source.special_device = unused_device_1;
    destination.special_device = unused_device_2;
  }
  const CopyRequest request = files.request(c.start, c.length, c.to);

  const CopyPlan plan =
      plan_copy(request, CopyControls{}, {relation_of(request), {c.start, c.start + c.length}});

  EXPECT_EQ(plan.staged, c.staged);
  EXPECT_EQ(plan.may_overlap, c.may_overlap);
  EXPECT_EQ(plan.backward, c.backward);
  if (c.may_overlap) {
    EXPECT_TRUE(plan.clone_range.empty()) << "overlapping ranges were shared";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OrderTest, ::testing::ValuesIn(order_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The methods the planner takes, cheapest first: none moves bytes through
// this machine where a server copies them; from the parallel method's
// threshold on, it spreads the block over the CPUs; below it, the
// in-kernel copies need nothing set up; the buffered method comes last in
// every plan. A method the system does not offer is never planned.

enum class Target { file, server_file, device };

struct MethodCase {
  const char* name;
  Target target;
  std::uint64_t start, length, to;
  bool same_file = false;
  bool in_kernel = true;
  std::vector<const char*> methods;  // as the planner lists them
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

const MethodCase method_cases[] = {
    {"small_block", Target::file, 0, MiB, 0, false, true,
     {"in_kernel", "in_kernel_streamed", "buffered"}},
    {"large_block", Target::file, 0x1235, 256 * MiB, 0x3579, false, true,
     {"parallel", "in_kernel", "in_kernel_streamed", "buffered"}},
    {"large_block_a_server_copies", Target::server_file, 0, 256 * MiB, 0, false, true,
     {"in_kernel", "parallel", "in_kernel_streamed", "buffered"}},
    {"small_block_a_server_copies", Target::server_file, 0, MiB, 0, false, true,
     {"in_kernel", "in_kernel_streamed", "buffered"}},
    {"large_block_into_a_device", Target::device, 0, 256 * MiB, 0, false, true,
     {"parallel", "buffered"}},
    {"small_block_into_a_device", Target::device, 0, MiB, 0, false, true,
     {"buffered"}},
    {"large_block_nothing_in_the_kernel", Target::file, 0, 256 * MiB, 0, false, false,
     {"parallel", "buffered"}},
    {"one_file_overlapping_by_more_than_a_kernel_piece", Target::file, 0, 256 * MiB, 2 * MiB, true,
     true, {"in_kernel", "in_kernel_streamed", "buffered"}},
    {"one_file_overlapping_closely", Target::file, 0, 256 * MiB, 0x1000, true, true,
     {"buffered"}},
    {"one_file_apart_by_the_block", Target::file, 0, 256 * MiB, 256 * MiB, true, true,
     {"parallel", "in_kernel", "in_kernel_streamed", "buffered"}},
};

// Whether the system this test runs on offers what `name` needs.
bool offered(const std::string& name) {
  if (name == "in_kernel") return system_copies_in_kernel();
  if (name == "in_kernel_streamed") return system_streams_in_kernel();
  return true;
}

class MethodTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(MethodTest, RanksTheMethodsThatApply) {
  const MethodCase& c = GetParam();
  PlannedFiles files(1024 * MiB, c.same_file);
  OpenedFile& destination = files.destination;
  if (c.target == Target::server_file) destination.file_system.copies_on_server = true;
  if (c.target == Target::device) {
    destination.kind = FileKind::block_device;
    destination.special_device = unused_device_2;
  }
  const CopyRequest request = files.request(c.start, c.length, c.to);
  CopyControls controls;
  controls.in_kernel = c.in_kernel;
  const Relation apart{Relation::Kind::apart, 0, 0, false};
  const Relation one_file{Relation::Kind::same_space, c.start, c.to, false};
  // The source's first run of data is the whole block.
  const CopyPlan plan =
      plan_copy(request, controls, {c.same_file ? one_file : apart, {c.start, c.start + c.length}});

  std::vector<std::string> expected;
  for (const char* name : c.methods) {
    if (offered(name)) expected.emplace_back(name);
  }
  std::vector<std::string> planned;
  for (std::size_t i = 0; i < plan.method_count; ++i) {
    planned.emplace_back(entry_of(plan.methods[i]).name);
  }
  EXPECT_EQ(planned, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, MethodTest, ::testing::ValuesIn(method_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// How two footprints relate: only a holder both reach in order tells how
// the ranges lie; only complete footprints with nothing in common, or
// confined to different files of one file system, are apart.

constexpr std::uint64_t whole = UINT64_MAX;

Containment file_in_order(std::uint64_t device, std::uint64_t inode, std::uint64_t offset = 0) {
  return {{Holder::Kind::file, device, inode, {}}, true, offset, {0, whole}, false, false};
}
Containment file_scattered(std::uint64_t device, std::uint64_t inode) {
  return {{Holder::Kind::file, device, inode, {}}, false, 0, {0, whole}, false, false};
}
Containment device_in_order(std::uint64_t device, std::uint64_t offset = 0) {
  return {{Holder::Kind::device, device, 0, {}}, true, offset, {0, whole}, true, false};
}
// A device that a file system on it confines the side's bytes to one file
// of, within `bounds`.
Containment device_under_file(std::uint64_t device, ByteRange bounds = {0, whole}) {
  return {{Holder::Kind::device, device, 0, {}}, false, 0, bounds, false, true};
}
Containment device_scattered(std::uint64_t device) {
  return {{Holder::Kind::device, device, 0, {}}, false, 0, {0, whole}, true, false};
}
Containment medium_in_order(const char* name) {
  return {{Holder::Kind::medium, 0, 0, name}, true, 0, {0, whole}, true, false};
}
Containment medium_under_file(const char* name) {
  return {{Holder::Kind::medium, 0, 0, name}, false, 0, {0, whole}, false, true};
}

// The footprint with each holder reached through the one before it, as a
// chain of links is walked.
Footprint linked(Footprint footprint) {
  for (std::size_t i = 1; i < footprint.holders.size(); ++i) {
    if (footprint.holders[i].parent == SIZE_MAX) footprint.holders[i].parent = i - 1;
  }
  return footprint;
}

// Device numbers: 10 a disk, 11 its second partition (at 1 MiB, 64 MiB
// long), 7 and 8 loop devices, 30 a device mapper device.
constexpr std::uint64_t disk = 10, second_partition = 11, loop_a = 7, loop_b = 8, mapper = 30;

struct RelateCase {
  const char* name;
  Footprint source;
  Footprint destination;
  std::uint64_t start, length, to;
  Relation::Kind expected;
  // For same_space: where the two ranges begin in the common holder.
  std::uint64_t source_position = 0, destination_position = 0;
};

void PrintTo(const RelateCase& c, std::ostream* os) { *os << c.name; }

const RelateCase relate_cases[] = {
    // /dev/loop7 over image (inode 5 on the disk's file system) from 8 MiB.
    {"loop_device_and_its_backing_file",
     {{device_in_order(loop_a), file_in_order(disk, 5, 0x800000), device_under_file(disk)}},
     {{file_in_order(disk, 5), device_under_file(disk)}},
     0x1000, 0x100000, 0x2000, Relation::Kind::same_space, 0x801000, 0x2000},
    {"loop_device_and_another_file_on_the_same_disk",
     {{device_in_order(loop_a), file_in_order(disk, 5), device_under_file(disk)}},
     {{file_in_order(disk, 6), device_under_file(disk)}},
     0, 0x100000, 0, Relation::Kind::apart},
    {"two_loop_devices_over_one_file",
     {{device_in_order(loop_a), file_in_order(disk, 5), device_under_file(disk)}},
     {{device_in_order(loop_b), file_in_order(disk, 5, 0x100000), device_under_file(disk)}},
     0, 0x200000, 0, Relation::Kind::same_space, 0, 0x100000},
    {"partition_and_its_disk",
     {{device_in_order(second_partition), device_in_order(disk, 0x100000)}},
     {{device_in_order(disk)}},
     0, 0x100000, 0x180000, Relation::Kind::same_space, 0x100000, 0x180000},
    {"disk_and_a_file_on_its_own_file_system",
     {{device_in_order(disk)}},
     {{file_in_order(disk, 6), device_under_file(disk)}},
     0, 0x100000, 0, Relation::Kind::unknown},
    // A file on the second partition's file system: its bytes lie within
    // [1 MiB, 65 MiB) of the disk.
    {"disk_below_the_partition_of_a_file",
     {{file_in_order(second_partition, 6), device_under_file(second_partition, {0, 0x4000000}),
       device_under_file(disk, {0x100000, 0x4100000})}},
     {{device_in_order(disk)}},
     0, 0x1000, 0x8000, Relation::Kind::apart},
    {"disk_inside_the_partition_of_a_file",
     {{file_in_order(second_partition, 6), device_under_file(second_partition, {0, 0x4000000}),
       device_under_file(disk, {0x100000, 0x4100000})}},
     {{device_in_order(disk)}},
     0, 0x1000, 0x200000, Relation::Kind::unknown},
    {"device_mapper_over_a_loop_device_and_its_file",
     {{device_in_order(mapper), device_scattered(loop_a), file_scattered(disk, 5),
       device_under_file(disk)}},
     {{file_in_order(disk, 5), device_under_file(disk)}},
     0, 0x1000, 0x100000, Relation::Kind::unknown},
    // /dev/loop8 over file 9 of the file system on /dev/loop7, whose image
    // is file 5 of the disk's.
    {"loop_device_on_a_file_inside_a_mounted_image_and_that_image",
     {{device_in_order(loop_b), file_in_order(loop_a, 9), device_under_file(loop_a),
       file_scattered(disk, 5), device_under_file(disk)}},
     {{file_in_order(disk, 5), device_under_file(disk)}},
     0, 0x1000, 0x100000, Relation::Kind::unknown},
    {"loop_device_on_a_file_inside_a_mounted_image_and_another_file",
     {{device_in_order(loop_b), file_in_order(loop_a, 9), device_under_file(loop_a),
       file_scattered(disk, 5), device_under_file(disk)}},
     {{file_in_order(disk, 6), device_under_file(disk)}},
     0, 0x1000, 0x100000, Relation::Kind::apart},
    {"two_paths_to_one_disk",
     {{device_in_order(20), medium_in_order("naa.600a0b80005ad1d7")}},
     {{device_in_order(21), medium_in_order("naa.600a0b80005ad1d7")}},
     0, 0x100000, 0x1000, Relation::Kind::same_space, 0, 0x1000},
    {"nothing_in_common_but_a_footprint_that_stops_short",
     {{device_in_order(40)}, false},
     {{file_in_order(disk, 6), device_under_file(disk)}},
     0, 0x1000, 0, Relation::Kind::unknown},
    // /dev/loop8 over a file of the file system on /dev/loop7 (inode 9),
    // against another file of that file system (inode 10): both lie in
    // loop7's image, file 5 of the disk's file system, in different files.
    {"loop_device_on_a_file_of_a_mounted_image_and_another_file_of_it",
     {{device_in_order(loop_b), file_in_order(loop_a, 9), device_under_file(loop_a),
       file_scattered(disk, 5), device_under_file(disk)}},
     {{file_in_order(loop_a, 10), device_under_file(loop_a), file_scattered(disk, 5),
       device_under_file(disk)}},
     0, 0x1000, 0x100000, Relation::Kind::apart},
    {"file_inside_a_mounted_image_and_that_image",
     {{file_in_order(loop_a, 9), device_under_file(loop_a), file_scattered(disk, 5),
       device_under_file(disk)}},
     {{file_in_order(disk, 5), device_under_file(disk)}},
     0, 0x1000, 0x100000, Relation::Kind::unknown},
    {"loop_device_and_another_file_on_a_disk_with_a_world_wide_name",
     {{device_in_order(loop_a), file_in_order(disk, 5), device_under_file(disk),
       medium_under_file("naa.600a0b80005ad1d7")}},
     {{file_in_order(disk, 6), device_under_file(disk), medium_under_file("naa.600a0b80005ad1d7")}},
     0, 0x100000, 0, Relation::Kind::apart},
    {"in_order_in_one_holder_decides_however_the_rest_stops_short",
     {{device_in_order(loop_a), file_in_order(disk, 5)}, false},
     {{file_in_order(disk, 5)}, false},
     0, 0x1000, 0x10000, Relation::Kind::same_space, 0, 0x10000},
};

class RelateTest : public ::testing::TestWithParam<RelateCase> {};

TEST_P(RelateTest, TellsHowTheRangesLie) {
  const RelateCase& c = GetParam();
  const Footprint source = linked(c.source);
  const Footprint destination = linked(c.destination);
  const Relation relation =
      relate(source, {c.start, c.start + c.length}, destination, {c.to, c.to + c.length});
  EXPECT_EQ(relation.kind, c.expected);
  if (c.expected == Relation::Kind::same_space) {
    EXPECT_EQ(relation.source_position, c.source_position);
    EXPECT_EQ(relation.destination_position, c.destination_position);
  }
  // The question is symmetric.
  const Relation reversed =
      relate(destination, {c.to, c.to + c.length}, source, {c.start, c.start + c.length});
  EXPECT_EQ(reversed.kind, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Footprints, RelateTest, ::testing::ValuesIn(relate_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro::copy
