// The keeping of the old bytes and their putting back, against a file
// system of the test's own (FakeKeeping), each way the bytes are kept: in
// memory as the copy writes, copied aside into files, shared into a file.
// Each case runs once for each call the keeping makes, the first call
// failing, then the second, and so on until a run in which no call fails.
// After every run, what the putting back says must match what the fake
// file holds: every byte outside the range it names is the one the file
// had before the run, a range it names comes with the reason, and it names
// nothing the run did not write.
#include "old_bytes.h"

#include "platform/system_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvaro {
namespace {

constexpr std::uint64_t block = 4096;
constexpr std::uint64_t K = 1024;
constexpr std::uint64_t MiB = K * K;

// What the destination's file system can do.
enum class Kind {
  plain,   // no sharing, overwrites in place (ext4)
  shares,  // shares blocks, overwrites in place (XFS)
  anew,    // shares blocks, writes every overwrite anew (btrfs)
  device,  // a block device: data throughout, no length of its own
};

std::uint64_t blocks_of(ByteRange range) { return (range.end + block - 1) / block; }

class FakeKeeping final : public KeepingSpace {
 public:
  FakeKeeping(Kind kind, std::uint64_t length, std::optional<std::uint64_t> available)
      : kind_(kind), available_(available), files_(1) {
    files_[0].resize(static_cast<std::size_t>(length), '\0');
  }

  // Fails the `nth` call that can fail (from 1), of whatever kind.
  void fail_at(unsigned nth) { fail_at_ = nth; }
  bool fired() const { return fired_; }
  // The failure was a punched hole's: it was zeroed instead, its space kept.
  bool punch_failed() const { return punch_failed_; }

  // What the test sets up, and what the copy writes: data in whole blocks.
  void write_data(ByteRange range, char fill) {
    const std::lock_guard<std::mutex> lock(lock_);
    std::string& bytes = files_[0];
    if (range.end > bytes.size()) bytes.resize(static_cast<std::size_t>(range.end), '\0');
    for (std::uint64_t at = range.begin; at < range.end; ++at) {
      bytes[static_cast<std::size_t>(at)] = fill == '\0' ? pattern(at) : fill;
    }
    for (std::uint64_t b = range.begin / block; b < blocks_of(range); ++b) data_.insert(b);
  }
  void make_hole(ByteRange range) {
    for (std::uint64_t at = range.begin; at < range.end; ++at) {
      files_[0][static_cast<std::size_t>(at)] = 0;
    }
    for (std::uint64_t b = range.begin / block; b < blocks_of(range); ++b) data_.erase(b);
  }
  // What the reservation's rollback does before the putting back.
  void cut_to(std::uint64_t length) {
    files_[0].resize(static_cast<std::size_t>(length));
    data_.erase(data_.lower_bound(blocks_of({0, length})), data_.end());
  }
  const std::string& bytes() const { return files_[0]; }
  bool holds_data(std::uint64_t at) const { return data_.count(at / block) != 0; }
  static char pattern(std::uint64_t at) { return static_cast<char>('a' + at * 7 % 23); }

