// The reservation against a file system of the test's own (FakeSpace),
// which fails as a system's layer does (platform/system_error.h):
// each way it proves a hole (the extent list, counting pages, none), the
// space it gives back after a failed run, and a failure at each step of
// reserving and of giving back. What a failed run must leave: the space
// the file had before (no more, where it can prove what it took; never
// less), every byte the run did not write, and an error for each thing it
// could not give back.
#include "reservation.h"

#include "platform/system_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace kelvaro {
namespace {

// A copy or a move of a reservation over the system's file space would
// refer to the space of the one it came from.
static_assert(!std::is_copy_constructible_v<Reservation> &&
                  !std::is_copy_assignable_v<Reservation> &&
                  !std::is_move_constructible_v<Reservation> &&
                  !std::is_move_assignable_v<Reservation>,
              "a reservation is neither copied nor moved");

constexpr std::uint64_t block = 4096;

// The calls of the fake that a case can make fail.
enum class Step { allocate, punch, read, set_length, list };

// A file on a file system that allocates in blocks of 4 KiB, as ext4 does
// (`listing`: its extent list, unwritten extents reading as holes), as
// tmpfs does (`counting`: no extent list, pages counted), or one whose
// extent list cannot be read (`broken`).
enum class Listing { extents, counting, broken };

class FakeSpace final : public FileSpace {
 public:
  FakeSpace(Listing listing, std::uint64_t length) : listing_(listing), length_(length) {
    bytes_.resize(to_index(length), '\0');
  }

  // Fails the `nth` call (from 1) of `step` with `code`; where `partly`,
  // an allocation that fails still allocates its first block, as ext4
  // keeps what a failed fallocate had allocated.
  void fail(Step step, unsigned nth, int code = EIO) { failures_[step].insert(nth); code_ = code; }
  void allocation_fails_partly() { partly_ = true; }
  // Setting a length inside a block writes that block (btrfs).
  void length_writes_end_block() { length_writes_end_block_ = true; }

  // What the test sets up or a copy does: data written, space
  // preallocated (unwritten).
  void write(std::uint64_t at, const std::string& data) {
    const std::uint64_t end = at + data.size();
    if (end > length_) set_length_raw(end);
    std::memcpy(bytes_.data() + at, data.data(), data.size());
    for (std::uint64_t b = at / block; b * block < end; ++b) blocks_[b] = Kind::written;
  }
  void preallocate(ByteRange range) {
    for (std::uint64_t b = range.begin / block; b * block < range.end; ++b) {
      blocks_.emplace(b, Kind::unwritten);
    }
  }

  std::uint64_t length() const { return length_; }
  // Whether every block of `range` holds space.
  bool allocated(ByteRange range) const {
    for (std::uint64_t b = range.begin / block; b * block < range.end; ++b) {
      if (blocks_.count(b) == 0) return false;
    }
    return true;
  }
  std::string bytes() const { return bytes_.substr(0, to_index(length_)); }
  std::uint64_t blocks() const { return blocks_.size() * (block / 512); }

  // FileSpace.
  bool regular() const override { return true; }
  std::uint64_t block_size() const override { return block; }
  bool in_memory() const override { return listing_ == Listing::counting; }
  std::uint64_t page_size() const override { return block; }
  std::uint64_t allocation_unit() override { return 0; }
  std::uint64_t allocated_blocks() override { return blocks(); }

  MapStatus list_allocated(ByteRange range, std::size_t max_extents, Extents kinds,
                           std::vector<ByteRange>& extents, IoError&) override {
    if (listing_ == Listing::counting) return MapStatus::not_supported;
    if (listing_ == Listing::broken || fails(Step::list)) return MapStatus::failed;
    std::vector<ByteRange> found;
    for (const auto& [index, kind] : blocks_) {
      if (kinds == Extents::written && kind != Kind::written) continue;
      const ByteRange clipped = intersection({index * block, (index + 1) * block}, range);
      if (clipped.empty()) continue;
      if (!found.empty() && found.back().end == clipped.begin) {
        found.back().end = clipped.end;
      } else {
        found.push_back(clipped);
      }
    }
    if (found.size() > max_extents) return MapStatus::failed;
    extents.insert(extents.end(), found.begin(), found.end());
    return MapStatus::listed;
  }

