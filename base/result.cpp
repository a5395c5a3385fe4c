// The text of system errors.
#include "base/result.h"

#include <cstring>

namespace gw {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace gw
