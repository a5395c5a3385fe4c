// The refilling window behind the streaming part scanners.
#include "engines/xlsx/xml_stream.h"

#include <algorithm>
#include <cstring>

#include "engines/xlsx/xml_chars.h"

namespace gw::xlsx {

XmlWindow::XmlWindow(ByteSource& src, std::string_view part_name, size_t max_item_bytes, size_t chunk_bytes)
    : src_(src), part_(part_name), max_item_(max_item_bytes), chunk_(std::max<size_t>(chunk_bytes, 64)) {
  reserve(chunk_);
  pos_ = end_ = filled_end_ = buf_.get();
}

void XmlWindow::reserve(size_t capacity) {
  std::unique_ptr<char[]> next(new char[capacity + kPadding]);
  const size_t keep = buf_ ? static_cast<size_t>(filled_end_ - pos_) : 0;
  const size_t shown = buf_ ? static_cast<size_t>(end_ - pos_) : 0;
  if (keep > 0) std::memcpy(next.get(), pos_, keep);
  std::memset(next.get() + capacity, 0, kPadding);  // read by vector loads, never used
  buf_ = std::move(next);
  capacity_ = capacity;
  pos_ = buf_.get();
  end_ = buf_.get() + shown;
  filled_end_ = buf_.get() + keep;
}

void XmlWindow::check_new_bytes() {
  const std::string_view fresh(end_, static_cast<size_t>(filled_end_ - end_));
  const XmlCharsCheck r = check_xml_chars(fresh);
  end_ += r.good;
  const uint64_t at = offset_of(end_);
  if (!r.fault && !(eof_ && r.good < fresh.size())) return;
  const std::string_view bad = fresh.substr(r.good);
  if (at == 0 && bad.size() >= 2 &&
      ((static_cast<uint8_t>(bad[0]) == 0xFF && static_cast<uint8_t>(bad[1]) == 0xFE) ||
       (static_cast<uint8_t>(bad[0]) == 0xFE && static_cast<uint8_t>(bad[1]) == 0xFF))) {
    fault_ = make_error(part_ + ": UTF-16 XML is not supported");
    return;
  }
  fault_ = make_error(part_ + ": not well-formed XML: " + xml_chars_fault_text(bad) + " (at byte " +
                      std::to_string(at) + ")");
}

Result<bool> XmlWindow::more() {
  for (;;) {
    if (!fault_.ok()) return fault_.error();
    if (eof_) return false;
    if (static_cast<size_t>(end_ - pos_) > max_item_) {
      return make_error("an XML element is longer than the limit of " + std::to_string(max_item_) + " bytes");
    }
    // Kept: the unfinished item and, after it, the start of a character cut off by the last read.
    const size_t keep = static_cast<size_t>(filled_end_ - pos_);
    const size_t shown = static_cast<size_t>(end_ - pos_);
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
    end_ = buf_.get() + shown;
    filled_end_ = buf_.get() + filled;
    check_new_bytes();
    // Only checked bytes are shown: a fault stays behind the window's end until the scanner needs
    // the bytes there, so a scan that stops early is not failed by bytes it never reads.
    if (static_cast<size_t>(end_ - pos_) > shown) return true;
  }
}

}  // namespace gw::xlsx
