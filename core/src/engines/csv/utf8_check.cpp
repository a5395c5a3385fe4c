// UTF-8 validation: simdjson's vectorised validator and a search for NUL bytes decide the common valid
// case; the scalar pass (ASCII fast path, 16 bytes per step) runs only to find the first fault.
#include "engines/csv/utf8_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gw::csv {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_sequence_len(const unsigned char* s, size_t i, size_t n) {
  const unsigned c = s[i];
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

Error position_error(std::string_view data, size_t offset, const char* what) {
  const size_t line =
      static_cast<size_t>(std::count(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) + 1;
  return make_error(std::string(what) + " at line " + std::to_string(line) + " (byte offset " +
                    std::to_string(offset) + ")");
}

}  // namespace

std::string_view strip_utf8_bom(std::string_view data) {
  if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xEF &&
      static_cast<unsigned char>(data[1]) == 0xBB && static_cast<unsigned char>(data[2]) == 0xBF) {
    return data.substr(3);
  }
  return data;
}

Status check_utf8_text(std::string_view data) {
  if (data.empty()) return Status::OK();
  if (simdjson::validate_utf8(data.data(), data.size()) && std::memchr(data.data(), 0, data.size()) == nullptr) {
    return Status::OK();
  }
  const auto* s = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      // High bit set (non-ASCII) or a zero byte stops the fast path.
      if (_mm_movemask_epi8(_mm_or_si128(x, _mm_cmpeq_epi8(x, zero))) != 0) break;
      i += 16;
    }
    if (i >= n) break;
#endif
    // Scalar over the next 16 bytes (a run of multi-byte text stays here), then the fast path again.
    const size_t stop = std::min(n, i + 16);
    while (i < stop) {
      const unsigned c = s[i];
      if (c == 0) return position_error(data, i, "invalid utf-8 text: NUL byte (binary or UTF-16 data?)");
      if (c < 0x80) {
        ++i;
        continue;
      }
      const size_t len = utf8_sequence_len(s, i, n);
      if (len == 0) return position_error(data, i, "invalid utf-8 sequence");
      i += len;
    }
  }
  return Status::OK();
}

}  // namespace gw::csv
