// How a call that asks the system failed. Every call of the file layer and
// of the layers above it that can fail reports an IoError; a
// default-constructed IoError means success.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/errors.h"

namespace kelvaro {

// The errno a call gave (each system's layer translates its own errors
// into these); or one of two outcomes that are no error of the system's:
// a write that reported no byte written, for which the system gives no
// errno and which retrying could repeat forever, and a thing the system or
// the file system cannot do at all, after which the caller does without.
class IoError {
 public:
  constexpr IoError() = default;
  static constexpr IoError from_errno(int code) { return IoError(code, Kind::system); }
  // The calling thread's errno.
  static IoError last() { return IoError(errno, Kind::system); }
  static constexpr IoError wrote_nothing() { return IoError(0, Kind::wrote_nothing); }
  static constexpr IoError unsupported() { return IoError(0, Kind::unsupported); }

  explicit operator bool() const { return code_ != 0 || kind_ != Kind::system; }
  // The errno, or 0 where the system gave none.
  int code() const { return code_; }
  bool is(int code) const { return code_ == code && kind_ == Kind::system; }
  bool is_unsupported() const { return kind_ == Kind::unsupported; }
  // The system's description, as the tool prints it.
  const char* describe() const;

  // The error as one number of 34 bits, and back: for a record that must be
  // set in one atomic step.
  constexpr std::uint64_t packed() const {
    return static_cast<std::uint32_t>(code_) | std::uint64_t{static_cast<unsigned>(kind_)} << 32;
  }
  static constexpr IoError unpacked(std::uint64_t bits) {
    return IoError(static_cast<int>(static_cast<std::uint32_t>(bits)),
                   static_cast<Kind>((bits >> 32) & 3));
  }

 private:
  enum class Kind { system, wrote_nothing, unsupported };
  constexpr IoError(int code, Kind kind) : code_(code), kind_(kind) {}
  int code_ = 0;
  Kind kind_ = Kind::system;
};

}  // namespace kelvaro
