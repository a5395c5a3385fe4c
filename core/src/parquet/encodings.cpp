// Value and level encodings: bounded decoders and the RLE hybrid encoder.
#include "parquet/encodings.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace gw::parquet {
namespace {

// Builds the error for input that runs out. The decoders below compare the needed byte count with
// what remains before they read, so extract_bits and the copy loops can run without failing.
// RleDecoder keeps its place in the current run between calls, while the free functions take a
// byte range and, where more data may follow, report the bytes used. The encoder at the end writes
// the same hybrid that RleDecoder reads.
Error short_data(const char* what) { return make_error(std::string(what) + " data end before all values"); }

// Reads `width` (0..64) bits at bit offset `bit` of a buffer of `size` bytes; the caller has checked
// that the bits lie inside it.
inline uint64_t extract_bits(const uint8_t* data, size_t size, uint64_t bit, int width) {
  // Width 0 means that no bits are stored, so the value is 0 and the buffer is not touched.
  if (width == 0) return 0;
  const size_t byte = static_cast<size_t>(bit >> 3);
  const int shift = static_cast<int>(bit & 7);
  // Up to 56 bits plus a shift of up to 7 fit in one 64-bit word. The load also needs eight
  // readable bytes; near the end of the buffer the slower path takes over.
  if (width <= 56 && byte + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, data + byte, 8);
    word >>= shift;
    return width == 64 ? word : word & ((uint64_t{1} << width) - 1);
  }
  // A 64-bit value at shift 7 covers 71 bits, or nine bytes, which a 64-bit word cannot hold. The
  // loop stops at the buffer end, and absent bytes count as zero.
  unsigned __int128 word = 0;
  const size_t need = static_cast<size_t>((shift + width + 7) / 8);
  for (size_t i = 0; i < need && byte + i < size; ++i) word |= static_cast<unsigned __int128>(data[byte + i]) << (8 * i);
  word >>= shift;
  const uint64_t v = static_cast<uint64_t>(word);
  // A 64-bit shift by 64 is undefined in C++, so the full width skips the mask.
  return width == 64 ? v : v & ((uint64_t{1} << width) - 1);
}

// Takes seven bits per byte, lowest first, until a byte has its top bit clear: 0xAC 0x02 gives 44
// + (2 << 7) = 300. Fails at the end of the data or when a tenth byte still asks for more. `p`
// moves even on failure.
bool read_uvarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= end) return false;
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

bool read_zigzag(const uint8_t*& p, const uint8_t* end, int64_t& v) {
  uint64_t u;
  if (!read_uvarint(p, end, u)) return false;
  // The low bit holds the sign: 0, 1, 2, 3 decode to 0, -1, 1, -2.
  v = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  return true;
}

// The inverse of read_uvarint: 300 is written as 0xAC 0x02, and 0 still takes one byte.
void put_uvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

// For 5 there are 61 leading zeros, giving 3 bits. A maximum of 0 gives width 0, which the codecs
// here treat as storing nothing per value.
int bit_width_of(uint64_t max_value) { return max_value == 0 ? 0 : 64 - std::countl_zero(max_value); }

// Loads one run and moves p_ past it. The low header bit picks the form: set for bit-packed groups
// of eight, clear for one repeated value. A run may hold no values, which is why get() calls this
// in a loop.
Status RleDecoder::next_run() {
  uint64_t header;
  if (!read_uvarint(p_, end_, header)) return short_data("RLE");
  if (header & 1) {
    const uint64_t groups = header >> 1;
    const uint64_t avail = static_cast<uint64_t>(end_ - p_);
    uint64_t bytes = groups * static_cast<uint64_t>(width_);
    // get() limits the width to 32, so the product cannot wrap up to 2^40 groups. Above that the
    // size is forced to the maximum, which sends the run into the truncation branch.
    if (groups > (uint64_t{1} << 40)) bytes = UINT64_MAX;
    uint64_t values = groups * 8;
    // Some writers cut the last bit-packed run short: take the values whose bits are present.
    if (bytes > avail) {
      bytes = avail;
      values = width_ == 0 ? values : avail * 8 / static_cast<uint64_t>(width_);
    }
    packed_ = true;
    packed_data_ = p_;
    packed_index_ = 0;
    left_ = values;
    p_ += bytes;
    value_ = static_cast<uint32_t>(bytes);  // byte length of the packed run
  } else {
    // The repeated value takes whole bytes, low byte first: width 9 takes two, width 0 takes none
    // and yields 0.
    const int value_bytes = (width_ + 7) / 8;
    if (end_ - p_ < value_bytes) return short_data("RLE");
    uint32_t v = 0;
    for (int i = 0; i < value_bytes; ++i) v |= static_cast<uint32_t>(p_[i]) << (8 * i);
    p_ += value_bytes;
    packed_ = false;
    left_ = header >> 1;
    value_ = v;
  }
  return Status::success();
}