  // KeepingSpace.
  bool regular() const override { return kind_ != Kind::device; }
  bool block_device() const override { return kind_ == Kind::device; }
  std::uint64_t block_size() const override { return block; }
  ByteRange next_data(std::uint64_t offset, std::uint64_t end) override {
    if (kind_ == Kind::device) return {offset, end};
    for (std::uint64_t at = offset; at < end; at = (at / block + 1) * block) {
      if (!holds_data(at)) continue;
      std::uint64_t run_end = at;
      while (run_end < end && holds_data(run_end)) run_end = (run_end / block + 1) * block;
      return {at, std::min(run_end, end)};
    }
    return {};
  }
  MapStatus list_written(ByteRange range, std::size_t, std::vector<ByteRange>& extents) override {
    if (fails()) return MapStatus::failed;
    for (std::uint64_t at = range.begin; at < range.end;) {
      const ByteRange run = next_data(at, range.end);
      if (run.empty()) break;
      extents.push_back(run);
      at = run.end;
    }
    return MapStatus::listed;
  }
  bool overwrites_in_new_blocks() override { return kind_ == Kind::anew; }
  IoError zero_keeping_space(ByteRange range) override {
    if (fails()) return error_of_errno(EIO);
    for (std::uint64_t at = range.begin; at < range.end; ++at) {
      files_[0][static_cast<std::size_t>(at)] = 0;
    }
    return {};
  }
  IoError punch_hole(ByteRange range) override {
    if (fails()) {
      punch_failed_ = true;
      return error_of_errno(EIO);
    }
    make_hole(range);
    return {};
  }
  IoError flush() override { return fails() ? error_of_errno(EIO) : IoError{}; }
  IoError open_sharing_file(File& file) override {
    if (kind_ == Kind::plain || kind_ == Kind::device) return IoError::unsupported();
    return open(file);
  }
  IoError open_aside_file(File& file, bool& beside) override {
    beside = false;
    return open(file);
  }
  void close_files() override {
    const std::lock_guard<std::mutex> lock(lock_);
    files_.resize(1);
  }
  std::unique_ptr<KeptMemory> reserve_memory(std::uint64_t size) override {
    if (fails()) return nullptr;
    return std::make_unique<Memory>(*this, size);
  }
  std::optional<std::uint64_t> available_memory() override { return available_; }
  unsigned threads() override { return 1; }
  IoError room_for(File, std::uint64_t) override {
    return fails() ? error_of_errno(ENOSPC) : IoError{};
  }
  IoError share(File from, std::uint64_t from_offset, File to, std::uint64_t to_offset,
                std::uint64_t size) override {
    if (kind_ == Kind::plain || kind_ == Kind::device) return IoError::unsupported();
    if (from_offset % block != 0 || to_offset % block != 0 || size % block != 0) {
      return error_of_errno(EINVAL);
    }
    if (fails()) return error_of_errno(EIO);
    const std::lock_guard<std::mutex> lock(lock_);
    std::string& target = files_[to];
    if (to_offset + size > target.size()) target.resize(static_cast<std::size_t>(to_offset + size));
    std::memcpy(target.data() + to_offset, files_[from].data() + from_offset,
                static_cast<std::size_t>(size));
    if (to == destination) {
      for (std::uint64_t b = to_offset / block; b < blocks_of({0, to_offset + size}); ++b) {
        data_.insert(b);
      }
    }
    return {};
  }
  IoError read(File file, void* buffer, std::size_t count, std::uint64_t offset,
               std::size_t& got) override {
    got = 0;
    if (fails()) return error_of_errno(EIO);
    const std::lock_guard<std::mutex> lock(lock_);
    const std::string& bytes = files_[file];
    if (offset >= bytes.size()) return {};
    got = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.size() - offset));
    std::memcpy(buffer, bytes.data() + offset, got);
    return {};
  }
  IoError write(File file, const void* buffer, std::size_t count, std::uint64_t offset,
                std::size_t& written) override {
    written = 0;
    if (fails()) return error_of_errno(EIO);
    const std::lock_guard<std::mutex> lock(lock_);
    std::string& bytes = files_[file];
    if (offset + count > bytes.size()) bytes.resize(static_cast<std::size_t>(offset + count));
    std::memcpy(bytes.data() + offset, buffer, count);
    written = count;
    if (file == destination) {
      for (std::uint64_t b = offset / block; b < blocks_of({0, offset + count}); ++b) {
        data_.insert(b);
      }
    }
    return {};
  }

 private:
  class Memory final : public KeptMemory {
   public:
    Memory(FakeKeeping& space, std::uint64_t size)
        : space_(space), bytes_(static_cast<std::size_t>(size)) {}
    char* data() override { return bytes_.data(); }
    IoError make_present(ByteRange) override {
      return space_.fails() ? IoError::out_of_memory() : IoError{};
    }

   private:
    FakeKeeping& space_;
    std::vector<char> bytes_;
  };

  bool fails() {
    const std::lock_guard<std::mutex> lock(lock_);
    if (++calls_ != fail_at_) return false;
    fired_ = true;
    return true;
  }
  IoError open(File& file) {
    if (fails()) return error_of_errno(EIO);
    const std::lock_guard<std::mutex> lock(lock_);
    files_.emplace_back();
    file = files_.size() - 1;
    return {};
  }

  const Kind kind_;
  const std::optional<std::uint64_t> available_;
  std::mutex lock_;
  // The destination, then the temporary files.
  std::vector<std::string> files_;
  std::set<std::uint64_t> data_;  // the destination's blocks that hold data
  unsigned fail_at_ = 0;
  unsigned calls_ = 0;
  bool fired_ = false;
  bool punch_failed_ = false;
};

