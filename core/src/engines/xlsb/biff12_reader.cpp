// The BIFF12 record stream: header decoding, buffering of wanted records, skipping of the rest.
#include "engines/xlsb/biff12_reader.h"

#include <algorithm>

#include "base/text/utf8.h"

namespace gw::xlsb {

// Reads length-prefixed records from a byte source through one growing buffer, in which the bytes
// from pos_ to end_ are loaded but not yet used. The other steps rest on fill, which makes a
// number of bytes available in one piece. header decodes type and size and moves past them;
// payload then buffers the whole body without moving on, while skip runs over a body without
// holding all of it.
Biff12Reader::Biff12Reader(xlsx::ByteSource& src, std::string part, size_t max_record_bytes, size_t chunk_bytes)
    : src_(src), part_(std::move(part)), max_record_(max_record_bytes), chunk_(std::max<size_t>(chunk_bytes, 64)) {}

Error Biff12Reader::fail(const std::string& what) const {
  return make_error(part_ + ": " + what + " (at byte " + std::to_string(offset()) + ")");
}

// False means the source ended first; the bytes it did give stay unread. Shifting or growing moves
// the data, so pointers into the buffer must be taken after the call.
Result<bool> Biff12Reader::fill(size_t n) {
  while (end_ - pos_ < n) {
    if (eof_) return false;
    if (pos_ > 0) {  // keep only the unread bytes
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      consumed_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == cap_) {
      // Grow by doubling as bytes arrive: a large declared size costs memory only once it is read.
      const size_t grown = std::max(chunk_, cap_ * 2);
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
      if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = grown;
    }
    const size_t want = std::min(cap_ - end_, chunk_);
    GW_ASSIGN_OR_RETURN(size_t got, src_.read(reinterpret_cast<char*>(buf_.get() + end_), want));
    if (got == 0) eof_ = true;
    end_ += got;
  }
  return true;
}

Result<bool> Biff12Reader::header(uint32_t& type, uint32_t& size) {
  GW_ASSIGN_OR_RETURN(bool any, fill(1));
  if (!any) return false;
  // At most 2 bytes of type and 4 of size; fewer may remain at the end of the part.
  GW_ASSIGN_OR_RETURN(bool full, fill(6));
  (void)full;
  const uint8_t* p = buf_.get() + pos_;
  const size_t avail = end_ - pos_;
  size_t i = 0;
  type = p[i] & 0x7F;
  if (p[i++] & 0x80) {
    if (i >= avail) return fail("truncated record header");
    if (p[i] & 0x80) return fail("malformed record type");
    // The bytes 0x81 0x02 give type 257: 1 from the first plus 2 << 7 from the second.
    type |= static_cast<uint32_t>(p[i++] & 0x7F) << 7;
  }
  size = 0;
  for (int k = 0;; ++k) {
    if (i >= avail) return fail("truncated record header");
    const uint8_t b = p[i++];
    size |= static_cast<uint32_t>(b & 0x7F) << (7 * k);
    if (!(b & 0x80)) break;
    // Four bytes of 7 bits each cap the size at 268,435,455.
    if (k == 3) return fail("malformed record size");
  }
  pos_ += i;
  return true;
}

Status Biff12Reader::payload(uint32_t type, uint32_t size) {
  // Tested before fill, so an oversized record is refused without buffering its body.
  if (size > max_record_) {
    return fail("record " + std::to_string(type) + " of " + std::to_string(size) + " bytes is longer than the limit of " +
                std::to_string(max_record_));
  }
  GW_ASSIGN_OR_RETURN(bool got, fill(size));
  if (!got) return fail("truncated record " + std::to_string(type));
  return Status::OK();
}

Status Biff12Reader::skip(uint32_t size) {
  size_t left = size;
  while (left > 0) {
    if (pos_ == end_) {
      GW_ASSIGN_OR_RETURN(bool got, fill(1));
      if (!got) return fail("truncated record");
    }
    const size_t n = std::min(left, end_ - pos_);
    pos_ += n;
    left -= n;
  }
  return Status::OK();
}

bool read_wide_string(const Record& rec, size_t& off, std::string& out, bool nullable) {
  // The offset is compared first because the unsigned subtraction would otherwise wrap.
  if (rec.size < off || rec.size - off < 4) return false;
  const uint32_t count = le32(rec.data + off);
  if (nullable && count == 0xFFFFFFFFu) {
    off += 4;
    return true;
  }
  // Halving the room instead of doubling the count avoids overflow. With 6 bytes after the count,
  // 3 units fit; 4 fail and leave off and out unchanged.
  if ((rec.size - off - 4) / 2 < count) return false;
  gw::append_utf16le(rec.data + off + 4, count, out);
  off += 4 + size_t{count} * 2;
  return true;
}

}  // namespace gw::xlsb
