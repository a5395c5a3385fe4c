// VtLexer: white space, braces, commas, quoted strings, markers and unquoted values.
#include "engines/vt/lexer.h"

#include <algorithm>
#include <cstring>

#include <simdjson.h>

#include "base/text/strings.h"

namespace gw::vt {
namespace {

constexpr std::string_view kCutInQuotes = "VT: файл обрывается внутри строки в кавычках";
constexpr std::string_view kLongString = "VT: строка подозрительно длинная — файл повреждён";
constexpr std::string_view kLongValue = "VT: значение подозрительно длинное — файл повреждён";
constexpr std::string_view kNotUtf8 = "VT: файл не в кодировке UTF-8";

// A double quote does not end an unquoted value, so `ab"c,` gives the atom `ab"c`.
bool ends_unquoted(char c) { return is_vt_space(c) || c == ',' || c == '{' || c == '}'; }

}  // namespace

std::string debug_form(const VtToken& t) {
  using K = VtToken::Kind;
  std::string out;
  switch (t.kind) {
    case K::Open: return "Open";
    case K::Close: return "Close";
    case K::Comma: return "Comma";
    case K::Str:
      out = "Str(\"";
      str::append_debug_escaped(out, t.text, '"');
      return out + "\")";
    case K::Atom:
      out = "Atom(\"";
      str::append_debug_escaped(out, t.text, '"');
      return out + "\")";
    case K::Marker:
      out = "Marker('";
      str::append_debug_escaped(out, t.text, '\'');
      return out + "')";
  }
  return out;
}

// The new window starts at the read position and stops at the end of the data: with a window of 4
// over 10 bytes, read one by one, it ends at 4, 8 and 10. While bytes are left in the current
// window, nothing moves and the answer is true.
bool VtLexer::refill() {
  if (pos_ < end_) return true;
  if (pos_ >= data_.size()) return false;
  end_ = std::min(data_.size(), pos_ + window_);
  return true;
}

Result<std::optional<VtToken>> VtLexer::next_token() {
  while (true) {
    if (at_end()) return std::optional<VtToken>();
    if (!is_vt_space(peek_byte())) break;
    ++pos_;
  }
  const char c = peek_byte();
  using K = VtToken::Kind;
  if (c == '{' || c == '}' || c == ',') {
    ++pos_;
    return std::optional<VtToken>(VtToken::of(c == '{' ? K::Open : c == '}' ? K::Close : K::Comma));
  }
  Result<VtToken> t = c == '"' ? quoted() : unquoted();
  if (!t.ok()) return t.error();
  // quoted() and unquoted() read straight from data_ and may stop past the window. Without this
  // step end_ - pos_ would wrap around, and buffered() would reach beyond the window.
  end_ = std::max(end_, pos_);
  return std::optional<VtToken>(std::move(t).value());
}

// A one-character text that the window cuts, such as `"S"` with only two bytes left, comes out as
// Str instead of Marker, so callers have to accept both kinds for it.
Result<VtToken> VtLexer::quoted() {
  // Marker: `"X"` whole in the window, X ASCII and no quote, and no quote right after.
  if (end_ - pos_ >= 3 && data_[pos_ + 2] == '"') {
    const auto x = static_cast<unsigned char>(data_[pos_ + 1]);
    // This byte may lie outside the window, so it is looked up in data_. `"S""x"` is one string
    // holding `S"x`, not a marker followed by a string.
    const bool quote_after = pos_ + 3 < data_.size() && data_[pos_ + 3] == '"';
    if (x < 0x80 && x != '"' && !quote_after) {
      pos_ += 3;
      return VtToken{VtToken::Kind::Marker, std::string(1, static_cast<char>(x))};
    }
  }
  ++pos_;  // the opening quote
  std::string text;
  while (true) {
    const char* base = data_.data();
    const void* q = pos_ < data_.size() ? std::memchr(base + pos_, '"', data_.size() - pos_) : nullptr;
    const size_t stop = q ? static_cast<size_t>(static_cast<const char*>(q) - base) : data_.size();
    const size_t run = stop - pos_;
    // The length is tested before the append, so an over-long run is refused without being copied.
    // A text of exactly kMaxValueBytes passes.
    if (text.size() + run > kMaxValueBytes) return make_error(std::string(kLongString));
    text.append(base + pos_, run);
    pos_ = stop;
    if (q == nullptr) return make_error(std::string(kCutInQuotes));
    ++pos_;  // the quote
    // In `"a""b"` the quote after `a` is followed by another one, so a single quote is kept and
    // the search goes on; the quote after `b` ends the string.
    if (pos_ < data_.size() && data_[pos_] == '"') {
      if (text.size() + 1 > kMaxValueBytes) return make_error(std::string(kLongString));
      text += '"';
      ++pos_;
      continue;
    }
    break;
  }
  if (!simdjson::validate_utf8(text.data(), text.size())) return make_error(std::string(kNotUtf8));
  return VtToken{VtToken::Kind::Str, std::move(text)};
}

Result<VtToken> VtLexer::unquoted() {
  const size_t start = pos_;
  while (pos_ < data_.size() && !ends_unquoted(data_[pos_])) {
    ++pos_;
    if (pos_ - start > kMaxValueBytes) return make_error(std::string(kLongValue));
  }
  std::string_view v = data_.substr(start, pos_ - start);
  if (!simdjson::validate_utf8(v.data(), v.size())) return make_error(std::string(kNotUtf8));
  return VtToken{VtToken::Kind::Atom, std::string(v)};
}

}  // namespace gw::vt