struct KeepCase {
  const char* name;
  Kind kind;
  std::uint64_t length;
  std::vector<ByteRange> holes;
  ByteRange landing;
  std::optional<std::uint64_t> available;
  // What the copy writes before it fails, in this order, each kept just
  // before it is written.
  std::vector<ByteRange> writes;
  // The first write is made twice, half of it first, as a method that
  // hands over part way through a piece leaves it to the next one.
  bool handed_over = false;
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

constexpr std::optional<std::uint64_t> plenty = std::uint64_t{1} << 30;

const KeepCase cases[] = {
    // In memory, as the copy writes: pieces out of order, one written over
    // a hole of the landing, one past the old end.
    {"InMemoryAsWritten", Kind::plain, 640 * K, {{128 * K, 192 * K}}, {0x1234, 0xa5678}, plenty,
     {{0x1234, 0x41234}, {0x81234, 0xa5678}, {0x41234, 0x81234}}},
    {"InMemoryHandedOverMidPiece", Kind::plain, 640 * K, {}, {0x1234, 0x81234}, plenty,
     {{0x1234, 0x41234}, {0x41234, 0x81234}}, true},
    // Past what memory is said to hold at most: copied aside.
    {"AsideWhereMemoryIsShort", Kind::plain, 4 * MiB, {{MiB, MiB + 64 * K}}, {0x3579, 0x303579},
     0, {{0x3579, 0x103579}, {0x103579, 0x203579}}},
    {"AsideWhereMemoryIsNotKnown", Kind::plain, 4 * MiB, {}, {0x3579, 0x303579}, std::nullopt,
     {{0x3579, 0x203579}}},
    // ... but where it is: in memory.
    {"InMemoryPastTheSmallLimit", Kind::plain, 4 * MiB, {}, {0x3579, 0x303579}, 64 * MiB,
     {{0x203579, 0x303579}, {0x3579, 0x103579}}},
    // Shared where the file system shares blocks, past what is kept in
    // memory there; the edges copied.
    {"Shared", Kind::shares, 4 * MiB, {{MiB, MiB + 64 * K}}, {0x3579, 0x303579}, plenty,
     {{0x3579, 0x203579}}},
    // ... and where every overwrite takes new blocks, at any size.
    {"SharedWhereOverwritesTakeNewBlocks", Kind::anew, 640 * K, {}, {0x1234, 0x81234}, plenty,
     {{0x1234, 0x41234}}},
    // A block device: all of the landing is data, and it is flushed after.
    {"Device", Kind::device, 640 * K, {}, {0x1000, 0x81000}, plenty,
     {{0x1000, 0x41000}, {0x41000, 0x61000}}},
};

ByteRange hull(const std::vector<ByteRange>& ranges) {
  ByteRange all;
  for (const ByteRange& range : ranges) {
    all = all.empty() ? range
                      : ByteRange{std::min(all.begin, range.begin), std::max(all.end, range.end)};
  }
  return all;
}

bool inside(std::uint64_t at, ByteRange range) { return at >= range.begin && at < range.end; }

// Sets up the destination of `c` in `space`: data, and its holes.
void set_up(const KeepCase& c, FakeKeeping& space) {
  space.write_data({0, c.length}, '\0');
  for (const ByteRange& hole : c.holes) space.make_hole(hole);
}

class OldBytesTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(OldBytesTest, EachFailingCallIsPutBackOrSaid) {
  const KeepCase& c = GetParam();
  FakeKeeping pristine(c.kind, c.length, c.available);
  set_up(c, pristine);
  const std::string original = pristine.bytes();
  const ByteRange touched = hull(c.writes);
  // The whole blocks of the landing that were holes: what the
  // reservation proves empty before the run.
  std::vector<ByteRange> empty_before;
  for (const ByteRange& hole : c.holes) {
    const ByteRange part = intersection(hole, c.landing);
    if (!part.empty()) empty_before.push_back(part);
  }
  unsigned nth = 1;
  for (;; ++nth) {
    ASSERT_LT(nth, 10000u) << "the failures never ran out";
    SCOPED_TRACE("call " + std::to_string(nth) + " fails");
    FakeKeeping space(c.kind, c.length, c.available);
    set_up(c, space);
    space.fail_at(nth);
    OldBytes old(space, c.length);
    old.keep(c.landing, {}, [] { return false; });
    ASSERT_EQ(old.keeping() == Keeping::kept || old.keeping() == Keeping::failed, true)
        << static_cast<int>(old.keeping());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const ByteRange write = c.writes[i];
      if (i == 0 && c.handed_over) {
        const ByteRange half{write.begin, write.begin + write.length() / 2};
        old.keep_before_write(half);
        space.write_data(half, 'H');
      }
      old.keep_before_write(write);
      space.write_data(write, 'N');
    }
    if (c.kind != Kind::device) space.cut_to(c.length);
    const PutBack result = old.put_back(touched, true, empty_before);

