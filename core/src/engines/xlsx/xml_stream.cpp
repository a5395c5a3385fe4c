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
  reserve(chunk_);
  pos_ = end_ = buf_.get();
}

void XmlWindow::reserve(size_t capacity) {
  std::unique_ptr<char[]> next(new char[capacity + kPadding]);
  const size_t keep = buf_ ? static_cast<size_t>(end_ - pos_) : 0;
  if (keep > 0) std::memcpy(next.get(), pos_, keep);
  std::memset(next.get() + capacity, 0, kPadding);  // read by vector loads, never used
  buf_ = std::move(next);
  capacity_ = capacity;
  pos_ = buf_.get();
  end_ = buf_.get() + keep;
}

Result<bool> XmlWindow::more() {
  if (eof_) return false;
  const size_t keep = static_cast<size_t>(end_ - pos_);
  if (keep > max_item_) {
    return make_error("an XML element is longer than the limit of " + std::to_string(max_item_) + " bytes");
  }
  const size_t lead = static_cast<size_t>(pos_ - buf_.get());
  base_offset_ += lead;
  // Room for at least half a chunk of new data; a long item grows the window.
  if (capacity_ - keep < chunk_ / 2) {
    reserve(std::max(capacity_ * 2, keep + chunk_));
  } else if (lead > 0) {
    std::memmove(buf_.get(), pos_, keep);
  }
  size_t filled = keep;
  while (filled < capacity_) {
    GW_ASSIGN_OR_RETURN(size_t n, src_.read(buf_.get() + filled, capacity_ - filled));
    if (n == 0) {
      eof_ = true;
      break;
    }
    filled += n;
    if (filled - keep >= chunk_ / 2) break;  // enough to go on with
  }
  pos_ = buf_.get();
  end_ = buf_.get() + filled;
  return filled > keep;
}

}  // namespace gw::xlsx
