// Escaping of XML character data and the XML 1.0 name check.
#include "formats/writers/xml_text.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats/writers/xml_name_chars.h"

namespace gw::xml {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One decoded UTF-8 sequence: its code point and length, or length 0 when the bytes at `p` are not a
// valid (shortest-form, non-surrogate) sequence.
struct Decoded {
  char32_t cp = 0;
  size_t len = 0;
};

Decoded decode_utf8(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {};
    const char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {};
    const char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                              (p[3] & 0x3F));
    if (cp < 0x10000 || cp > 0x10FFFF) return {};
    return {cp, 4};
  }
  return {};
}

// Bytes that are copied as they are: printable ASCII other than the five markup characters, tab, LF.
// A CR is written as a reference: every parser turns a raw one into LF.
constexpr bool plain_ascii(unsigned char c) {
  if (c >= 0x80) return false;
  if (c < 0x20) return c == '\t' || c == '\n';
  return c != '&' && c != '<' && c != '>' && c != '\'' && c != '"';
}

// First offset at or after i whose byte is not plain_ascii, or s.size().
size_t next_special(const unsigned char* p, size_t n, size_t i) {
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i apos = _mm_set1_epi8('\'');
  const __m128i quot = _mm_set1_epi8('"');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes >= 0x80 are negative, so x < 0x20 catches them together with controls;
    // tab and LF are then sorted out by the scalar step below.
    __m128i hit = _mm_cmplt_epi8(x, space);
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, lt)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_or_si128(_mm_cmpeq_epi8(x, apos), _mm_cmpeq_epi8(x, quot))));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (m == 0) {
      i += 16;
      continue;
    }
    const size_t k = i + static_cast<size_t>(__builtin_ctz(m));
    if (!plain_ascii(p[k])) return k;
    i = k + 1;
  }
#endif
  for (; i < n; ++i) {
    if (!plain_ascii(p[i])) return i;
  }
  return n;
}


bool name_start_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  return in_ranges(kNameStartRanges, c);
}

bool name_char(char32_t c) {
  if (c < 0x80) return name_start_char(c) || c == '-' || c == '.' || (c >= '0' && c <= '9');
  return in_ranges(kNameRanges, c);
}

void cell_string(std::string& out, const ColumnTextForm& form, size_t i, std::string&) {
  const Column& c = form.column();
  if (!c.is_null(i)) append_escaped(out, c.string_at(i));
}

void cell_escaped(std::string& out, const ColumnTextForm& form, size_t i, std::string& scratch) {
  scratch.clear();
  if (form.append(scratch, i)) append_escaped(out, scratch);
}

void cell_plain(std::string& out, const ColumnTextForm& form, size_t i, std::string&) { form.append(out, i); }

}  // namespace

CellFn cell_encoder(const ColumnTextForm& form) {
  if (form.column().dtype() == DType::String) return cell_string;
  return form.may_need_escaping() ? cell_escaped : cell_plain;
}

void append_escaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t run = 0;  // start of the pending run copied as is
  size_t i = next_special(p, n, 0);
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const Decoded d = decode_utf8(p + i, n - i);
      if (d.len != 0 && d.cp != 0xFFFE && d.cp != 0xFFFF) {
        i = next_special(p, n, i + d.len);  // a valid character stays in the run
        continue;
      }
      out.append(text.data() + run, i - run);
      out += kReplacement;
      i += d.len != 0 ? d.len : 1;
      run = i;
      i = next_special(p, n, i);
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      default: out += kReplacement;  // a control character XML 1.0 does not allow
    }
    run = ++i;
    i = next_special(p, n, i);
  }
  out.append(text.data() + run, n - run);
}

bool is_valid_name(std::string_view name, bool allow_colon) {
  if (name.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    const Decoded d = decode_utf8(p + i, name.size() - i);
    if (d.len == 0) return false;
    if (d.cp == ':' && !allow_colon) return false;
    if (first ? !name_start_char(d.cp) : !name_char(d.cp)) return false;
    first = false;
    i += d.len;
  }
  return true;
}

std::string xml_element_name(std::string_view name) {
  if (is_valid_name(name, false)) return std::string(name);
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  size_t i = 0;
  while (i < name.size()) {
    const Decoded d = decode_utf8(p + i, name.size() - i);
    const bool ok = d.len != 0 && d.cp != ':' && name_char(d.cp);
    if (ok && out.empty() && !name_start_char(d.cp)) out += '_';  // a digit, '-' or '.' first
    if (ok) {
      out.append(name.data() + i, d.len);
    } else {
      out += '_';
    }
    i += d.len != 0 ? d.len : 1;
  }
  if (out.empty()) out.push_back('_');
  return out;
}

Status append_rows(ChunkWriter& out, size_t rows, const std::vector<ColumnTextForm>& forms,
                   const std::vector<CellFn>& encoders, std::string_view row_open, std::string_view row_close,
                   const std::vector<std::string>& opens, const std::vector<std::string>& closes) {
  std::string& buf = out.buffer();
  std::string scratch;
  for (size_t k = 0; k < rows; ++k) {
    buf += row_open;
    for (size_t j = 0; j < forms.size(); ++j) {
      buf += opens[j];
      encoders[j](buf, forms[j], k, scratch);
      buf += closes[j];
    }
    buf += row_close;
    GW_RETURN_IF_ERROR(out.maybe_flush());
  }
  return Status::success();
}

}  // namespace gw::xml
