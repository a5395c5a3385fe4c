// Biff12Reader: the record stream of one binary workbook part. A record is a type (one or two
// 7-bit groups) and a payload size (one to four 7-bit groups) followed by the payload. Records the
// caller wants are handed over whole; all others are skipped without being held. Memory follows the
// bytes really read: a declared size only says how far to read, the buffer grows as bytes arrive and
// never past `max_record_bytes`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engines/xlsx/xml_stream.h"
#include "base/result.h"

namespace gw::xlsb {

struct Record {
  uint32_t type = 0;
  const uint8_t* data = nullptr;  // the payload, valid until the next call
  uint32_t size = 0;
};

class Biff12Reader {
 public:
  // `part` names the part in error messages.
  Biff12Reader(xlsx::ByteSource& src, std::string part, size_t max_record_bytes = 64u << 20,
               size_t chunk_bytes = 256u << 10);

  // The next record whose type `wanted` accepts, skipping the others. False at the clean end of the
  // part; an error for a truncated record, a malformed header or a wanted record over the limit.
  template <typename Wanted>
  Result<bool> next(Record& rec, Wanted&& wanted) {
    for (;;) {
      uint32_t type = 0, size = 0;
      GW_ASSIGN_OR_RETURN(bool got, header(type, size));
      if (!got) return false;
      if (!wanted(type)) {
        GW_RETURN_IF_ERROR(skip(size));
        continue;
      }
      GW_RETURN_IF_ERROR(payload(type, size));
      rec.type = type;
      rec.data = buf_.get() + pos_;
      rec.size = size;
      pos_ += size;
      return true;
    }
  }

  uint64_t offset() const { return consumed_ + pos_; }

 private:
  Result<bool> header(uint32_t& type, uint32_t& size);
  Status payload(uint32_t type, uint32_t size);
  Status skip(uint32_t size);
  // Makes at least `n` bytes available at pos_; false when the part ends first.
  Result<bool> fill(size_t n);
  Error fail(const std::string& what) const;

  xlsx::ByteSource& src_;
  std::string part_;
  size_t max_record_;
  size_t chunk_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;  // part bytes dropped before buf_[0]
  bool eof_ = false;
};

// Little-endian reads from a payload; the caller checks the length first.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the targets we build for are little-endian
}
inline double le_double(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

// Reads a length-prefixed UTF-16LE string (a 32-bit count of code units, then the units) at `off`,
// appending its UTF-8 form to `out` and moving `off` past it. False when the payload is too short.
// With `nullable`, the count 0xFFFFFFFF stands for no string. Unpaired surrogates become U+FFFD.
bool read_wide_string(const Record& rec, size_t& off, std::string& out, bool nullable = false);


}  // namespace gw::xlsb
