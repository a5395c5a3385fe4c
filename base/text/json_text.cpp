// Compact JSON text: string escaping in the report's and the service's spellings, number forms and
// the value writer.
#include "base/text/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text/utf8.h"

namespace gw {

namespace {

// First offset at or after i of a byte that JSON strings must escape (a quote, a backslash or a
// control byte below 0x20), or s.size(). Plain text is passed over 16 bytes per step.
size_t next_json_special(std::string_view s, size_t i) {
  const size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // The bound keeps each 16-byte load inside the text. The remaining tail, shorter than 16 bytes,
  // goes to the byte loop below, as does the whole text where SSE2 is absent. The load is the
  // unaligned form because i can start at any offset.
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // x <= 0x1F as unsigned bytes: max(x, 0x1F) == 0x1F.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the earliest hit:
    // quotes at bytes 5 and 9 give 0x220, and ctz gives 5. The test for 0 must come first, as ctz
    // of 0 is undefined.
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

// The service's spelling of a string.
void append_service_json_string(std::string& out, std::string_view s, bool escape_html) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The test n == 3 has to come first, since it
    // proves that s[i + 1] and s[i + 2] exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Walks the value depth first with one nested call per level, so stack use grows with the nesting
// of v. Being a template, it serves both json and ordered_json, and the member order is simply
// that of the iteration.
template <class J>
void write_value(std::string& out, const J& v, const JsonStyle& style) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    // Discarded and binary values have no JSON text of their own; writing null keeps the array or
    // object around them well formed.
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      // The cast rounds integers that a double can't hold: with the default append_float,
      // 9007199254740993 (2^53 + 1) is written as 9007199254740992. The other branch keeps every
      // digit.
      if (style.numbers_as_float) {
        style.append_float(out, static_cast<double>(v.template get<int64_t>()));
      } else {
        out += std::to_string(v.template get<int64_t>());
      }
      return;
    case T::number_unsigned:
      if (style.numbers_as_float) {
        style.append_float(out, static_cast<double>(v.template get<uint64_t>()));
      } else {
        out += std::to_string(v.template get<uint64_t>());
      }
      return;
    case T::number_float:
      // Floats take this route whatever numbers_as_float says. The pointer is called without a
      // null check, so a style must keep it set.
      style.append_float(out, v.template get<double>());
      return;
    case T::string:
      append_json_string(out, v.template get_ref<const std::string&>(), style);
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e, style);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        // Keys go through the same string writer as values, so one style governs both.
        append_json_string(out, it.key(), style);
        out.push_back(':');
        write_value(out, it.value(), style);
      }
      out.push_back('}');
      return;
    }
  }
  out += "null";
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = next_json_special(s, 0); i < s.size(); i = next_json_special(s, i + 1)) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Copies the plain text since the last escape in one append. For a, newline, b: i is 1, so "a"
    // goes out, run becomes 2, \n is written, and the append after the loop adds "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void append_shortest_float(std::string& out, double d) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Zero is handled apart because it fails the 1e-6 test below and would be written as "0e+00".
  // signbit is needed since -0.0 compares equal to 0.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // These bounds also keep the fixed form short: at most 21 integer digits, or a few leading zeros
  // before the significant digits. That fits buf, so r.ec isn't tested.
  if (a >= 1e-6 && a < 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  std::string s(buf, r.ptr);
  // "1e-07" → "1e-7": a two-digit negative exponent loses its leading zero.
  size_t n = s.size();
  // Positive exponents need no such step, as they start at 21 here.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

std::string shortest_float(double v) {
  std::string out;
  append_shortest_float(out, v);
  return out;
}

void append_json_string(std::string& out, std::string_view s, const JsonStyle& style) {
  if (style.service) {
    append_service_json_string(out, s, style.escape_html);
    return;
  }
  out.push_back('"');
  // Both the lambda and for_each_lossy_run write to out, which keeps replacements and escaped runs
  // in text order.
  for_each_lossy_run(out, s, [&out](std::string_view run) { append_json_escaped(out, run); });
  out.push_back('"');
}

void append_json_value(std::string& out, const nlohmann::ordered_json& v, const JsonStyle& style) {
  write_value(out, v, style);
}

void append_json_value(std::string& out, const nlohmann::json& v, const JsonStyle& style) {
  write_value(out, v, style);
}

std::string compact_json(const nlohmann::ordered_json& v, const JsonStyle& style) {
  std::string out;
  write_value(out, v, style);
  return out;
}

std::string compact_json(const nlohmann::json& v, const JsonStyle& style) {
  std::string out;
  write_value(out, v, style);
  return out;
}

std::optional<JsonDepthExcess> json_depth_excess(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t line = 1, column = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return JsonDepthExcess{i, line, column};
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

std::string strip_json_space(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_str = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_str) {
      out += c;
      // An escape is copied as a pair, so an escaped quote can't be taken for the end of the
      // string. Blanks inside strings survive: { "a b" : 1 } becomes {"a b":1}.
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_str = true;
    out += c;
  }
  return out;
}

}  // namespace gw
