// How each system's layer turns an errno value into the tool's IoError
// (on Windows, the errno value its Win32 error stands for): the kinds the
// engine tells apart, the code kept for the words. For the layers alone;
// what is built on them sees only the kinds.
#pragma once

#include <cerrno>

#include "platform/io_error.h"

// The C runtime of Windows (MinGW-w64) has no code for an exceeded disk
// quota, which the copy tells apart from other errors; its layer reports
// it under this one, above every code that runtime defines.
#ifndef EDQUOT
#define EDQUOT 1122
#endif

namespace kelvaro {

inline IoError error_of_errno(int code) {
  using Kind = IoError::Kind;
  switch (code) {
    case EINTR: return IoError::of_system(Kind::interrupted, code);
    case ENOSPC:
    case EDQUOT: return IoError::of_system(Kind::no_space, code);
    case EROFS: return IoError::of_system(Kind::read_only, code);
    case ENOENT: return IoError::of_system(Kind::not_found, code);
    case EFBIG: return IoError::of_system(Kind::too_large, code);
    case ENOMEM: return IoError::of_system(Kind::out_of_memory, code);
    case EFAULT: return IoError::of_system(Kind::bad_address, code);
    case EBUSY: return IoError::of_system(Kind::in_use, code);
    case ESPIPE: return IoError::of_system(Kind::not_seekable, code);
    default: return IoError::of_system(Kind::system, code);
  }
}

// The calling thread's errno.
inline IoError last_errno() { return error_of_errno(errno); }

// The tool's own words for an error that is none of the system's, or
// that the system gave no code for; none for the rest.
inline const char* words_of_tool(const IoError& error) {
  switch (error.kind()) {
    case IoError::Kind::none: return "no error";
    case IoError::Kind::system:
      return error.code() == 0 ? "the system gave no reason" : nullptr;
    case IoError::Kind::wrote_nothing: return "no bytes were written";
    case IoError::Kind::ended_early: return "the file ended before the bytes to read";
    case IoError::Kind::unsupported: return "not supported here";
    default: return nullptr;
  }
}

// The errno value that says what `error` is: its code, or for a failure
// the tool found before it asked the system, the one the system gives.
inline int errno_in(const IoError& error) {
  if (error.code() != 0) return error.code();
  switch (error.kind()) {
    case IoError::Kind::out_of_memory: return ENOMEM;
    case IoError::Kind::too_large: return EFBIG;
    default: return 0;
  }
}

}  // namespace kelvaro
