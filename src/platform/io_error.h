// How a call that asks the system failed, in the tool's own terms. Every
// call of the system's layer and of the layers above it that can fail
// reports an IoError; a default-constructed IoError means success, and
// nothing else does.
#pragma once

#include <cstdint>

namespace kelvaro {

// A failure's kind, which is all the engine acts on, and the system's own
// code for it, which only the system's layer reads (for its words for
// it). Each system's layer sorts its errors into the kinds
// (platform/system_error.h).
class IoError {
 public:
  enum class Kind : unsigned char {
    none,           // no failure: the call succeeded
    system,         // any other failure: only its code tells, where there is one
    interrupted,    // a signal came before the call did anything; retrying may do it
    no_space,       // the file system is full, or the owner's quota is used up
    read_only,      // the file system or the device takes no writes
    not_found,      // no file by that name
    too_large,      // past the largest file the system or the process may write
    out_of_memory,  // no memory to be had
    bad_address,    // the call's buffer is memory the system cannot reach
    in_use,         // a device is mounted, or held by another program (EBUSY)
    not_seekable,   // a pipe, socket or terminal: no offsets to read or write at
    // No error of the system's: a write that reported no byte written, for
    // which the system gives no code and which retrying could repeat
    // forever; a read that met the file's end before the bytes it was to
    // read, which lay inside the file when it was measured; and a thing
    // the system or the file system cannot do at all, after which the
    // caller does without.
    wrote_nothing,
    ended_early,
    unsupported,
  };

  // Success.
  constexpr IoError() = default;
  // A failure the system reported with `code`, of kind `kind`; the system's
  // layer alone makes these (platform/system_error.h). A failure still,
  // where the system gave no code (0) or the kind is none: a call that
  // failed never reads as one that succeeded.
  static constexpr IoError of_system(Kind kind, int code) {
    return IoError(code, kind == Kind::none ? Kind::system : kind);
  }
  // Failures the tool finds before it asks the system, of the kind the
  // system would report.
  static constexpr IoError out_of_memory() { return IoError(0, Kind::out_of_memory); }
  static constexpr IoError too_large() { return IoError(0, Kind::too_large); }
  static constexpr IoError wrote_nothing() { return IoError(0, Kind::wrote_nothing); }
  static constexpr IoError ended_early() { return IoError(0, Kind::ended_early); }
  static constexpr IoError unsupported() { return IoError(0, Kind::unsupported); }

  // Whether it is a failure.
  explicit constexpr operator bool() const { return kind_ != Kind::none; }
  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind && kind != Kind::none; }
  bool is_unsupported() const { return kind_ == Kind::unsupported; }
  // The system's code (an errno value, or on Windows one that stands for
  // its error), or 0 where the system gave none, and for success.
  int code() const { return code_; }
  // The words the tool prints for it. Each system's layer has its own
  // (strerror's on Linux, the same words on Windows, errors.cpp); the text
  // stays valid at least until the calling thread asks for the next few.
  const char* describe() const;

  // The error as one number of `packed_bits` bits, and back, exactly, for
  // every kind and code: for a record that must be set in one atomic step.
  // Success packs as 0.
  static constexpr int packed_bits = 36;
  static_assert(static_cast<unsigned>(Kind::unsupported) < 16, "a kind packs into 4 bits");
  constexpr std::uint64_t packed() const {
    return static_cast<std::uint32_t>(code_) | std::uint64_t{static_cast<unsigned>(kind_)} << 32;
  }
  static constexpr IoError unpacked(std::uint64_t bits) {
    return IoError(static_cast<int>(static_cast<std::uint32_t>(bits)),
                   static_cast<Kind>((bits >> 32) & 0xfu));
  }

 private:
  constexpr IoError(int code, Kind kind) : code_(code), kind_(kind) {}
  int code_ = 0;
  Kind kind_ = Kind::none;
};

}  // namespace kelvaro
