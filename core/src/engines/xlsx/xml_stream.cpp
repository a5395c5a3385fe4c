// The refilling window behind the streaming part scanners.
#include "engines/xlsx/xml_stream.h"

#include <algorithm>
#include <cstring>

namespace gw::xlsx {

Result<size_t> StringSource::read(char* dst, size_t cap) {
  const size_t n = std::min({cap, step_, data_.size() - pos_});
  if (n > 0) std::memcpy(dst, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

XmlWindow::XmlWindow(ByteSource& src, size_t max_item_bytes, size_t chunk_bytes)
    : src_(src), max_item_(max_item_bytes), chunk_(std::max<size_t>(chunk_bytes, 64)) {
  capacity_ = chunk_;
  buf_.assign(capacity_ + kPadding, '\0');
  pos_ = end_ = buf_.data();
}

Result<bool> XmlWindow::more() {
  if (eof_) return false;
  const size_t keep = static_cast<size_t>(end_ - pos_);
  if (keep > max_item_) {
    return make_error("an XML element is longer than the limit of " + std::to_string(max_item_) + " bytes");
  }
  const size_t lead = static_cast<size_t>(pos_ - buf_.data());
  if (lead > 0) {
    std::memmove(buf_.data(), pos_, keep);
    base_offset_ += lead;
  }
  // Room for at least half a chunk of new data; a long item grows the window.
  if (capacity_ - keep < chunk_ / 2) {
    capacity_ = std::max(capacity_ * 2, keep + chunk_);
    buf_.resize(capacity_ + kPadding);
  }
  size_t filled = keep;
  while (filled < capacity_) {
    GW_ASSIGN_OR_RETURN(size_t n, src_.read(buf_.data() + filled, capacity_ - filled));
    if (n == 0) {
      eof_ = true;
      break;
    }
    filled += n;
    if (filled - keep >= chunk_ / 2) break;  // enough to go on with
  }
  pos_ = buf_.data();
  end_ = buf_.data() + filled;
  return filled > keep;
}

}  // namespace gw::xlsx