template <typename T>
Status RleDecoder::get(T* out, size_t n) {
  // The constructor stores the width unchecked, so it is tested here before a run is parsed.
  if (width_ < 0 || width_ > 32) return make_error("RLE bit width out of range");
  // A call may end in the middle of a run. left_ and packed_index_ keep the position, so the next
  // call goes on from there.
  while (n > 0) {
    while (left_ == 0) GW_RETURN_IF_ERROR(next_run());
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n));
    if (!packed_) {
      // The cast drops high bits, so the caller must choose a T that holds width_ bits.
      std::fill(out, out + take, static_cast<T>(value_));
    } else {
      const size_t bytes = value_;
      for (size_t k = 0; k < take; ++k) {
        out[k] = static_cast<T>(extract_bits(packed_data_, bytes, (packed_index_ + k) * static_cast<uint64_t>(width_), width_));
      }
      packed_index_ += take;
    }
    out += take;
    n -= take;
    left_ -= take;
  }
  return Status::success();
}

// The template body lives in this source file, so another element type needs its own instantiation
// here.
template Status RleDecoder::get<uint8_t>(uint8_t*, size_t);
template Status RleDecoder::get<uint16_t>(uint16_t*, size_t);
template Status RleDecoder::get<uint32_t>(uint32_t*, size_t);

Status decode_plain_fixed(const uint8_t* p, size_t size, size_t count, size_t width, uint8_t* out, size_t* used) {
  // Dividing the size, instead of multiplying the count, keeps a huge count from wrapping past the
  // check.
  if (width != 0 && count > size / width) return short_data("PLAIN");
  if (count > 0) std::memcpy(out, p, count * width);
  if (used) *used = count * width;
  return Status::success();
}

Status decode_plain_bool(const uint8_t* p, size_t size, size_t count, uint8_t* out, size_t* used) {
  if ((count + 7) / 8 > size) return short_data("PLAIN boolean");
  // Bits are taken lowest first: value 10 is bit 2 of byte 1.
  for (size_t i = 0; i < count; ++i) out[i] = (p[i >> 3] >> (i & 7)) & 1;
  if (used) *used = (count + 7) / 8;
  return Status::success();
}

// Each value is a 4-byte length followed by its bytes. On failure, the values already appended
// stay in `out`.
Status decode_plain_byte_array(const uint8_t* p, size_t size, size_t count, ByteArrays& out, size_t* used) {
  size_t pos = 0;
  // Reserve by what the bytes can hold, never by the declared count alone.
  reserve_more(out.offsets, std::min(count, size / 4));
  reserve_more(out.chars, size);
  for (size_t i = 0; i < count; ++i) {
    // pos never passes size, so the subtraction cannot wrap. The same holds for the length check
    // below.
    if (size - pos < 4) return short_data("PLAIN byte array");
    uint32_t len;
    std::memcpy(&len, p + pos, 4);
    pos += 4;
    if (len > size - pos) return make_error("PLAIN byte array value is longer than its page");
    out.append(p + pos, len);
    pos += len;
  }
  if (used) *used = pos;
  return Status::success();
}

