// XML 1.0 character check over UTF-8. The common case (the whole input is good) is decided by
// simdjson's vectorised UTF-8 validator plus one vector pass for the bytes XML refuses among valid
// UTF-8 (control bytes, the lead byte of U+FFFE/U+FFFF). Only when that fails, or for a character cut
// off at the end, does the exact pass run: vector steps over allowed ASCII, scalar decoding of the rest.
#include "engines/xlsx/xml_chars.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gw::xlsx {
namespace {

bool allowed_control(unsigned c) { return c == 0x09 || c == 0x0A || c == 0x0D; }
bool continuation(unsigned c) { return (c & 0xC0) == 0x80; }

enum class Seq : uint8_t { Good, Bad, Cut };

// The character at s[i] (s[i] >= 0x80): its length in `len` when Good.
Seq multibyte_at(const uint8_t* s, size_t i, size_t n, size_t& len) {
  const unsigned c = s[i];
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
  } else {
    return Seq::Bad;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  const size_t avail = std::min(len, n - i);
  for (size_t k = 1; k < avail; ++k) {
    if (!continuation(s[i + k])) return Seq::Bad;
  }
  if (avail >= 2) {
    const unsigned c1 = s[i + 1];
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xF0 && c1 < 0x90)) return Seq::Bad;  // overlong
    if (c == 0xED && c1 >= 0xA0) return Seq::Bad;                               // surrogates
    if (c == 0xF4 && c1 >= 0x90) return Seq::Bad;                               // above U+10FFFF
  }
  if (avail < len) return Seq::Cut;
  if (c == 0xEF && s[i + 1] == 0xBF && s[i + 2] >= 0xBE) return Seq::Bad;  // U+FFFE, U+FFFF
  return Seq::Good;
}

// Index of the first byte in [i, n) that is not allowed ASCII, or a point near the end from which
// the scalar pass goes on.
size_t skip_ascii(const uint8_t* s, size_t i, size_t n) {
#if defined(__SSE2__)
  // As signed bytes, everything from 0x80 up is negative, so one "less than 0x20" flags both the
  // control bytes and the non-ASCII bytes.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8(0x09);
  const __m128i lf = _mm_set1_epi8(0x0A);
  const __m128i cr = _mm_set1_epi8(0x0D);
  while (i + 32 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i la = _mm_cmplt_epi8(a, space);
    const __m128i lb = _mm_cmplt_epi8(b, space);
    if (_mm_movemask_epi8(_mm_or_si128(la, lb)) == 0) {
      i += 32;
      continue;
    }
    // Line ends and tabs (pretty-printed parts) are allowed: only the other hits count.
    const __m128i wa = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, tab), _mm_cmpeq_epi8(a, lf)), _mm_cmpeq_epi8(a, cr));
    const __m128i wb = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, tab), _mm_cmpeq_epi8(b, lf)), _mm_cmpeq_epi8(b, cr));
    const uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(wa, la))) |
                          (static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(wb, lb))) << 16);
    if (hits == 0) {
      i += 32;
      continue;
    }
    return i + static_cast<size_t>(__builtin_ctz(hits));
  }
#else
  // Eight bytes at a time: a byte below 0x20 or from 0x80 up stops the step.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    if ((((x - kOnes * 0x20) & ~x) | x) & kHigh) break;
    i += 8;
  }
#endif
  return i;
}

// Whether the EF at s[k] starts U+FFFE or U+FFFF.
bool refused_ef_at(const uint8_t* s, size_t k, size_t n) { return k + 2 < n && s[k + 1] == 0xBF && s[k + 2] >= 0xBE; }

// True when valid UTF-8 `s` holds no character XML refuses: no control byte but tab, line feed and
// carriage return, and no U+FFFE or U+FFFF (EF BF BE, EF BF BF).
bool utf8_is_xml_text(const uint8_t* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i tab = _mm_set1_epi8(0x09);
  const __m128i lf = _mm_set1_epi8(0x0A);
  const __m128i cr = _mm_set1_epi8(0x0D);
  const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
  auto hits_of = [&](__m128i x) {
    // x <= 0x1F as unsigned bytes: max(x, 0x1F) == 0x1F.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max);
    const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, lf)), _mm_cmpeq_epi8(x, cr));
    return _mm_or_si128(_mm_andnot_si128(space, control), _mm_cmpeq_epi8(x, ef));
  };
  while (i + 32 <= n) {
    const __m128i a = hits_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    const __m128i b = hits_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16)));
    uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(a)) | (static_cast<uint32_t>(_mm_movemask_epi8(b)) << 16);
    while (hits != 0) {
      const size_t k = i + static_cast<size_t>(__builtin_ctz(hits));
      if (s[k] != 0xEF || refused_ef_at(s, k, n)) return false;
      hits &= hits - 1;
    }
    i += 32;
  }
#endif
  for (; i < n; ++i) {
    const unsigned c = s[i];
    if (c < 0x20 && !allowed_control(c)) return false;
    if (c == 0xEF && refused_ef_at(s, i, n)) return false;
  }
  return true;
}

// The exact pass: the first fault, or where a cut-off character starts.
XmlCharsCheck exact_check(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    i = skip_ascii(s, i, n);
    if (i >= n) break;
    // Scalar over the next 16 bytes at least (a run of multi-byte text stays here), then the vector
    // pass again.
    const size_t stop = std::min(n, i + 16);
    while (i < stop) {
      const unsigned c = s[i];
      if (c < 0x80) {
        if (c < 0x20 && !allowed_control(c)) return {i, true};
        ++i;
        continue;
      }
      size_t len = 0;
      switch (multibyte_at(s, i, n, len)) {
        case Seq::Good: i += len; break;
        case Seq::Bad: return {i, true};
        case Seq::Cut: return {i, false};
      }
    }
  }
  return {n, false};
}

}  // namespace

XmlCharsCheck check_xml_chars(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  // Leave out a character that may be cut off at the end: from the last lead byte among the last
  // three bytes. The rest is whole characters when it is valid.
  size_t whole = n;
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned c = s[n - back];
    if (c < 0x80) break;
    if (c >= 0xC0) {
      whole = n - back;
      break;
    }
  }
  if (whole > 0 && (!simdjson::validate_utf8(bytes.data(), whole) || !utf8_is_xml_text(s, whole))) {
    return exact_check(s, n);
  }
  if (whole == n) return {n, false};
  const XmlCharsCheck tail = exact_check(s + whole, n - whole);
  return {whole + tail.good, tail.fault};
}

std::string xml_chars_fault_text(std::string_view bytes) {
  if (bytes.empty()) return "unexpected end of text";
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const unsigned c = s[0];
  if (c < 0x80) return fmt::format("character U+{:04X} is not allowed in XML", c);
  size_t len = 0;
  const Seq seq = multibyte_at(s, 0, bytes.size(), len);
  if (seq == Seq::Cut) return "text is not UTF-8 (a character is cut off at the end)";
  if (c == 0xEF && bytes.size() >= 3 && s[1] == 0xBF && s[2] >= 0xBE) {
    return fmt::format("character U+{:04X} is not allowed in XML", 0xFFC0u | (s[2] & 0x3Fu));
  }
  return fmt::format("text is not UTF-8 (byte 0x{:02X})", c);
}

}  // namespace gw::xlsx
