// VtLexer: splits the bytes of a 1C value-table text into tokens for the parser, one at a time. It
// passes over white space (TAB, LF, FF, CR, space), reads quoted strings (a doubled double quote stands
// for one), unquoted values (up to white space, ',', '{' or '}') and one-character markers ("S"), checks
// that every kept text is UTF-8 and bounds every value at 8 MiB. The input is the whole file in memory;
// the parser's byte shortcut reads it through a window of `window` bytes (256 KiB by default) that is
// moved on ("refilled") when the read position reaches its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace gw::vt {

inline constexpr size_t kLexerWindow = 262144;
inline constexpr size_t kMaxValueBytes = 8388608;

struct VtToken {
  enum class Kind : uint8_t { Open, Close, Comma, Str, Atom, Marker };
  Kind kind = Kind::Open;
  std::string text;  // Str and Atom; for Marker the one character

  static VtToken of(Kind k) { return VtToken{k, {}}; }
  bool has_text() const { return kind == Kind::Str || kind == Kind::Atom || kind == Kind::Marker; }
  // Str, Atom or Marker holding exactly `s` (a one-character text of any of the three).
  bool is_text(std::string_view s) const { return has_text() && text == s; }
  bool operator==(const VtToken&) const = default;
};

// `Open`, `Str("a\"b")`, `Atom("x")`, `Marker('S')`: the form the parser's messages show.
std::string debug_form(const VtToken& t);

class VtLexer {
 public:
  explicit VtLexer(std::string_view data, size_t window = kLexerWindow) : data_(data), window_(window ? window : 1) {}

  // The next token, nothing at the end of the input, or an error text.
  Result<std::optional<VtToken>> next_token();

  // Byte access for the parser's shortcut: the bytes of the window from the read position on.
  std::string_view buffered() const { return data_.substr(pos_, end_ - pos_); }
  // Moves the window on when the read position has reached its end; false at the end of the input.
  bool refill();
  // Moves the read position forward over `n` bytes of buffered().
  void consume(size_t n) { pos_ += n; }

 private:
  bool at_end() { return pos_ >= end_ && !refill(); }
  char peek_byte() const { return data_[pos_]; }
  Result<VtToken> quoted();
  Result<VtToken> unquoted();

  std::string_view data_;
  size_t window_;
  size_t pos_ = 0;  // read position in data_
  size_t end_ = 0;  // end of the current window
};

// TAB, LF, FF, CR and space.
inline bool is_vt_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }

}  // namespace gw::vt
