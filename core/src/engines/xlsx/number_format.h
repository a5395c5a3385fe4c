// Deciding from a cell's number format whether its number is a date, a time or a duration.
#pragma once

#include <cstdint>
#include <string_view>

namespace gw::xlsx {

// Built-in format ids that show dates or times: 14-22 and 45-47, plus the East Asian built-ins
// 27-36 and 50-58, which are date formats wherever they are defined.
bool is_builtin_date_format(uint32_t id);

// True when a format code holds a date or time token (d, m, y, h, s, or an elapsed [h]/[m]/[s])
// outside quoted text, escapes, fill/padding characters and bracketed modifiers such as [Red] or
// [$-409].
bool is_date_format_code(std::string_view code);

}  // namespace gw::xlsx
