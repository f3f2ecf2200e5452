// The errno values the tool reports and the system's words for them. Each
// system's layer translates its own errors into errno values (see
// io_error.h); this says what they mean, as the tool prints it.
#pragma once

#include <cerrno>

// The C runtime of Windows (MinGW-w64) has no code for an exceeded disk
// quota, which the copy tells apart from other errors; its layer reports
// it under this one, above every code that runtime defines.
#ifndef EDQUOT
#define EDQUOT 1122
#endif

namespace kelvaro {

// What error `code` means, in the words the tool prints (strerror's on
// Linux, the same words on Windows). The text stays valid at least until
// the calling thread asks for the next few.
const char* describe_error(int code);

}  // namespace kelvaro