  IoError allocate_keeping_length(ByteRange range) override {
    if (range.empty()) return {};
    const std::uint64_t first = range.begin / block;
    const std::uint64_t last = (range.end + block - 1) / block;
    if (fails(Step::allocate)) {
      if (partly_) blocks_.emplace(first, Kind::unwritten);
      return error_of_errno(code_);
    }
    for (std::uint64_t b = first; b < last; ++b) blocks_.emplace(b, Kind::unwritten);
    return {};
  }

  IoError punch_hole(ByteRange range) override {
    if (range.empty()) return {};
    if (fails(Step::punch)) return error_of_errno(code_);
    for (std::uint64_t at = range.begin; at < std::min(range.end, length_); ++at) {
      bytes_[to_index(at)] = '\0';
    }
    for (std::uint64_t b = (range.begin + block - 1) / block; (b + 1) * block <= range.end; ++b) {
      blocks_.erase(b);
    }
    return {};
  }

  bool list_seek_holes(ByteRange range, std::size_t max_holes,
                       std::vector<ByteRange>& holes) override {
    // Written blocks are data; unwritten ones and holes read as holes.
    std::size_t found = 0;
    for (std::uint64_t at = range.begin; at < range.end;) {
      const auto it = blocks_.find(at / block);
      const bool data = it != blocks_.end() && it->second == Kind::written;
      const std::uint64_t next = std::min(range.end, (at / block + 1) * block);
      if (!data) {
        if (!holes.empty() && holes.back().end == at) {
          holes.back().end = next;
        } else {
          if (found == max_holes) return false;
          holes.push_back({at, next});
          ++found;
        }
      }
      at = next;
    }
    return true;
  }

  IoError read(void* buffer, std::size_t count, std::uint64_t offset, std::size_t& got) override {
    got = 0;
    if (fails(Step::read)) return error_of_errno(code_);
    if (offset >= length_) return {};
    got = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - offset));
    std::memcpy(buffer, bytes_.data() + offset, got);
    return {};
  }

  std::uint64_t current_length(std::uint64_t) override { return length_; }

  IoError set_length(std::uint64_t length) override {
    if (fails(Step::set_length)) return error_of_errno(code_);
    set_length_raw(length);
    // Setting the length frees all space past it.
    for (auto it = blocks_.lower_bound((length + block - 1) / block); it != blocks_.end();) {
      it = blocks_.erase(it);
    }
    if (length_writes_end_block_ && length % block != 0) blocks_[length / block] = Kind::written;
    return {};
  }

 private:
  enum class Kind { written, unwritten };

  static std::size_t to_index(std::uint64_t value) { return static_cast<std::size_t>(value); }

  bool fails(Step step) {
    const unsigned call = ++calls_[step];
    return failures_[step].count(call) != 0;
  }

  void set_length_raw(std::uint64_t length) {
    if (length > bytes_.size()) bytes_.resize(to_index(length), '\0');
    for (std::uint64_t at = length; at < length_; ++at) bytes_[to_index(at)] = '\0';
    length_ = length;
  }

  Listing listing_;
  std::uint64_t length_;
  std::string bytes_;
  std::map<std::uint64_t, Kind> blocks_;
  std::map<Step, std::set<unsigned>> failures_;
  std::map<Step, unsigned> calls_;
  int code_ = EIO;
  bool partly_ = false;
  bool length_writes_end_block_ = false;
};

// What a case expects of the rollback.
enum class Space {
  as_before,  // exactly the blocks the file had
  kept,       // more: what the run reserved and could not prove its own
  given_up,   // less: space preallocated past the end that could not be
              // preallocated again
};

struct Failure {
  Step step;
  unsigned nth;
};

