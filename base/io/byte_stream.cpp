/*
 * Hands out an in-memory string piece by piece, advancing a position until a read of 0 marks the
 * end.
 */
#include "base/io/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace gw {

Result<size_t> StringSource::read(char* dst, size_t cap) {
  const size_t n = std::min({cap, step_, data_.size() - pos_});
  if (n > 0) std::memcpy(dst, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace gw
