// BIFF records, CONTINUE sequences, and the text encodings of BIFF5 and BIFF8.
#include "engines/xls/biff_records.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/text/utf8.h"

namespace gw::xls {
namespace {

// The iconv name of a Windows code page number; empty for pages that are not 8-bit text.
std::string charset_of(uint16_t id) {
  // Pages without a case are named by number, so 1251 gives "CP1251". A name iconv does not know
  // is caught later, when for_id fails to open it and falls back.
  switch (id) {
    case 367: return "CP1252";  // US-ASCII: its superset reads the same
    case 1200: return {};       // UTF-16: not an 8-bit page
    case 10000:
    case 32768: return "MACINTOSH";
    case 32769: return "CP1252";
    case 932: return "CP932";
    case 936: return "GBK";
    case 949: return "CP949";
    case 950: return "BIG5";
    case 1361: return "JOHAB";
    default: return "CP" + std::to_string(id);
  }
}

// Compares with the exact names charset_of returns. A multi-byte name added there must be added
// here as well, or for_id would decode its bytes one at a time through the table.
bool is_multibyte(const std::string& charset) {
  return charset == "CP932" || charset == "GBK" || charset == "CP949" || charset == "BIG5" || charset == "JOHAB";
}

// Converts `in` from `cd`'s page to UTF-8; undecodable bytes become U+FFFD.
void iconv_append(iconv_t cd, std::span<const uint8_t> in, std::string& out) {
  // Puts the converter back in its initial state, so nothing left from an earlier text affects
  // this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // iconv takes a non-const pointer but does not write to the input.
  char* src = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
  size_t src_left = in.size();
  char buf[1024];
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    // iconv moves src and dst forward itself. When buf fills up it fails with E2BIG; the converted
    // part is flushed below and the loop goes on from the new src.
    const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, static_cast<size_t>(dst - buf));
    // An invalid sequence or one cut off at the end of the input. One byte is replaced and
    // skipped, so each failure shortens the input and the loop ends.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      ++src;
      --src_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

}  // namespace

Result<bool> RecordReader::next(Record& out) {
  if (pos_ >= s_.size()) return false;
  if (s_.size() - pos_ < 4) return make_error("truncated BIFF record header at offset " + std::to_string(pos_));
  const uint16_t type = le16(&s_[pos_]);
  const uint16_t len = le16(&s_[pos_ + 2]);
  // Four header bytes are known to be left, so the subtraction cannot wrap. On either error pos_
  // stays where it is, and a repeated call reports the same record.
  if (s_.size() - pos_ - 4 < len) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", type);
    return make_error("BIFF record 0x" + std::string(hex) + " at offset " + std::to_string(pos_) +
                      " runs past the end of the stream");
  }
  out.type = type;
  out.offset = pos_;
  // A view into the stream, not a copy: the stream's bytes must outlive the record.
  out.data = s_.subspan(pos_ + 4, len);
  pos_ += 4 + size_t{len};
  return true;
}

// A partial header gives no type, just like the end of the stream; next tells the two apart by
// returning an error for the first.
std::optional<uint16_t> RecordReader::peek_type() const {
  if (pos_ >= s_.size() || s_.size() - pos_ < 4) return std::nullopt;
  return le16(&s_[pos_]);
}

CodePage CodePage::for_id(std::optional<uint16_t> id, bool cyrillic_fallback) {
  CodePage cp;
  std::string charset = id ? charset_of(*id) : std::string();
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  if (!charset.empty()) cd = iconv_open("UTF-8", charset.c_str());
  // Reached for an absent id, a page that is not 8-bit text, and a name iconv refuses.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    charset = cyrillic_fallback ? "CP1251" : "CP1252";
    cd = iconv_open("UTF-8", charset.c_str());
  }
  cp.charset_ = charset;
  cp.single_byte_ = !is_multibyte(charset);
  // All 256 results are computed here, so append_utf8 needs no converter for these pages.
  if (cp.single_byte_) {
    cp.table_.resize(256);
    for (int b = 0; b < 256; ++b) {
      if (b < 0x80) {  // every Windows, DOS and Mac page keeps ASCII in its lower half
        cp.table_[b] = std::string(1, static_cast<char>(b));
        continue;
      }
      const uint8_t byte = static_cast<uint8_t>(b);
      if (cd != reinterpret_cast<iconv_t>(-1)) {
        iconv_append(cd, {&byte, 1}, cp.table_[b]);
      } else {
        gw::append_utf8(cp.table_[b], byte);  // no converter at all: Latin-1
      }
    }
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return cp;
}

void CodePage::append_utf8(std::span<const uint8_t> bytes, std::string& out) const {
  if (single_byte_) {
    for (uint8_t b : bytes) {
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else {
        out += table_[b];
      }
    }
    return;
  }
  // The converter carries state, so each call opens its own instead of keeping one in this const
  // object.
  iconv_t cd = iconv_open("UTF-8", charset_.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    append_latin1(bytes, out);
    return;
  }
  iconv_append(cd, bytes, out);
  iconv_close(cd);
}