// After the header come blocks: a minimum delta, one width byte per miniblock, then the packed
// excess over that minimum. With first value 7, minimum -2 and packed 0 and 3, the output is 7, 5,
// 6. Sums run in uint64_t, where wrapping is defined, and are then narrowed to T.
template <typename T>
Status decode_delta_binary_packed(const uint8_t* p, size_t size, size_t count, T* out, size_t* used) {
  const uint8_t* const begin = p;
  const uint8_t* const end = p + size;
  uint64_t block_size, miniblocks, total;
  int64_t first;
  if (!read_uvarint(p, end, block_size) || !read_uvarint(p, end, miniblocks) || !read_uvarint(p, end, total) ||
      !read_zigzag(p, end, first)) {
    return short_data("DELTA_BINARY_PACKED");
  }
  // A miniblock must hold a multiple of 32 values: 128 / 4 = 32 passes, 128 / 8 = 16 does not.
  // With the cap on the block size, this limits the width table to 32768 entries.
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
      block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0) {
    return make_error("DELTA_BINARY_PACKED header is malformed");
  }
  if (total < count) return make_error("DELTA_BINARY_PACKED holds fewer values than its page");
  const uint64_t per_mini = block_size / miniblocks;
  // Must come before the write to out[0], which has no room when no values are wanted.
  if (count == 0) {
    if (used) *used = static_cast<size_t>(p - begin);
    return Status::success();
  }
  uint64_t last = static_cast<uint64_t>(first);
  out[0] = static_cast<T>(last);
  size_t done = 1;
  std::vector<uint8_t> widths(static_cast<size_t>(miniblocks));
  while (done < count) {
    int64_t min_delta;
    if (!read_zigzag(p, end, min_delta)) return short_data("DELTA_BINARY_PACKED");
    if (static_cast<uint64_t>(end - p) < miniblocks) return short_data("DELTA_BINARY_PACKED");
    std::memcpy(widths.data(), p, widths.size());
    p += miniblocks;
    for (uint64_t m = 0; m < miniblocks && done < count; ++m) {
      const int w = widths[m];
      if (w > 64) return make_error("DELTA_BINARY_PACKED bit width out of range");
      // per_mini is a multiple of 32, so this division is exact.
      const uint64_t bytes = per_mini * static_cast<uint64_t>(w) / 8;
      const uint64_t take = std::min<uint64_t>(per_mini, count - done);
      const uint64_t need = (take * static_cast<uint64_t>(w) + 7) / 8;
      const uint64_t avail = static_cast<uint64_t>(end - p);
      // The last miniblock may lack its padding: with 32 values of 5 bits it spans 20 bytes, but
      // if three values are wanted, two bytes are enough.
      if (need > avail) return short_data("DELTA_BINARY_PACKED");
      const size_t span = static_cast<size_t>(std::min(bytes, avail));
      for (uint64_t k = 0; k < take; ++k) {
        last += static_cast<uint64_t>(min_delta) + extract_bits(p, span, k * static_cast<uint64_t>(w), w);
        out[done++] = static_cast<T>(last);
      }
      // Steps over the padding too, so that `used` points at whatever follows the deltas, such as
      // the string bytes of DELTA_LENGTH_BYTE_ARRAY.
      p += span;
    }
  }
  if (used) *used = static_cast<size_t>(p - begin);
  return Status::success();
}

template Status decode_delta_binary_packed<int32_t>(const uint8_t*, size_t, size_t, int32_t*, size_t*);
template Status decode_delta_binary_packed<int64_t>(const uint8_t*, size_t, size_t, int64_t*, size_t*);

Status decode_delta_length_byte_array(const uint8_t* p, size_t size, size_t count, ByteArrays& out) {
  // Limits the allocation below by the input size before the declared count is acted on.
  if (count > size) return short_data("DELTA_LENGTH_BYTE_ARRAY");
  std::vector<int32_t> lengths(count);
  size_t used = 0;
  GW_RETURN_IF_ERROR(decode_delta_binary_packed<int32_t>(p, size, count, lengths.data(), &used));
  uint64_t total = 0;
  for (int32_t len : lengths) {
    if (len < 0) return make_error("DELTA_LENGTH_BYTE_ARRAY holds a negative length");
    total += static_cast<uint64_t>(len);
  }
  // Checking the sum once lets the copy loop below run without a check per value.
  if (total > size - used) return short_data("DELTA_LENGTH_BYTE_ARRAY");
  const uint8_t* data = p + used;
  reserve_more(out.chars, total);
  reserve_more(out.offsets, count);
  for (int32_t len : lengths) {
    out.append(data, static_cast<size_t>(len));
    data += len;
  }
  return Status::success();
}

// Prefix lengths come first, then the suffixes as a DELTA_LENGTH_BYTE_ARRAY. "apple", "apply" is
// stored as prefixes 0, 4 and suffixes "apple", "y".
Status decode_delta_byte_array(const uint8_t* p, size_t size, size_t count, ByteArrays& out, uint64_t max_bytes) {
  if (count > size) return short_data("DELTA_BYTE_ARRAY");
  std::vector<int32_t> prefixes(count);
  size_t used = 0;
  GW_RETURN_IF_ERROR(decode_delta_binary_packed<int32_t>(p, size, count, prefixes.data(), &used));
  ByteArrays suffixes;
  GW_RETURN_IF_ERROR(decode_delta_length_byte_array(p + used, size - used, count, suffixes));
  // Lengths first: prefixes must fit the previous value and the whole must fit the budget.
  uint64_t total = 0;
  uint64_t prev = 0;
  for (size_t i = 0; i < count; ++i) {
    // prev starts at 0, so the first value must have an empty prefix.
    if (prefixes[i] < 0 || static_cast<uint64_t>(prefixes[i]) > prev) {
      return make_error("DELTA_BYTE_ARRAY prefix is longer than the previous value");
    }
    prev = static_cast<uint64_t>(prefixes[i]) + suffixes.length(i);
    total += prev;
    // Prefix bytes are repeated in the output but not stored in the page, so the input size does
    // not limit the result; max_bytes does.
    if (total > max_bytes) return make_error("DELTA_BYTE_ARRAY values exceed the decoding budget");
  }
  reserve_more(out.chars, total);
  reserve_more(out.offsets, count);
  size_t prev_start = out.chars.size();
  for (size_t i = 0; i < count; ++i) {
    const size_t start = out.chars.size();
    const size_t prefix = static_cast<size_t>(prefixes[i]);
    out.chars.resize(start + prefix);
    // The resize above may move the buffer, so the previous value is kept as an offset and the
    // pointers are taken afterwards.
    if (prefix > 0) std::memmove(out.chars.data() + start, out.chars.data() + prev_start, prefix);
    out.chars.insert(out.chars.end(), suffixes.data(i), suffixes.data(i) + suffixes.length(i));
    out.offsets.push_back(out.chars.size());
    prev_start = start;
  }
  return Status::success();
}

