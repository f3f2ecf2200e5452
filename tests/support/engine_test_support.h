// What the engine's tests share: the two files of a copy opened as the
// tool opens them, scratch directories on ext4 and tmpfs, and every copy
// method to force, from the engine's registry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "copy.h"
#include "files.h"
#include "methods.h"
#include "platform/system.h"
#include "tool_platform.h"

namespace kelvaro {

inline void PrintTo(CopyMethod method, std::ostream* os) { *os << method_name(method); }

namespace engine_testing {

using copy::method_named;

using testing::expected_copy;
using testing::MiB;
using testing::pattern_bytes;
using testing::read_file;
using testing::ScratchDir;
using testing::to_size;
using testing::write_file;

// A method to force, or none for the engine's own choice.
using Forced = std::optional<CopyMethod>;

inline std::string forced_name(const Forced& method) {
  return method ? method_name(*method) : "automatic";
}

// The engine's own choice and every method of the registry.
inline const std::vector<Forced>& every_choice() {
  static const std::vector<Forced> choices = [] {
    std::vector<Forced> all{std::nullopt};
    for (const copy::MethodEntry& entry : copy::copy_methods) all.emplace_back(copy::method_of(entry));
    return all;
  }();
  return choices;
}

// The scratch directory's file system, or tmpfs at /dev/shm.
enum class Place { scratch, shm };

inline void PrintTo(Place place, std::ostream* os) {
  *os << (place == Place::scratch ? "ext4" : "tmpfs");
}

// Whether the file at `path` holds exactly `expected`.
inline void expect_file_holds(const std::string& path, const std::string& expected) {
  const std::string actual = read_file(path);
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "contents differ";
}

// The two files of a copy, opened as the tool opens them.
struct OpenFiles {
  OpenedFile source;
  OpenedFile destination;

  OpenFiles(const std::string& from, const std::string& to) {
    EXPECT_FALSE(open_file(from.c_str(), OpenMode::read_only, source)) << from;
    EXPECT_FALSE(open_file(to.c_str(), OpenMode::read_write, destination)) << to;
  }

  CopyOutcome copy(std::uint64_t start, std::uint64_t length, std::uint64_t at, Forced method) {
    CopyRequest request;
    request.source = &source;
    request.destination = &destination;
    request.source_offset = start;
    request.length = length;
    request.destination_offset = at;
    request.destination_length = destination.length;
    CopyControls controls;
    controls.forced_method = method;
    return copy_block(request, controls);
  }
};

// Copies `length` bytes at `start` of the file `from` to `at` of the file
// `to`, `method` forced, and checks that the copy succeeded through exactly
// `expected_methods` and that `to`, which held `original`, now holds the
// block of `source` (what `from` held) there and nothing else changed.
inline void expect_exact_forced_copy(const std::string& from, const std::string& to,
                                     const std::string& source, const std::string& original,
                                     std::uint64_t start, std::uint64_t length, std::uint64_t at,
                                     Forced method, const MethodSet& expected_methods) {
  OpenFiles files(from, to);
  const CopyOutcome outcome = files.copy(start, length, at, method);
  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  EXPECT_TRUE(outcome.methods_used == expected_methods);
  expect_file_holds(to, expected_copy(original, source, start, length, at));
}

// A scratch directory in `place`, or none where the system has no such
// place; `why_not` then says why. Each system's test support has its own
// (support/places_<system>.cpp).
std::unique_ptr<ScratchDir> make_dir(Place place, std::string& why_not);

#define MAKE_DIR_OR_SKIP(var, place)            \
  std::string var##_missing;                    \
  const auto var = make_dir(place, var##_missing); \
  if (!var) GTEST_SKIP() << var##_missing

struct PlacePair {
  const char* name;
  Place from;
  Place to;
};

inline void PrintTo(const PlacePair& pair, std::ostream* os) { *os << pair.name; }

}  // namespace engine_testing
}  // namespace kelvaro
