// Separator detection and the separator option.
#include "engines/csv/dialect.h"

#include <cstdio>

#include "base/text/utf8.h"

namespace gw::csv {
namespace {

// Picks the field separator in two independent ways. Detection takes the first line of an
// 8192-byte sample that is not just spaces and CRs, then compares raw character counts on it.
// Option parsing trims the text and yields a byte, or nothing when the text is empty or unusable;
// the unusable check tells those two apart.
bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\r') return false;
  }
  return true;
}

}  // namespace

char detect_csv_separator(std::string_view data) {
  std::string_view sample = data.substr(0, 8192);
  // If no line qualifies, the whole blank sample stays selected; its counts are all zero, so the
  // comma wins.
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
  // A tie goes to the semicolon: "a;b,c" counts one of both and gives ';'. Tab and bar must
  // strictly beat the others.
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
  // Going through unsigned char keeps a negative char from printing as eight hex digits.
  std::snprintf(buf, sizeof buf, "[CSV] auto-detected separator: %c (0x%02X)", separator,
                static_cast<unsigned>(static_cast<unsigned char>(separator)));
  return buf;
}

}  // namespace gw::csv
