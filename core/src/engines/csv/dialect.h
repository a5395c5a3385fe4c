// CSV dialect: the separator of a file, either configured (the `csv_delimiter` option) or detected from
// the first non-blank line of the file's first 8 KiB.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw::csv {

// ';' ',' tab or '|' by counts on the sample line (quotes ignored); ',' for an empty sample.
char detect_csv_separator(std::string_view data);

// The configured option text: trimmed (Unicode white space); empty means "detect"; "tab", "TAB" and the
// two characters "\t" mean the tab character; anything else its first character. A first character
// outside ASCII, a quote or a line end cannot separate fields: it gives nothing, and
// is_unusable_delimiter_option says so.
std::optional<char> parse_delimiter_option(std::string_view text);
bool is_unusable_delimiter_option(std::string_view text);

// "[CSV] auto-detected separator: ; (0x3B)".
std::string separator_log_line(char separator);

}  // namespace gw::csv
