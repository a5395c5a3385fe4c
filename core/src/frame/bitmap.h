// Validity bitmap helpers: bit i (LSB first within each byte) is 1 when value i is present.
// Shared by columns, builders and casts.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gw::bitmap {

inline bool get(const uint8_t* bits, size_t i) { return (bits[i >> 3] >> (i & 7)) & 1u; }

inline void set(uint8_t* bits, size_t i) { bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }

inline void clear(uint8_t* bits, size_t i) { bits[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7))); }

inline size_t bytes_for(size_t n) { return (n + 7) / 8; }

// Number of set bits in [offset, offset + length).
inline size_t count_set(const uint8_t* bits, size_t offset, size_t length) {
  size_t count = 0;
  size_t i = offset;
  const size_t end = offset + length;
  while (i < end && (i & 7) != 0) count += get(bits, i++);
  while (i + 64 <= end) {
    uint64_t word = 0;
    for (int b = 0; b < 8; ++b) word |= static_cast<uint64_t>(bits[(i >> 3) + b]) << (8 * b);
    count += static_cast<size_t>(std::popcount(word));
    i += 64;
  }
  while (i + 8 <= end) {
    count += static_cast<size_t>(std::popcount(static_cast<unsigned>(bits[i >> 3])));
    i += 8;
  }
  while (i < end) count += get(bits, i++);
  return count;
}

// Appends one bit to a growing bitmap of `n` bits (n = bits already written).
inline void push(std::vector<uint8_t>& bits, size_t n, bool valid) {
  if ((n & 7) == 0) bits.push_back(0);
  if (valid) bits.back() |= static_cast<uint8_t>(1u << (n & 7));
}

}  // namespace gw::bitmap
