// UTF-8 validation: simdjson's vectorised validator and a search for NUL bytes decide the common valid
// case; the scalar pass (ASCII fast path, 16 bytes per step) runs only to find the first fault.
#include "engines/csv/utf8_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <simdjson.h>

#include "util/task_run.h"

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

bool is_valid_piece(std::string_view piece) {
  return simdjson::validate_utf8(piece.data(), piece.size()) && std::memchr(piece.data(), 0, piece.size()) == nullptr;
}

// Vectorised check of the whole text, in pieces on several threads when it is large. Pieces start at a
// byte that is not a continuation byte, so each holds whole characters exactly when the text is valid.
bool is_valid_text(std::string_view data, size_t threads) {
  constexpr size_t kMinPiece = size_t{4} << 20;
  const size_t pieces = std::min(threads, data.size() / kMinPiece);
  if (pieces <= 1) return is_valid_piece(data);
  std::vector<size_t> bounds{0};
  for (size_t k = 1; k < pieces; ++k) {
    size_t b = std::max(bounds.back(), data.size() / pieces * k);
    while (b < data.size() && (static_cast<unsigned char>(data[b]) & 0xC0) == 0x80) ++b;
    bounds.push_back(b);
  }
  bounds.push_back(data.size());
  std::vector<uint8_t> valid(pieces, 0);
  run_tasks(pieces, pieces, [&](size_t k) {
    valid[k] = is_valid_piece(data.substr(bounds[k], bounds[k + 1] - bounds[k])) ? 1 : 0;
  });
  return std::all_of(valid.begin(), valid.end(), [](uint8_t v) { return v != 0; });
}

}  // namespace

std::string_view strip_utf8_bom(std::string_view data) {
  if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xEF &&
      static_cast<unsigned char>(data[1]) == 0xBB && static_cast<unsigned char>(data[2]) == 0xBF) {
    return data.substr(3);
  }
  return data;
}

Status check_utf8_text(std::string_view data, size_t threads) {
  if (data.empty()) return Status::success();
  if (is_valid_text(data, threads)) return Status::success();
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
  return Status::success();
}

}  // namespace gw::csv
