#include "io_error.h"

namespace kelvaro {

const char* IoError::describe() const {
  return wrote_nothing_ ? "no bytes were written" : describe_error(code_);
}

}  // namespace kelvaro
