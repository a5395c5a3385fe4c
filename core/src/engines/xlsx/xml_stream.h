// XmlWindow: a sliding window over a part's bytes for the streaming scanners. The scanner parses
// whole items (a tag, a cell, a shared string) inside the window; when an item runs past the
// window's end it asks for more, which keeps the unfinished item, moves it to the front and appends
// freshly decompressed bytes. Memory stays at the window size, which grows only as far as the largest
// single item (bounded by max_item_bytes). Every byte is checked as it arrives (UTF-8 holding only
// characters XML allows, see xml_chars.h) and only checked bytes are shown: when the scanner reaches a
// fault, the refill it asks for fails, so no ill-formed text is ever taken into a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io/byte_stream.h"
#include "base/zip/entry_reader.h"
#include "base/result.h"

namespace gw::xlsx {

// Where the bytes come from: a ZIP entry in production, a string in tests.
using gw::ByteSource;
using gw::StringSource;

class EntrySource final : public ByteSource {
 public:
  explicit EntrySource(std::unique_ptr<zip::EntryReader> reader) : reader_(std::move(reader)) {}
  Result<size_t> read(char* dst, size_t cap) override {
    return reader_->read(reinterpret_cast<uint8_t*>(dst), cap);
  }

 private:
  std::unique_ptr<zip::EntryReader> reader_;
};

class XmlWindow {
 public:
  // Bytes after end() that may be read (never used): lets scanners load 16 bytes at a time.
  static constexpr size_t kPadding = 64;

  // `part_name` prefixes the errors of the character check.
  XmlWindow(ByteSource& src, std::string_view part_name, size_t max_item_bytes, size_t chunk_bytes = 1 << 20);

  const char* pos() const { return pos_; }
  const char* end() const { return end_; }
  void advance_to(const char* p) { pos_ = p; }
  bool eof() const { return eof_; }
  uint64_t offset_of(const char* p) const { return base_offset_ + static_cast<uint64_t>(p - buf_.get()); }

  // Keeps [pos, end) and appends more bytes. Answers false when the source is exhausted and nothing
  // was added; fails when the kept item alone exceeds max_item_bytes, the source fails or the new
  // bytes are not well-formed XML text.
  Result<bool> more();

 private:
  ByteSource& src_;
  std::string part_;
  size_t max_item_;
  size_t chunk_;
  void reserve(size_t capacity);  // keeps [pos, filled_end)
  void check_new_bytes();        // moves end_ over the good bytes after it; sets fault_

  const char* filled_end_ = nullptr;  // end of the bytes read; [end_, filled_end_) is not checked yet
  Status fault_;                      // the character check's error, met when the scanner gets there
  std::unique_ptr<char[]> buf_;  // capacity_ bytes of window plus kPadding (left uninitialised)
  size_t capacity_ = 0;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  uint64_t base_offset_ = 0;  // part offset of buf_[0]
  bool eof_ = false;
};

}  // namespace gw::xlsx
