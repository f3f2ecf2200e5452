// IoError: success is a state of its own, which no failure reads as, also
// one that the system gave no code for; and every state packs into one
// number and back exactly, as the copy's record keeps it.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "platform/system_error.h"

namespace kelvaro {
namespace {

using Kind = IoError::Kind;

constexpr Kind every_kind[] = {
    Kind::none,          Kind::system,      Kind::interrupted, Kind::no_space,
    Kind::read_only,     Kind::not_found,   Kind::too_large,   Kind::out_of_memory,
    Kind::bad_address,   Kind::wrote_nothing, Kind::ended_early, Kind::unsupported,
};

constexpr int codes[] = {0, 1, EIO, ENOSPC, 0x7fff, INT_MAX, -1, INT_MIN};

TEST(IoErrorStates, SuccessIsTheDefaultAndPacksAsZero) {
  const IoError success;
  EXPECT_FALSE(success);
  EXPECT_EQ(success.kind(), Kind::none);
  EXPECT_EQ(success.code(), 0);
  EXPECT_EQ(success.packed(), 0u);
  EXPECT_FALSE(IoError::unpacked(0));
}

TEST(IoErrorStates, AFailureIsOneWhateverItsCode) {
  for (const Kind kind : every_kind) {
    for (const int code : codes) {
      const IoError error = IoError::of_system(kind, code);
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", code " +
                   std::to_string(code));
      EXPECT_TRUE(error);
      EXPECT_EQ(error.code(), code);
      // A kind that says none still makes a failure, of no kind in particular.
      EXPECT_EQ(error.kind(), kind == Kind::none ? Kind::system : kind);
      EXPECT_NE(error.packed(), 0u);
      EXPECT_LT(error.packed(), std::uint64_t{1} << IoError::packed_bits);
      const IoError back = IoError::unpacked(error.packed());
      EXPECT_TRUE(back);
      EXPECT_EQ(back.kind(), error.kind());
      EXPECT_EQ(back.code(), error.code());
    }
  }
}

TEST(IoErrorStates, TheToolsOwnFailuresAreFailures) {
  for (const IoError error : {IoError::out_of_memory(), IoError::too_large(),
                              IoError::wrote_nothing(), IoError::ended_early(),
                              IoError::unsupported()}) {
    EXPECT_TRUE(error);
    EXPECT_TRUE(error.is(error.kind()));
    EXPECT_EQ(IoError::unpacked(error.packed()).kind(), error.kind());
  }
  EXPECT_FALSE(IoError().is(Kind::none));
}

// An errno of 0 after a failed call (a C library that did not set it) is
// still a failure, and its words do not say that all went well.
TEST(IoErrorStates, ANoughtErrnoIsAFailureWithWordsOfItsOwn) {
  const IoError error = error_of_errno(0);
  EXPECT_TRUE(error);
  EXPECT_EQ(error.kind(), Kind::system);
  EXPECT_STREQ(error.describe(), "the system gave no reason");
  EXPECT_STRNE(error_of_errno(EIO).describe(), "the system gave no reason");
}

}  // namespace
}  // namespace kelvaro
