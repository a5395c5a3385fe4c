// Parquet value and level encodings. Decoders read from a bounded byte range and fail on any count,
// length or bit width that does not fit it; encoders append to a string. Decoded byte arrays go to a
// ByteArrays store (offsets into one byte buffer).
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace gw::parquet {

// Makes room for `extra` more elements, growing geometrically (a reserve of the exact size on every
// page would copy the whole buffer each time).
template <typename V>
void reserve_more(V& v, size_t extra) {
  const size_t need = v.size() + extra;
  if (need > v.capacity()) v.reserve(std::max(need, v.capacity() * 2));
}

// Variable-length values: offsets (size()+1 entries, the first 0) into one byte buffer.
struct ByteArrays {
  std::vector<uint64_t> offsets{0};
  std::vector<uint8_t> chars;
  size_t size() const { return offsets.size() - 1; }
  void append(const uint8_t* p, size_t n) {
    chars.insert(chars.end(), p, p + n);
    offsets.push_back(chars.size());
  }
  const uint8_t* data(size_t i) const { return chars.data() + offsets[i]; }
  size_t length(size_t i) const { return static_cast<size_t>(offsets[i + 1] - offsets[i]); }
};

// The RLE / bit-packed hybrid (levels, dictionary indices, RLE booleans), bit widths 0..32.
class RleDecoder {
 public:
  RleDecoder(const uint8_t* data, size_t size, int bit_width) : p_(data), end_(data + size), width_(bit_width) {}
  // Fills out[0, n) or fails when the data end first or a run is malformed.
  template <typename T>
  Status get(T* out, size_t n);

 private:
  Status next_run();
  const uint8_t* p_;
  const uint8_t* end_;
  int width_;
  // The current run: repeated value, or bit-packed values not yet taken.
  bool packed_ = false;
  uint64_t left_ = 0;
  uint32_t value_ = 0;
  const uint8_t* packed_data_ = nullptr;
  uint64_t packed_index_ = 0;
};

// Decoding. `count` values are expected; every function checks the bytes it may read.
Status decode_plain_fixed(const uint8_t* p, size_t size, size_t count, size_t width, uint8_t* out, size_t* used);
Status decode_plain_bool(const uint8_t* p, size_t size, size_t count, uint8_t* out, size_t* used);
Status decode_plain_byte_array(const uint8_t* p, size_t size, size_t count, ByteArrays& out, size_t* used);
// DELTA_BINARY_PACKED into int32 or int64 values (arithmetic wraps as the format says).
template <typename T>
Status decode_delta_binary_packed(const uint8_t* p, size_t size, size_t count, T* out, size_t* used);
Status decode_delta_length_byte_array(const uint8_t* p, size_t size, size_t count, ByteArrays& out);
// Each value is a prefix of the previous one plus a suffix; fails when the values would take more
// than `max_bytes` in all.
Status decode_delta_byte_array(const uint8_t* p, size_t size, size_t count, ByteArrays& out, uint64_t max_bytes);
// BYTE_STREAM_SPLIT of `width`-byte values.
Status decode_byte_stream_split(const uint8_t* p, size_t size, size_t count, size_t width, uint8_t* out);
// Levels of a data page: RLE hybrid (with `bit_width`) or the legacy BIT_PACKED form.
Status decode_bit_packed_levels(const uint8_t* p, size_t size, int bit_width, size_t count, uint16_t* out);

// Bits needed for values up to `max_value`.
int bit_width_of(uint64_t max_value);

// Encoding.
void encode_rle_hybrid(const uint32_t* values, size_t n, int bit_width, std::string& out);
void encode_rle_hybrid(const uint16_t* values, size_t n, int bit_width, std::string& out);

}  // namespace gw::parquet
