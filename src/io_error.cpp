#include "io_error.h"

#include <cstring>

namespace kelvaro {

const char* IoError::describe() const {
  return wrote_nothing_ ? "no bytes were written" : std::strerror(code_);
}

}  // namespace kelvaro
