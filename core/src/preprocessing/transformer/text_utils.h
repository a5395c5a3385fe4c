// UTF-8 text helpers shared by the transformer stages: Unicode white space (the \s of the job dialect
// plus U+00A0), trimming, lower-casing, character counting and cutting by characters. Ill-formed
// bytes count as one character each and are never split or dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gw::tf {

// Decodes the code point at s[i]; returns its byte length (1 for an ill-formed byte, cp = 0xFFFD).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);
// Byte length of the white-space character at s[i], or 0 when there is none there.
size_t space_length_at(std::string_view s, size_t i);

std::string_view trim_unicode(std::string_view s);
bool is_blank(std::string_view s);  // empty after trim_unicode

// Full Unicode simple lower-casing, code point by code point.
std::string lower_unicode(std::string_view s);

size_t count_chars(std::string_view s);
// The first n characters of s (a prefix of s).
std::string_view first_chars(std::string_view s, size_t n);

bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace gw::tf
