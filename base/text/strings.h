// Byte-string helpers of the core and the gateway: trimming ASCII white space, ASCII case folding and
// comparison, replacing, splitting and joining, prefix tests. UTF-8 aware helpers are in utf8.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gw::str {

// Without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view s);
std::string trimmed(std::string_view s);  // a copy of trim(s)
bool is_blank(std::string_view s);  // empty after trim
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Equal when ASCII letters are folded to one case.
bool iequals(std::string_view a, std::string_view b);
// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// Appends s with backslash escapes for diagnostics: \\ \n \r \t \0, `quote` as \<quote>, and other
// control bytes (and DEL) as \u{hex}; every other byte is copied.
void append_debug_escaped(std::string& out, std::string_view s, char quote);
// Every occurrence of `from` (not empty) replaced by `to`, left to right.
void replace_all(std::string& s, std::string_view from, std::string_view to);
bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);
bool contains(std::string_view s, std::string_view p);
std::vector<std::string> split(std::string_view s, char sep);
// Splits at runs of ASCII white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The text in double quotes with backslash escapes for the quote, the backslash and control
// characters (\a \b \f \n \r \t \v, others and DEL as \xhh), and invalid UTF-8 bytes as \xhh; valid
// multi-byte characters are copied. The form refusal and log texts quote names and values in.
std::string quoted(std::string_view s);

}  // namespace gw::str

namespace gw::str {
// Lower-cases ASCII and Cyrillic letters of UTF-8 text; other characters are copied.
std::string lower_utf8(std::string_view s);
}  // namespace gw::str
