// Small text helpers of the conversion API: query (form) escaping and unescaping, the
// double-quoted form of a text used in refusal messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw::api {

// "%XX" becomes a byte and "+" a blank; nullopt (with `invalid URL escape "%zz"` in *why) when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view s, std::string* why = nullptr);
// Blank → "+", bytes outside letters, digits and "-_.~" → "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);
// The text in double quotes with backslash escapes for quotes, backslashes, control characters
// and invalid UTF-8 bytes.
std::string goQuote(std::string_view s);

}  // namespace gw::api
