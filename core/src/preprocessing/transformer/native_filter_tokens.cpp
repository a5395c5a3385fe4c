// The native filter's tokenizer, reading tokens the way SQLite's does (identifier characters, quoted
// identifiers with doubled quotes, number forms) and refusing any token its grammar does not use.
#include "preprocessing/transformer/native_filter_tokens.h"

#include <sqlite3.h>

#include "base/text/strings.h"

namespace gw::frame_sql {
namespace {

// Vertical tab is not in this set, so outside quotes it falls through to the last branch and
// refuses the whole condition.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Characters of a bare identifier as SQLite's tokenizer takes them (any byte of a multi-byte character).
bool is_id_char(char c) {
  // Plain char may be signed, which would turn the bytes of a multi-byte character negative and
  // fail the 0x80 test.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

}  // namespace

// One pass from left to right: each branch leaves i just past its token, and a single refusal
// drops the tokens already read.
std::optional<std::vector<Token>> tokenize_native_filter(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    Token t;
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      std::string text;
      for (;; ++j) {
        if (j >= n) return std::nullopt;
        if (s[j] == close) {
          // A doubled quote stands for one: 'it''s' gives it's. Brackets have no such escape, so
          // the first ] closes the name.
          if (c != '[' && j + 1 < n && s[j + 1] == close) {
            text += close;
            ++j;
            continue;
          }
          break;
        }
        text += s[j];
      }
      // Only single quotes make a text. A double-quoted name that matches no column therefore
      // fails in the parser and is never taken for a string.
      t.kind = c == '\'' ? Tok::String : Tok::Ident;
      t.text = std::move(text);
      i = j + 1;
    } else if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(s[i + 1]))) {
      size_t j = i;
      // Without a hex digit after the x, 0x is read as the number 0, and the x then refuses it
      // below.
      if (c == '0' && j + 2 < n && (s[j + 1] == 'x' || s[j + 1] == 'X') && is_hex(s[j + 2])) {
        j += 2;
        while (j < n && is_hex(s[j])) ++j;
      } else {
        while (j < n && is_digit(s[j])) ++j;
        if (j < n && s[j] == '.') {
          ++j;
          while (j < n && is_digit(s[j])) ++j;
        }
        if (j < n && (s[j] == 'e' || s[j] == 'E')) {
          // k is where the exponent's digits must start, past an optional sign. In 1e+ there are
          // none, so j stays on the e and the number is refused.
          const size_t k = j + 1 < n && (s[j + 1] == '+' || s[j + 1] == '-') ? j + 2 : j + 1;
          if (k < n && is_digit(s[k])) {
            j = k;
            while (j < n && is_digit(s[j])) ++j;
          }
        }
      }
      if (j < n && is_id_char(s[j])) return std::nullopt;  // SQLite reads no such token
      t.kind = Tok::Number;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (is_id_char(c) && !is_digit(c) && c != '$') {
      size_t j = i;
      while (j < n && is_id_char(s[j])) ++j;
      const std::string_view word = s.substr(i, j - i);
      // The length is passed because the view is not null-terminated. Any SQLite keyword becomes a
      // Word, so a column with such a name is only found when quoted.
      if (sqlite3_keyword_check(word.data(), static_cast<int>(word.size())) != 0) {
        t.kind = Tok::Word;
        // The parser compares with lower-case words, so AND and and must arrive alike.
        t.text = str::lower(word);
      } else {
        t.kind = Tok::Ident;
        t.text = std::string(word);
      }
      i = j;
    } else if (c == '(' || c == ')' || c == ',') {
      t.kind = c == '(' ? Tok::LParen : c == ')' ? Tok::RParen : Tok::Comma;
      ++i;
    } else if (c == '=' || c == '<' || c == '>' || c == '!' || c == '-' || c == '+') {
      const char d = i + 1 < n ? s[i + 1] : '\0';
      size_t len = 1;
      // The longest operator wins, but a<-1 still splits into < and -, leaving the sign for the
      // parser to join to its number.
      if ((c == '=' && d == '=') || (c == '<' && (d == '=' || d == '>')) || (c == '>' && d == '=') ||
          (c == '!' && d == '=')) {
        len = 2;
      }
      if (c == '!' && len == 1) return std::nullopt;
      if ((c == '<' && d == '<') || (c == '>' && d == '>')) return std::nullopt;  // shifts
      t.kind = Tok::Op;
      t.text = std::string(s.substr(i, len));
      i += len;
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(t));
  }
  // The parser's peek clamps to the last token, so this End must be there even for empty input.
  out.push_back(Token{});
  return out;
}

}  // namespace gw::frame_sql
