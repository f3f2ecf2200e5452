/*
 * Gives two kinds that carry no system code their own words; describe_error() words the others.
 */
#include "io_error.h"

namespace kelvaro {

const char* IoError::describe() const {
  switch (kind_) {
    case Kind::wrote_nothing: return "no bytes were written";
    case Kind::unsupported: return "not supported here";
    case Kind::system: break;
  }
  return describe_error(code_);
}

}  // namespace kelvaro