void append_latin1(std::span<const uint8_t> bytes, std::string& out) {
  for (uint8_t b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // Two-byte UTF-8: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
}

// Moves past used-up and empty segments. After true, segs_[seg_][pos_] is a readable byte, which
// read_u8 and skip depend on.
bool ContinuedReader::next_segment() {
  while (seg_ < segs_.size() && pos_ >= segs_[seg_].size()) {
    ++seg_;
    pos_ = 0;
  }
  return seg_ < segs_.size();
}

bool ContinuedReader::at_end() { return !next_segment(); }

bool ContinuedReader::read_u8(uint8_t& v) {
  if (!next_segment()) return false;
  v = segs_[seg_][pos_++];
  return true;
}

// Goes byte by byte because a value may straddle two segments: 0x34 ending one and 0x12 starting
// the next give 0x1234. A failed read may already have consumed the first byte.
bool ContinuedReader::read_u16(uint16_t& v) {
  uint8_t a = 0, b = 0;
  if (!read_u8(a) || !read_u8(b)) return false;
  v = static_cast<uint16_t>(a | (b << 8));
  return true;
}

bool ContinuedReader::read_u32(uint32_t& v) {
  uint16_t a = 0, b = 0;
  if (!read_u16(a) || !read_u16(b)) return false;
  v = static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 16);
  return true;
}

bool ContinuedReader::skip(uint64_t n) {
  while (n > 0) {
    if (!next_segment()) return false;
    // next_segment has just ensured left() is at least 1, so every pass makes progress.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, left()));
    pos_ += k;
    n -= k;
  }
  return true;
}

bool ContinuedReader::read_unicode_string(std::string& out) {
  uint16_t cch = 0;
  uint8_t flags = 0;
  if (!read_u16(cch) || !read_u8(flags)) return false;
  uint16_t runs = 0;
  uint32_t ext = 0;
  if ((flags & 0x08) && !read_u16(runs)) return false;
  if ((flags & 0x04) && !read_u32(ext)) return false;
  bool wide = flags & 0x01;
  size_t chars_left = cch;
  while (chars_left > 0) {
    // next_segment is not used here because it would take the new segment's flag byte for a
    // character. The flag can change the width halfway through a string, so `wide` is set again.
    if (left() == 0) {
      // The characters go on in the next CONTINUE segment, which starts with its own flag byte.
      if (seg_ + 1 >= segs_.size()) return false;
      ++seg_;
      pos_ = 0;
      if (segs_[seg_].empty()) return false;
      wide = segs_[seg_][pos_++] & 0x01;
    }
    const size_t unit = wide ? 2 : 1;
    // Takes what this segment holds: with 10 wide characters left and 12 bytes in the segment, 6
    // are taken now and 4 after the boundary.
    const size_t take = std::min(chars_left, left() / unit);
    if (take == 0) {
      if (left() > 0) return false;  // half a UTF-16 unit at a segment end: malformed
      continue;
    }
    const auto bytes = segs_[seg_].subspan(pos_, take * unit);
    if (wide) {
      gw::append_utf16le(bytes.data(), bytes.size() / 2, out);
    } else {
      append_latin1(bytes, out);
    }
    pos_ += take * unit;
    chars_left -= take;
  }
  // The formatting runs (4 bytes each) and the phonetic block follow the characters, with no flag
  // byte at a boundary. Two runs and a 10-byte block skip 18 bytes, leaving the reader after the
  // string.
  return skip(uint64_t{runs} * 4 + ext);
}

std::optional<size_t> read_record_unicode(std::span<const uint8_t> d, size_t pos, size_t len_bytes, std::string& out) {
  // Room for the count and the flag byte, both read without further checks.
  if (pos + len_bytes + 1 > d.size()) return std::nullopt;
  const size_t cch = len_bytes == 2 ? le16(&d[pos]) : d[pos];
  pos += len_bytes;
  const uint8_t flags = d[pos++];
  size_t runs = 0, ext = 0;
  if (flags & 0x08) {
    if (pos + 2 > d.size()) return std::nullopt;
    runs = le16(&d[pos]);
    pos += 2;
  }
  if (flags & 0x04) {
    if (pos + 4 > d.size()) return std::nullopt;
    ext = le32(&d[pos]);
    pos += 4;
  }
  const size_t bytes = cch * ((flags & 0x01) ? 2 : 1);
  // The checks above keep pos within d, so the subtraction cannot wrap.
  if (bytes > d.size() - pos) return std::nullopt;
  if (flags & 0x01) {
    gw::append_utf16le(d.data() + pos, bytes / 2, out);
  } else {
    append_latin1(d.subspan(pos, bytes), out);
  }
  pos += bytes;
  const uint64_t tail = uint64_t{runs} * 4 + ext;
  // Trailing blocks that run past the record are clipped, not refused: position 20 with a 12-byte
  // tail in a 24-byte record gives 24. The characters have already been appended.
  return static_cast<size_t>(std::min<uint64_t>(pos + tail, d.size()));
}

}  // namespace gw::xls
