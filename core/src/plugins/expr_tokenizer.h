// The character level of the expression language: the text as an array of Unicode scalar values, the
// classes of characters (white space, word start, word character), and a cursor that reads words,
// number and text literals and looks ahead for keywords without consuming them. Positions are indices
// into the character array, never byte offsets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "frame/value.h"
#include "base/result.h"

namespace gw::plugins {

bool is_expr_space(char32_t c);
// A word starts with an alphabetic character or '_' and goes on with alphabetic, numeric or '_'.
bool is_word_start(char32_t c);
bool is_word_char(char32_t c);

// UTF-8 to scalar values (an invalid sequence becomes U+FFFD) and back.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view chars);
// A character as a character literal shows it: '\'' for a quote, '\\', '\n', '\r', '\t', '\0', other
// non-printable characters as '\u{hex}', anything else as itself (the quotes included).
std::string char_literal(char32_t c);

class Cursor {
 public:
  explicit Cursor(std::u32string text) : text_(std::move(text)) {}

  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }
  bool at_end() const { return pos_ >= text_.size(); }
  size_t remaining() const { return at_end() ? 0 : text_.size() - pos_; }
  char32_t peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : U'\0'; }
  void advance(size_t n = 1) { pos_ += n; }
  void skip_space();

  // Length of the word starting at the current position (0 when none starts there).
  size_t word_length() const;
  // Reads the word at the current position (the caller checked that one starts here).
  std::string read_word();
  // Skips white space, then consumes the next word only when it is exactly `keyword`.
  bool take_keyword(std::string_view keyword);
  // The next word after white space (not consumed), or "<end>" when none starts there.
  std::string next_word_or_end();
  // The next character after white space as text (not consumed), or "<end>".
  std::string next_char_or_end();

  // Literals; the cursor stands on the first digit / the opening quote.
  Result<Value> read_number();
  Result<std::string> read_text();

  // The rest of the text from the current position, verbatim.
  std::string rest() const;

 private:
  std::u32string text_;
  size_t pos_ = 0;
};

}  // namespace gw::plugins
