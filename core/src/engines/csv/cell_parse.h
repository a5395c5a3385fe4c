// Reading CSV cell texts as typed values, and the inference ladder of a column
// (null -> boolean | integer -> float -> text). A text with a leading zero ("007", "-01", "00.5")
// or more than 15 significant digits is never a number, so codes and tax ids keep every digit.
#pragma once

#include <cstdint>
#include <string_view>

namespace gw::csv {

enum class CellClass : uint8_t { Null, Bool, Int, Float, Text };

// Optional '-' and 1..15 digits, no leading zero (except "0" itself).
bool parse_cell_int(std::string_view s, int64_t* out);
// Optional sign, digits with an optional '.' fraction and an optional exponent; the leading-zero and
// significant-digit rules as above; "inf" and "nan" are text.
bool parse_cell_float(std::string_view s, double* out);
// "true" / "false" in any letter case.
bool parse_cell_bool(std::string_view s, bool* out);

CellClass classify_cell(std::string_view s);

// The narrowest column class holding both (Null is the neutral element).
CellClass widen(CellClass column, CellClass cell);

}  // namespace gw::csv
