// Character classes, UTF-8 decoding and the reading of words and literals for the expression parser.
#include "plugins/expr_tokenizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace gw::plugins {
namespace {

// Turns expression text into code points, sorts those into spaces, word starts and word
// characters, and walks over them with a cursor. Decoding comes first, because Cursor indexes code
// points; words and texts are encoded back to UTF-8 on the way out. The one piece of changing
// state is the cursor position. The keyword and lookahead methods move it past white space for
// good, even when nothing matches, and leave just the word or character itself unread. Malformed
// literals come back as errors, with the cursor left where reading stopped.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

#include "plugins/char_tables.inc"

// The ranges must be sorted by lo and must not overlap, with both ends inclusive. The search finds
// the first range that starts after c, so the range before it is the sole candidate.
template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  const CodeRange* end = ranges + N;
  const CodeRange* it = std::upper_bound(ranges, end, c, [](char32_t v, const CodeRange& r) { return v < r.lo; });
  // Here c lies below the first range, and stepping back would leave the array.
  if (it == ranges) return false;
  --it;
  return c <= it->hi;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in_ranges(kAlphabeticRanges, c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_ranges(kNumericRanges, c);
}

// Characters a character literal shows escaped as \u{..}: controls, format characters, separators
// other than the plain space, combining marks, surrogates, private use and unassigned code points.
bool needs_unicode_escape(char32_t c) {
  // The plain space is itself in category ZS, so it has to be let through before the switch.
  if (c == U' ') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_expr_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_word_start(char32_t c) { return c == U'_' || is_alphabetic(c); }

bool is_word_char(char32_t c) { return c == U'_' || is_alphabetic(c) || is_numeric(c); }

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound: each turn of the loop uses at least one byte and adds one
  // character.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // A failed decode uses up one byte and tries again at the next, so the loop always advances
    // and two stray bytes give two U+FFFD.
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(cp));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string char_literal(char32_t c) {
  switch (c) {
    case U'\'': return "'\\''";
    case U'\\': return "'\\\\'";
    case U'\n': return "'\\n'";
    case U'\r': return "'\\r'";
    case U'\t': return "'\\t'";
    case U'\0': return "'\\0'";
    default: break;
  }
  if (needs_unicode_escape(c)) return fmt::format("'\\u{{{:x}}}'", static_cast<uint32_t>(c));
  return "'" + encode_utf8(std::u32string_view(&c, 1)) + "'";
}

void Cursor::skip_space() {
  while (pos_ < text_.size() && is_expr_space(text_[pos_])) ++pos_;
}

size_t Cursor::word_length() const {
  if (at_end() || !is_word_start(text_[pos_])) return 0;
  // The first character has passed the stricter start test; digits count from the second on, so
  // "a1" has length 2 and "1a" has length 0.
  size_t n = 1;
  while (pos_ + n < text_.size() && is_word_char(text_[pos_ + n])) ++n;
  return n;
}

std::string Cursor::read_word() {
  const size_t n = word_length();
  std::string w = encode_utf8(std::u32string_view(text_).substr(pos_, n));
  pos_ += n;
  return w;
}

bool Cursor::take_keyword(std::string_view keyword) {
  skip_space();
  const size_t n = word_length();
  // Comparing with the length of the whole word keeps "and" from matching the start of "android".
  // The word is counted in code points and the keyword in bytes, so keywords must be ASCII.
  if (n != keyword.size()) return false;
  for (size_t k = 0; k < n; ++k) {
    if (text_[pos_ + k] != static_cast<char32_t>(static_cast<unsigned char>(keyword[k]))) return false;
  }
  pos_ += n;
  return true;
}

std::string Cursor::next_word_or_end() {
  skip_space();
  const size_t n = word_length();
  // This is also the answer when a digit or a symbol comes next, not just at the end of the text.
  if (n == 0) return "<end>";
  return encode_utf8(std::u32string_view(text_).substr(pos_, n));
}

std::string Cursor::next_char_or_end() {
  skip_space();
  if (at_end()) return "<end>";
  return encode_utf8(std::u32string_view(text_).substr(pos_, 1));
}

Result<Value> Cursor::read_number() {
  std::string run;
  int points = 0;
  // Signs and exponents are not part of the run: "1e5" stops after the 1.
  while (pos_ < text_.size() && ((text_[pos_] >= U'0' && text_[pos_] <= U'9') || text_[pos_] == U'.')) {
    if (text_[pos_] == U'.') ++points;
    run.push_back(static_cast<char>(text_[pos_]));
    ++pos_;
  }
  if (points == 0) {
    int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
    // On overflow control falls through to the floating-point path, so 9223372036854775808 becomes
    // a double instead of an error.
    if (ec == std::errc() && ptr == run.data() + run.size()) return Value(v);
  }
  // The loop has already taken in the whole run, so "1.2.3" is reported in one piece.
  if (points > 1) return Error(fmt::format("invalid number '{}': invalid float literal", run));
  // A whole number beyond the signed 64-bit range, or one with a point ("1." is 1.0).
  std::string text = run;
  if (!text.empty() && text.back() == '.') text.push_back('0');
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    d = std::numeric_limits<double>::infinity();  // only a run of hundreds of digits gets here
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Error(fmt::format("invalid number '{}': invalid float literal", run));
  }
  return Value(d);
}

Result<std::string> Cursor::read_text() {
  ++pos_;  // the opening quote
  std::u32string out;
  while (true) {
    if (at_end()) return Error("unterminated string literal");
    // Reading moves the position on, so after the closing quote the cursor stands just behind it.
    const char32_t c = text_[pos_++];
    if (c == U'"') break;
    if (c != U'\\') {
      out.push_back(c);
      continue;
    }
    if (at_end()) return Error("unterminated escape sequence");
    const char32_t e = text_[pos_++];
    switch (e) {
      case U'"': out.push_back(U'"'); break;
      case U'\\': out.push_back(U'\\'); break;
      case U'n': out.push_back(U'\n'); break;
      case U't': out.push_back(U'\t'); break;
      default: return Error("unknown escape '\\" + encode_utf8(std::u32string_view(&e, 1)) + "'");
    }
  }
  return encode_utf8(out);
}

std::string Cursor::rest() const {
  // substr throws when its start is past the end, which set_pos and advance can bring about.
  if (at_end()) return "";
  return encode_utf8(std::u32string_view(text_).substr(pos_));
}

}  // namespace gw::plugins
