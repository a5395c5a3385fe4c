// The gateway's JSON writer.
#include "api/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace gw::api {

namespace {

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8Len(std::string_view s, size_t i) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and fail
  // the range tests.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length: 0xD0 >> 5 is 6, so two bytes. A lone continuation byte such as
  // 0x80 matches no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is refused here, before the loop would read past it.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;  // overlong
  if (n == 3) {
    unsigned cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Refuses overlong forms and UTF-16 surrogates: E0 80 80 decodes to 0, which is below 0x800.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  }
  if (n == 4) {
    unsigned cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // The upper bound is the last Unicode code point; F4 90 80 80 decodes to 0x110000 and is
    // refused.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  }
  return n;
}

// Recurses once per nesting level. Members come out in the iteration order of J: sorted by key for
// json, insertion order for ordered_json.
template <class J>
void write(std::string& out, const J& v, const JsonTextOptions& o) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // Going through double rounds integers beyond 2^53: 9007199254740993 is written as
      // 9007199254740992.
      if (o.numbers_as_float) {
        out += floatText(static_cast<double>(v.template get<int64_t>()));
      } else {
        out += std::to_string(v.template get<int64_t>());
      }
      return;
    case nlohmann::json::value_t::number_unsigned:
      if (o.numbers_as_float) {
        out += floatText(static_cast<double>(v.template get<uint64_t>()));
      } else {
        out += std::to_string(v.template get<uint64_t>());
      }
      return;
    case nlohmann::json::value_t::number_float:
      out += floatText(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendJsonString(out, v.template get_ref<const std::string&>(), o.escape_html);
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write(out, e, o);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, it.key(), o.escape_html);
        out += ':';
        write(out, it.value(), o);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::binary:
      // JSON has no binary type, so such a value is written as null to keep the output valid.
      out += "null";
      return;
  }
}

}  // namespace

std::string floatText(double d) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(d)) return "null";
  // Zero is handled first because it lies below 1e-6 and would otherwise be written in scientific
  // form.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // to_chars without a precision gives the shortest text that reads back as the same double.
  // Inside this range it is plain, as in 0.000001; outside it has an exponent, as in 1e+21.
  if (a >= 1e-6 && a < 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  std::string s(buf, r.ptr);
  // "1e-07" → "1e-7": a two-digit negative exponent loses its leading zero.
  size_t n = s.size();
  // Three-digit exponents such as "1e-100" do not match, since the fourth character from the end
  // is then '-'.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

void appendJsonString(std::string& out, std::string_view s, bool escape_html) {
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
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // Only one byte is skipped, so a valid character right after a broken one is still picked
      // up.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON strings but were line terminators in older JavaScript,
    // so they are escaped whatever escape_html says.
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

std::string jsonText(const nlohmann::json& v, const JsonTextOptions& o) {
  std::string out;
  write(out, v, o);
  return out;
}

std::string jsonText(const nlohmann::ordered_json& v, const JsonTextOptions& o) {
  std::string out;
  write(out, v, o);
  return out;
}

// Drops whitespace outside strings without parsing, so number spelling, key order and duplicate
// keys survive. The input is not validated.
std::string compactJson(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_str = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_str) {
      out += c;
      // An escape is copied as a pair; otherwise the quote in \" would end the string early and
      // spaces after it would be lost.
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

// Counts open brackets outside strings in one pass without recursion. It checks depth only;
// malformed JSON is left to the parser.
std::optional<std::string> jsonNestingError(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
      // A depth of exactly kMaxJsonNesting is allowed; the offset reported is that of the first
      // bracket beyond it.
      if (++depth > kMaxJsonNesting) {
        return "json: nesting depth exceeds " + std::to_string(kMaxJsonNesting) + " at offset " + std::to_string(i);
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

template <class J>
Result<J> parseBounded(std::string_view text) {
  // The depth check comes first so that over-nested text does not reach the parser. It also bounds
  // the recursion in write for values parsed this way.
  if (auto deep = jsonNestingError(text)) return make_error(*deep);
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    // Parser exceptions become an error Result here, so callers test ok() instead of catching.
    return make_error(e.what());
  }
}

}  // namespace

Result<nlohmann::json> parseClientJson(std::string_view text) { return parseBounded<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parseClientOrderedJson(std::string_view text) {
  return parseBounded<nlohmann::ordered_json>(text);
}

// An empty string is valid, since the loop has nothing to reject.
bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8. One is written per bad byte, so a truncated E2 80
      // yields two, and the result can be longer than the input.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace gw::api
