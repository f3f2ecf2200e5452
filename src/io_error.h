// How a call that asks the system failed. Every call of the file layer and
// of the layers above it that can fail reports an IoError; a
// default-constructed IoError means success.
#pragma once

#include <cerrno>

#include "platform/errors.h"

namespace kelvaro {

// The errno a call gave (each system's layer translates its own errors
// into these), or a write that reported no byte written, for which the
// system gives no errno and which retrying could repeat forever.
class IoError {
 public:
  constexpr IoError() = default;
  static constexpr IoError from_errno(int code) { return IoError(code, false); }
  // The calling thread's errno.
  static IoError last() { return IoError(errno, false); }
  static constexpr IoError wrote_nothing() { return IoError(0, true); }

  explicit operator bool() const { return code_ != 0 || wrote_nothing_; }
  // The errno, or 0 where the system gave none.
  int code() const { return code_; }
  bool is(int code) const { return code_ == code && !wrote_nothing_; }
  // The system's description, as the tool prints it.
  const char* describe() const;

 private:
  constexpr IoError(int code, bool wrote_nothing) : code_(code), wrote_nothing_(wrote_nothing) {}
  int code_ = 0;
  bool wrote_nothing_ = false;
};

}  // namespace kelvaro
