// The BIFF record stream of a workbook: records one by one (type, length, data), with every declared
// length checked against the stream; a record's CONTINUE records read as one byte sequence; the text
// forms of BIFF5 (8-bit in the workbook's code page) and BIFF8 (compressed Latin-1 or UTF-16, with the
// compression flag repeated at each CONTINUE boundary inside the characters).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::xls {

namespace rec {
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kDateMode = 0x0022;
constexpr uint16_t kFilePass = 0x002F;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kCodePage = 0x0042;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kMulRk = 0x00BD;
constexpr uint16_t kRString = 0x00D6;
constexpr uint16_t kXf = 0x00E0;
constexpr uint16_t kSst = 0x00FC;
constexpr uint16_t kLabelSst = 0x00FD;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kString = 0x0207;
constexpr uint16_t kRk = 0x027E;
constexpr uint16_t kFormat = 0x041E;
constexpr uint16_t kBof = 0x0809;
}  // namespace rec

enum class BiffVersion : uint8_t { Biff5, Biff8 };

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

struct Record {
  uint16_t type = 0;
  std::span<const uint8_t> data;
  size_t offset = 0;  // of the record header in the stream
};

class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> stream, size_t pos = 0) : s_(stream), pos_(pos) {}

  // The next record into `out`: true, false at the end of the stream, or an error when the record's
  // header or declared length runs past the stream.
  Result<bool> next(Record& out);
  // The type of the record that `next` would give, if a whole header is left.
  std::optional<uint16_t> peek_type() const;
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> s_;
  size_t pos_;
};

// Decodes 8-bit text in a workbook code page to UTF-8. Single-byte pages go through a table built once
// with iconv; multi-byte pages (932, 936, 949, 950) through iconv per text.
class CodePage {
 public:
  // The page a CODEPAGE record names; absent or unusable pages fall back to windows-1251 when
  // `cyrillic_fallback` is set, else to windows-1252.
  static CodePage for_id(std::optional<uint16_t> id, bool cyrillic_fallback);

  void append_utf8(std::span<const uint8_t> bytes, std::string& out) const;
  const std::string& charset() const { return charset_; }

 private:
  std::string charset_;
  bool single_byte_ = true;
  std::vector<std::string> table_;  // 256 entries for single-byte pages
};

// Latin-1 (BIFF8 "compressed" characters) to UTF-8 (UTF-16LE: gw::append_utf16le).
void append_latin1(std::span<const uint8_t> bytes, std::string& out);

// A record followed by its CONTINUE records, read as one sequence of segments. Reads that run past the
// last segment fail (answer false) instead of reading beyond it.
class ContinuedReader {
 public:
  explicit ContinuedReader(std::vector<std::span<const uint8_t>> segments) : segs_(std::move(segments)) {}

  bool at_end();
  bool read_u8(uint8_t& v);
  bool read_u16(uint16_t& v);
  bool read_u32(uint32_t& v);
  bool skip(uint64_t n);
  // A BIFF8 unicode string (2-byte character count, flags, optional rich-text and phonetic blocks);
  // characters that cross into a CONTINUE segment restart with that segment's flag byte.
  bool read_unicode_string(std::string& out);

 private:
  bool next_segment();
  size_t left() const { return seg_ < segs_.size() ? segs_[seg_].size() - pos_ : 0; }

  std::vector<std::span<const uint8_t>> segs_;
  size_t seg_ = 0;
  size_t pos_ = 0;
};

// A BIFF8 unicode string inside one record at `pos` (character count of `len_bytes` 1 or 2, then the
// flags); the position after it on success, none when the record ends first.
std::optional<size_t> read_record_unicode(std::span<const uint8_t> d, size_t pos, size_t len_bytes, std::string& out);

}  // namespace gw::xls