    const std::string& after = space.bytes();
    ASSERT_EQ(after.size(), original.size());
    const ByteRange named = result.not_put_back;
    std::uint64_t changed = 0;
    for (std::size_t at = 0; at < after.size(); ++at) {
      if (after[at] == original[at]) continue;
      ++changed;
      ASSERT_TRUE(inside(at, named)) << "byte " << at << " is not put back, and not said";
    }
    // What it names is what the run wrote; and it names it with a reason.
    if (!named.empty()) {
      EXPECT_TRUE(named.begin >= touched.begin && named.end <= touched.end);
      EXPECT_TRUE((result.keeping == Keeping::failed && result.keep_error) ||
                  result.put_back_error)
          << "a range is named without a reason";
    }
    if (result.keeping == Keeping::failed) {
      EXPECT_TRUE(result.keep_error);
    }
    // The holes the run filled are holes again, unless said otherwise or
    // zeroed with their space where punching failed.
    for (const ByteRange& hole : empty_before) {
      for (std::uint64_t at = hole.begin; at < hole.end; at += block) {
        if (!inside(at, named) && !result.put_back_error && !space.punch_failed()) {
          EXPECT_FALSE(space.holds_data(at)) << "the hole at " << at << " holds space again";
        }
      }
    }
    if (!space.fired()) {
      EXPECT_EQ(changed, 0u);
      EXPECT_TRUE(named.empty()) << named.begin << "-" << named.end;
      EXPECT_EQ(result.keeping, Keeping::kept);
      break;
    }
  }
  EXPECT_GT(nth, 3u) << "the case makes too few calls to fail each";
}

INSTANTIATE_TEST_SUITE_P(Table, OldBytesTest, ::testing::ValuesIn(cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Threads of the copy keep their pieces at once, as the parallel method's
// do; every piece goes back.
TEST(OldBytes, PiecesKeptByThreadsAtOnceAllGoBack) {
  constexpr std::uint64_t length = 4 * MiB;
  FakeKeeping space(Kind::plain, length, plenty);
  space.write_data({0, length}, '\0');
  const std::string original = space.bytes();
  const ByteRange landing{0x777, length - 0x999};
  OldBytes old(space, length);
  old.keep(landing, {}, [] { return false; });
  ASSERT_TRUE(old.keeps_as_written());
  constexpr unsigned threads = 4;
  constexpr std::uint64_t step = 64 * K + 0x11;
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t at = landing.begin + t * step; at < landing.end; at += threads * step) {
        const ByteRange piece{at, std::min(landing.end, at + step)};
        old.keep_before_write(piece);
        space.write_data(piece, 'N');
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(space.bytes() != original);
  const PutBack result = old.put_back(landing, true, {});
  EXPECT_TRUE(result.not_put_back.empty());
  EXPECT_TRUE(space.bytes() == original) << "a piece a thread kept did not go back";
}

}  // namespace
}  // namespace kelvaro
