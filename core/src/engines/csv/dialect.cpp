// Separator detection and the separator option.
#include "engines/csv/dialect.h"

#include <cstdio>

namespace gw::csv {
namespace {

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\r') return false;
  }
  return true;
}

// Length of a Unicode white-space character at s[i] (UTF-8), or 0.
size_t white_space_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                        // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                        // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                        // U+3000
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = white_space_len(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = 0;
    for (size_t w = 1; w <= 3 && w <= e - b; ++w) {
      if (white_space_len(s, e - w) == w) { n = w; break; }
    }
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace

char detect_csv_separator(std::string_view data) {
  std::string_view sample = data.substr(0, 8192);
  std::string_view line = sample;
  size_t pos = 0;
  while (pos <= sample.size()) {
    size_t nl = sample.find('\n', pos);
    std::string_view candidate = sample.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!is_blank_line(candidate)) {
      line = candidate;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (line.empty()) return ',';
  size_t semi = 0, comma = 0, tab = 0, bar = 0;
  for (char c : line) {
    semi += c == ';';
    comma += c == ',';
    tab += c == '\t';
    bar += c == '|';
  }
  char sep = (semi >= comma && semi > 0) ? ';' : ',';
  if (tab > comma && tab > semi) sep = '\t';
  if (bar > comma && bar > semi && bar > tab) sep = '|';
  return sep;
}

std::optional<char> parse_delimiter_option(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  if (t == "tab" || t == "TAB" || t == "\\t") return '\t';
  unsigned char first = static_cast<unsigned char>(t[0]);
  if (first >= 0x80) return std::nullopt;  // a multi-byte character cannot separate UTF-8 fields
  if (first == '"' || first == '\n' || first == '\r') return std::nullopt;  // quote and line ends are taken
  return static_cast<char>(first);
}

bool is_unusable_delimiter_option(std::string_view text) {
  std::string_view t = trim_unicode(text);
  return !t.empty() && t != "\\t" && !parse_delimiter_option(text).has_value();
}

std::string separator_log_line(char separator) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "[CSV] auto-detected separator: %c (0x%02X)", separator,
                static_cast<unsigned>(static_cast<unsigned char>(separator)));
  return buf;
}

}  // namespace gw::csv
