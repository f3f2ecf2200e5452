// The system's own words for its errors, on every POSIX system.
#include <cstring>

#include "platform/system_error.h"

namespace kelvaro {

const char* IoError::describe() const {
  if (const char* words = words_of_tool(*this)) return words;
  return std::strerror(errno_in(*this));
}

}  // namespace kelvaro
