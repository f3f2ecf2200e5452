// The system's own words for its errors, on every POSIX system.
#include "platform/errors.h"

#include <cstring>

namespace kelvaro {

const char* describe_error(int code) { return std::strerror(code); }

}  // namespace kelvaro
