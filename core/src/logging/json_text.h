// Compact JSON text as the run report and the C interface write it: report number forms, string
// escaping that leaves non-ASCII unchanged (invalid UTF-8 becomes U+FFFD so the text always parses
// back), and a writer for nlohmann values that keeps member order. Also the lossy UTF-8 decoding used
// on texts that arrive from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gw {

// Length of the well-formed UTF-8 sequence at the start of `s` (1..4), or 0 when it is ill-formed;
// then `*bad_len` (when given) receives the length of its maximal ill-formed prefix (at least 1).
size_t utf8_sequence_length(std::string_view s, size_t* bad_len = nullptr);
bool is_valid_utf8(std::string_view s);
// Every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed prefix).
std::string utf8_lossy(std::string_view s);

// Appends s as a quoted JSON string: '"' and '\\' escaped, \b \f \n \r \t by name, other controls below
// U+0020 as \u00xx (lower-case hex), everything else unchanged; ill-formed UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// Appends a value as compact JSON: members in stored order, floats in the report number form
// (append_report_number), strings as append_json_string.
void append_json_value(std::string& out, const nlohmann::ordered_json& v);
std::string compact_json(const nlohmann::ordered_json& v);

// Lower-cases text the way the level and statistic names are compared: full Unicode lower-casing
// (U+0130 becomes "i" plus U+0307); ill-formed bytes are kept as they are.
std::string unicode_lower(std::string_view s);

}  // namespace gw