struct ReservationCase {
  const char* name;
  Listing listing;
  // The destination: its length, its data (written blocks, pattern
  // bytes), and space preallocated inside or past its end.
  std::uint64_t length;
  std::vector<ByteRange> data;
  std::vector<ByteRange> preallocated;
  // Where the block lands, and the runs of data in it that are reserved,
  // in order.
  ByteRange landing;
  std::vector<ByteRange> reserved;
  // What the copy wrote before it failed (after the reservation), if the
  // reservation succeeded; another writer's bytes meanwhile, if any.
  ByteRange written;
  ByteRange other_writer;
  std::vector<Failure> failures;
  bool reservation_fails;
  Space space;
  // Which errors the rollback reports.
  bool release_error, length_error, preallocation_error;
  bool partly = false;
  bool length_writes_end_block = false;
};

void PrintTo(const ReservationCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t K = 1024;

const ReservationCase cases[] = {
    // Each way of proving holes, with a copy that fails part way through
    // holes it had reserved: every block it took comes back.
    {"ExtentListCopyFailsInHoles", Listing::extents, 256 * K, {{0, 16 * K}, {128 * K, 144 * K}},
     {}, {8 * K, 200 * K}, {{8 * K, 120 * K}, {150 * K, 200 * K}}, {8 * K, 100 * K}, {}, {},
     false, Space::as_before, false, false, false},
    {"CountingCopyFailsInHoles", Listing::counting, 256 * K, {{0, 16 * K}, {128 * K, 144 * K}},
     {}, {8 * K, 200 * K}, {{8 * K, 120 * K}, {150 * K, 200 * K}}, {8 * K, 100 * K}, {}, {},
     false, Space::as_before, false, false, false},
    // Without a proof the reserved space stays allocated, reading as zeros.
    {"NoProofKeepsTheReservedSpace", Listing::broken, 256 * K, {{0, 16 * K}}, {},
     {8 * K, 200 * K}, {{20 * K, 120 * K}}, {20 * K, 100 * K}, {}, {}, false, Space::kept, false,
     false, false},
    // The reservation fails part way (after allocating part of the range):
    // what it allocated comes back.
    {"ExtentListReservationFailsPartly", Listing::extents, 256 * K, {{0, 16 * K}}, {},
     {8 * K, 200 * K}, {{20 * K, 60 * K}, {80 * K, 120 * K}}, {}, {}, {{Step::allocate, 2}},
     true, Space::as_before, false, false, false, true},
    // (tmpfs frees what a failed allocation took.)
    {"CountingReservationFails", Listing::counting, 256 * K, {{0, 16 * K}}, {},
     {8 * K, 200 * K}, {{20 * K, 60 * K}, {80 * K, 120 * K}}, {}, {}, {{Step::allocate, 2}},
     true, Space::as_before, false, false, false},
    // A reservation past the old end that fails part way: the length is
    // set, which frees it, and the space the user had preallocated past
    // the end comes back.
    {"PastTheEndReservationFails", Listing::extents, 64 * K, {{0, 64 * K}},
     {{128 * K, 192 * K}},
     {32 * K, 320 * K}, {{32 * K, 320 * K}}, {}, {}, {{Step::allocate, 1}}, true,
     Space::as_before, false, false, false, true},
    // Space preallocated inside the landing is the user's: never given up.
    {"PreallocatedInsideIsKept", Listing::extents, 256 * K, {{0, 16 * K}}, {{32 * K, 96 * K}},
     {8 * K, 200 * K}, {{8 * K, 200 * K}}, {8 * K, 150 * K}, {}, {}, false, Space::as_before,
     false, false, false},
    // Counting cannot prove a step that held preallocated pages: all of it
    // stays, the preallocated pages with it.
    {"CountingPreallocatedInsideIsKept", Listing::counting, 256 * K, {{0, 16 * K}},
     {{32 * K, 96 * K}}, {8 * K, 200 * K}, {{8 * K, 200 * K}}, {8 * K, 150 * K}, {}, {}, false,
     Space::kept, false, false, false},
    // A growing copy that fails: the length comes back.
    {"GrowingCopyFails", Listing::extents, 100 * K, {{0, 100 * K}}, {}, {50 * K, 300 * K},
     {{50 * K, 300 * K}}, {50 * K, 200 * K}, {}, {}, false, Space::as_before, false, false,
     false},
    // Each step of giving back failing: it is said.
    {"PunchFails", Listing::extents, 256 * K, {{0, 16 * K}}, {}, {8 * K, 200 * K},
     {{20 * K, 120 * K}}, {20 * K, 100 * K}, {}, {{Step::punch, 1}}, false, Space::kept, true,
     false, false},
    {"SettingTheLengthFails", Listing::extents, 100 * K, {{0, 100 * K}}, {}, {50 * K, 300 * K},
     {{50 * K, 300 * K}}, {50 * K, 200 * K}, {}, {{Step::set_length, 1}}, false, Space::kept,
     false, true, false},
    // ... where the run wrote nothing past the old end: the length is the
    // old one, and the space reserved past it stays.
    {"SettingTheLengthFailsWithoutGrowth", Listing::extents, 100 * K, {{0, 100 * K}}, {},
     {50 * K, 300 * K}, {{50 * K, 300 * K}}, {50 * K, 80 * K}, {}, {{Step::set_length, 1}}, false,
     Space::kept, true, false, false},
    {"PreallocatingAgainFails", Listing::extents, 64 * K, {{0, 64 * K}}, {{64 * K, 128 * K}},
     {32 * K, 320 * K}, {{32 * K, 320 * K}}, {32 * K, 200 * K}, {},
     {{Step::allocate, 2}}, false, Space::given_up, false, false, true},
    // The extent list cannot be read while giving back: what it cannot
    // show is the run's own stays allocated.
    {"ListFailsWhileGivingBack", Listing::extents, 256 * K, {{0, 16 * K}}, {},
     {8 * K, 200 * K}, {{20 * K, 120 * K}}, {}, {}, {{Step::list, 3}}, false, Space::kept, false,
     false, false},
    // The reservation fails, and reading an edge of what it reserved fails
    // too: that block cannot be given back, and the rollback says so.
    {"CountingEdgeReadFails", Listing::counting, 0xd5b7f, {}, {}, {0x26f03, 0xaacba},
     {{0x52d21, 0x53d21}, {0x7fd21, 0x82d21}}, {}, {}, {{Step::allocate, 2}, {Step::read, 2}},
     true, Space::kept, true, false, false},
    {"ExtentListEdgeReadFails", Listing::extents, 256 * K, {{0, 16 * K}}, {},
     {20 * K + 100, 200 * K}, {{20 * K + 100, 120 * K}}, {20 * K + 100, 100 * K}, {},
     {{Step::read, 1}}, false, Space::kept, true, false, false},
    // Another writer's bytes in an edge block of a reserved hole: the block
    // stays, and so do their bytes.
    {"OtherWritersBytesStay", Listing::extents, 256 * K, {{0, 16 * K}}, {},
     {20 * K + 100, 200 * K}, {{20 * K + 100, 120 * K}}, {20 * K + 100, 100 * K},
     {20 * K, 20 * K + 50}, {}, false, Space::kept, false, false, false},
    // Setting a length that ends inside a hole's block allocates it
    // (btrfs): it is given back again.
    {"EndBlockWrittenBySettingTheLength", Listing::extents, 100 * K + 0x3b7, {{0, 16 * K}}, {},
     {50 * K, 300 * K}, {{50 * K, 300 * K}}, {50 * K, 200 * K}, {}, {}, false, Space::as_before,
     false, false, false, false, true},
};

class ReservationTest : public ::testing::TestWithParam<ReservationCase> {};

TEST_P(ReservationTest, GivesBackWhatItTookAndSaysWhatItCouldNot) {
  const ReservationCase& c = GetParam();
  FakeSpace space(c.listing, c.length);
  unsigned seed = 1;
  for (const ByteRange& range : c.data) {
    std::string data(static_cast<std::size_t>(range.length()), '\0');
    for (char& byte : data) byte = static_cast<char>('a' + seed++ % 26);
    space.write(range.begin, data);
  }
  for (const ByteRange& range : c.preallocated) space.preallocate(range);
  const std::string original = space.bytes();
  const std::uint64_t blocks_before = space.blocks();
  for (const Failure& failure : c.failures) space.fail(failure.step, failure.nth);
  if (c.partly) space.allocation_fails_partly();
  if (c.length_writes_end_block) space.length_writes_end_block();

  Reservation reservation(space, c.length);
  ASSERT_FALSE(reservation.examine(c.landing));
  IoError reserve_error;
  for (const ByteRange& range : c.reserved) {
    reserve_error = reservation.reserve(range, [] { return false; });
    if (reserve_error) break;
  }
  EXPECT_EQ(static_cast<bool>(reserve_error), c.reservation_fails) << reserve_error.describe();
  if (!c.written.empty()) space.write(c.written.begin, std::string(static_cast<std::size_t>(c.written.length()), 'B'));
  if (!c.other_writer.empty()) {
    space.write(c.other_writer.begin,
                std::string(static_cast<std::size_t>(c.other_writer.length()), 'O'));
  }
  const RollbackResult result = reservation.roll_back(c.written);

  EXPECT_EQ(static_cast<bool>(result.release_error), c.release_error);
  EXPECT_EQ(static_cast<bool>(result.length_error), c.length_error);
  EXPECT_EQ(static_cast<bool>(result.preallocation_error), c.preallocation_error);
  EXPECT_EQ(result.length_is_original, !c.length_error);
  if (!c.length_error) {
    EXPECT_EQ(space.length(), c.length);
  }
  switch (c.space) {
    case Space::as_before:
      EXPECT_EQ(space.blocks(), blocks_before) << "the run's space was not given back";
      break;
    case Space::kept:
      EXPECT_GT(space.blocks(), blocks_before) << "space was given back without a proof";
      break;
    case Space::given_up:
      EXPECT_LT(space.blocks(), blocks_before);
      break;
  }
  // The space the user had preallocated is never given up.
  if (c.space != Space::given_up) {
    for (const ByteRange& range : c.preallocated) {
      EXPECT_TRUE(space.allocated(range)) << "preallocated space was given up";
    }
  }
  // Every byte inside the old length that neither the run nor the other
  // writer wrote is the original's, and what the other writer wrote stays.
  const std::string after = space.bytes();
  for (std::uint64_t at = 0; at < std::min<std::uint64_t>(c.length, after.size()); ++at) {
    const bool run = at >= c.written.begin && at < c.written.end;
    const bool other = at >= c.other_writer.begin && at < c.other_writer.end;
    if (other) {
      ASSERT_EQ(after[static_cast<std::size_t>(at)], 'O') << "another writer's byte at " << at << " was lost";
    } else if (!run) {
      ASSERT_EQ(after[static_cast<std::size_t>(at)], original[static_cast<std::size_t>(at)]) << "byte " << at << " changed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReservationTest, ::testing::ValuesIn(cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A write-back failure before the holes are looked at is the run's
// failure: examine() reports it.
class WriteBackFails final : public FileSpace {
 public:
  bool regular() const override { return true; }
  std::uint64_t block_size() const override { return block; }
  bool in_memory() const override { return false; }
  std::uint64_t page_size() const override { return block; }
  std::uint64_t allocation_unit() override { return 0; }
  std::uint64_t allocated_blocks() override { return 0; }
  MapStatus list_allocated(ByteRange, std::size_t, Extents, std::vector<ByteRange>&,
                           IoError& write_back_error) override {
    write_back_error = error_of_errno(EIO);
    return MapStatus::write_back_failed;
  }
  IoError allocate_keeping_length(ByteRange) override { return {}; }
  IoError punch_hole(ByteRange) override { return {}; }
  bool list_seek_holes(ByteRange range, std::size_t, std::vector<ByteRange>& holes) override {
    holes.push_back(range);
    return true;
  }
  IoError read(void*, std::size_t, std::uint64_t, std::size_t& got) override {
    got = 0;
    return {};
  }
  std::uint64_t current_length(std::uint64_t fallback) override { return fallback; }
  IoError set_length(std::uint64_t) override { return {}; }
};

TEST(Reservation, WriteBackFailureBeforeTheRunIsReported) {
  WriteBackFails space;
  Reservation reservation(space, 64 * K);
  EXPECT_EQ(reservation.examine({0, 32 * K}).code(), EIO);
}

}  // namespace
}  // namespace kelvaro
