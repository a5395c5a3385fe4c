// Implementations of the text helpers.
#include "base/text/strings.h"

#include "base/text/utf8.h"

namespace gw::str {

namespace {
// The set is spelled out so that the result depends neither on the locale nor on whether char is
// signed; bytes from 0x80 up never match.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Letters are offset by 10 from the start of their range: 'b' gives 'b' - 'a' + 10 = 11.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_debug_escaped(std::string& out, std::string_view s, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    // The unsigned copy is for the range tests below: with a signed char, bytes from 0x80 up would
    // be negative and pass as control bytes.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Only the given quote is escaped, so with '"' a single quote is copied as it is.
        if (ch == quote) {
          out += '\\';
          out += ch;
        } else if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
}

// The result is a view into the caller's buffer and lives no longer than that buffer; trimmed()
// makes an owned copy. Blank text is used up by the first loop and comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Only A to Z change. Bytes of multi-byte UTF-8 characters are left alone, so the length and
// validity of the text are kept; upper() works the same way.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Folding never changes a length, so texts of different sizes can't match, and b[i] below stays
  // in range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without advancing start, so the loop would not
  // end.
  if (from.empty()) return;
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  // The search goes on in the original text after each match, so inserted text is not searched
  // again: "aa" to "b" in "aaa" gives "ba". s stays unchanged until the final move, which lets
  // `from` and `to` be views into it.
  for (; pos != std::string::npos; pos = s.find(from, start)) {
    out.append(s, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// substr stops at the end of s, so a longer p simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test must come first: the subtraction would wrap for a longer p, and substr would
  // throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Gives one field more than there are separators, empty ones included: "a,,b" gives "a", "", "b",
// "a," gives "a", "", and empty text gives one empty field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    // After trailing white space i and j both stand at the end, and this test keeps an empty field
    // out.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Empty parts keep their separators, so joining the result of split with the same separator
// restores the text.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A valid multi-byte sequence is copied; anything else is shown byte by byte.
    const size_t n = utf8_sequence_length(s.substr(i));
    // Only one byte is consumed, so a cut-off E2 82 is shown as \xe2\x82.
    if (n == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace gw::str

namespace gw::str {

std::string lower_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      continue;
    }
    // Lead bytes D0 and D1 cover U+0400 to U+047F, which holds the letters folded here.
    if ((c == 0xD0 || c == 0xD1) && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      uint32_t cp = ((c & 0x1Fu) << 6) | (d & 0x3Fu);
      // Both bytes are written anew because folding can change the lead byte: U+0420 (D0 A0)
      // becomes U+0440 (D1 80). The second range needs another offset: U+0401 plus 0x50 is U+0451.
      if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;
      else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace gw::str
