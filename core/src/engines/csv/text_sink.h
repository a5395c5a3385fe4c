// TextSink: builds one String column from pieces of text (a field can arrive in several pieces when
// its doubled quotes are decoded), growing its byte buffer no further than the input that is left to
// read, so a huge field is held once in the input and once in its column, never in a scratch copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "frame/column.h"

namespace gw::csv {

class TextSink {
 public:
  TextSink();

  // A value is appended in pieces: add() any number of times, then end_value().
  void add(std::string_view piece, size_t input_left) {
    if (piece.empty()) return;
    reserve_chars(chars_.size() + piece.size(), input_left);
    // One copy into the reserved room (a resize would zero the bytes first).
    const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    chars_.insert(chars_.end(), p, p + piece.size());
  }
  void end_value() {
    if (nulls_ != 0) push_valid(true);
    push_offset();
  }
  void append(std::string_view s, size_t input_left) {
    add(s, input_left);
    end_value();
  }
  void append_null();
  void append_nulls(size_t n);
  // Room for `rows` more values holding `bytes` more bytes.
  void reserve(size_t rows, size_t bytes);
  // Room for one value of at most `bytes` bytes (a quoted field decodes to no more than its raw size).
  void reserve_value(size_t bytes, size_t input_left) { reserve_chars(chars_.size() + bytes, input_left); }

  size_t size() const { return len_; }
  ColumnPtr finish();

 private:
  void reserve_chars(size_t need, size_t input_left) {
    if (need > chars_.capacity()) grow_chars(need, input_left);
  }
  void grow_chars(size_t need, size_t input_left);
  void push_offset() {
    if ((len_ + 2) * sizeof(uint64_t) > offsets_.size()) offsets_.resize(std::max((len_ + 2), offsets_.size() / 4) * sizeof(uint64_t));
    const uint64_t end = chars_.size();
    std::memcpy(offsets_.data() + (len_ + 1) * sizeof(uint64_t), &end, sizeof end);
    ++len_;
  }
  void push_valid(bool valid) {
    if ((len_ & 7) == 0) validity_.push_back(0);
    if (valid) validity_.back() |= static_cast<uint8_t>(1u << (len_ & 7));
  }

  std::vector<uint8_t> offsets_;  // uint64 offsets in their final byte form; len_+1 used
  std::vector<uint8_t> chars_;
  std::vector<uint8_t> validity_;  // built on the first null
  size_t len_ = 0;
  size_t nulls_ = 0;
};

}  // namespace gw::csv
