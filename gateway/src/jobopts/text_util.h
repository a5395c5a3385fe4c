// Small text helpers of the conversion API: query (form) escaping and unescaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw::jobopts {

// "%XX" becomes a byte and "+" a blank; nullopt (with `invalid URL escape "%zz"` in *why) when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> query_unescape(std::string_view s, std::string* why = nullptr);
// Blank → "+", bytes outside letters, digits and "-_.~" → "%XX" (upper-case hex).
std::string query_escape(std::string_view s);

}  // namespace gw::jobopts