Status decode_byte_stream_split(const uint8_t* p, size_t size, size_t count, size_t width, uint8_t* out) {
  if (width == 0 || size % width != 0) return make_error("BYTE_STREAM_SPLIT data is not a whole number of values");
  // The stride comes from the data size, not from count. With 12 bytes of width 4 it is 3, and
  // value 1 is made of bytes 1, 4, 7 and 10.
  const size_t stride = size / width;
  if (stride < count) return short_data("BYTE_STREAM_SPLIT");
  for (size_t i = 0; i < count; ++i) {
    for (size_t b = 0; b < width; ++b) out[i * width + b] = p[b * stride + i];
  }
  return Status::success();
}

Status decode_bit_packed_levels(const uint8_t* p, size_t size, int bit_width, size_t count, uint16_t* out) {
  if (bit_width < 0 || bit_width > 16) return make_error("level bit width out of range");
  const uint64_t bits = static_cast<uint64_t>(count) * static_cast<uint64_t>(bit_width);
  if ((bits + 7) / 8 > size) return short_data("BIT_PACKED level");
  // Most significant bit first.
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    for (int b = 0; b < bit_width; ++b) {
      const uint64_t bit = static_cast<uint64_t>(i) * static_cast<uint64_t>(bit_width) + static_cast<uint64_t>(b);
      // With width 2, the byte 0b00011011 yields 0, 1, 2, 3.
      v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    out[i] = static_cast<uint16_t>(v);
  }
  return Status::success();
}

namespace {

template <typename T>
void encode_rle_impl(const T* values, size_t n, int bit_width, std::string& out) {
  const int value_bytes = (bit_width + 7) / 8;
  auto run_at = [&](size_t i) {
    size_t j = i + 1;
    while (j < n && values[j] == values[i]) ++j;
    return j - i;
  };
  size_t i = 0;
  while (i < n) {
    const size_t run = run_at(i);
    // Runs of eight or more become a repeated run: ten 5s at width 3 are written as header 20 and
    // one byte 5.
    if (run >= 8) {
      put_uvarint(out, static_cast<uint64_t>(run) << 1);
      const uint64_t v = values[i];
      for (int b = 0; b < value_bytes; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
      i += run;
      continue;
    }
    // Literal groups of eight until a run of eight or more begins at a group boundary.
    const size_t start = i;
    size_t groups = 0;
    // For 1, 2, 3 and then twenty 4s, the first group takes the three values and five 4s; the
    // fifteen left start a repeated run. i may step past n here.
    do {
      i += 8;
      ++groups;
    } while (i < n && run_at(i) < 8);
    put_uvarint(out, (static_cast<uint64_t>(groups) << 1) | 1);
    // At most 7 bits are left over between values, so widths up to 32 fit. Eight values fill
    // exactly bit_width bytes, so nothing remains to flush after the last group.
    uint64_t acc = 0;
    int bits = 0;
    for (size_t k = start; k < start + groups * 8; ++k) {
      // The last group is padded with zeros, so a reader must know the real count. Values must fit
      // in bit_width, or their high bits would spill into the next value.
      const uint64_t v = k < n ? static_cast<uint64_t>(values[k]) : 0;
      acc |= v << bits;
      bits += bit_width;
      while (bits >= 8) {
        out.push_back(static_cast<char>(acc & 0xff));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (i > n) i = n;
  }
}

}  // namespace

// The width is not written to the output, so the reader has to be given the same one.
void encode_rle_hybrid(const uint32_t* values, size_t n, int bit_width, std::string& out) {
  encode_rle_impl(values, n, bit_width, out);
}

void encode_rle_hybrid(const uint16_t* values, size_t n, int bit_width, std::string& out) {
  encode_rle_impl(values, n, bit_width, out);
}

}  // namespace gw::parquet
