// Tokens of a normalized filter condition for the native filter's parser: keywords, identifiers (bare
// or quoted), text and number literals, operators and punctuation. Anything else has no token, and the
// condition is then left to SQLite. Internal to the native filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw::frame_sql {

enum class Tok : uint8_t { End, Word, Ident, String, Number, Op, LParen, RParen, Comma };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // Word: lower-case keyword; Ident: the name; String: decoded; Number, Op: as written
};

// The tokens, ending with Tok::End; none when the text holds something the grammar has no token for.
std::optional<std::vector<Token>> tokenize_native_filter(std::string_view normalized);

}  // namespace gw::frame_sql
