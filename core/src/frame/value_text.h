// The one value-to-text layer under every writer and stage: number, date and time text forms.
// Writers pick the form they need; none formats values on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/json_text.h"
#include "base/time/civil_date.h"
#include "frame/column.h"

namespace gw {

// Shortest decimal text that reads back as the same double ("0.1", "2000", "1e+16" never: see the
// variants). No exponent for 1e-5 <= |v| < 1e16; otherwise "1e16", "1.5e-7" (lower-case e, no '+').
// `keep_point_zero` writes whole values as "2000.0". NaN -> "NaN", infinities -> "inf"/"-inf" (callers
// that need other forms check std::isfinite first).
void append_double_shortest(std::string& out, double v, bool keep_point_zero);
std::string double_shortest(double v, bool keep_point_zero = false);

// Plain decimal text without exponent, shortest digits that read back ("1e20" -> "100000000000000000000").
void append_double_plain(std::string& out, double v);

// Shortest decimal text that reads back to the same 32-bit float ("0.1" for 0.1f, not the widened
// 0.10000000149011612), in the layout of append_double_shortest.
void append_float32_shortest(std::string& out, float v, bool keep_point_zero);

void append_int(std::string& out, int64_t v);
void append_uint(std::string& out, uint64_t v);

// "YYYY-MM-DD"; "YYYY-MM-DDTHH:MM:SS" (with ".ffffff" only when micros != 0 and `with_fraction`);
// "HH:MM:SS[.ffffff]".
void append_date_iso(std::string& out, int32_t days);
void append_datetime_iso(std::string& out, int64_t micros, char sep = 'T', bool with_fraction = true);
void append_time_iso(std::string& out, int64_t micros_of_day, bool with_fraction = true);
// ".fff" or ".ffffff" (3 digits when they suffice) of a fraction in microseconds; nothing for 0.
void append_fraction_if_any(std::string& out, int64_t frac_us);
// Date-time text of a count in `meta.unit` since 1970-01-01T00:00:00: "YYYY-MM-DD", `sep`, "HH:MM:SS",
// then the fraction as `fraction` says, then, for a zoned column when `with_offset`, its offset "+hh:mm"
// (RFC 3339). A zoned value is shown as the wall time of its zone (a zone that names no offset: UTC).
enum class FractionDigits : uint8_t {
  None,       // whole seconds
  Unit,       // always the unit's 3, 6 or 9 digits
  IfNonZero,  // none for a whole second, else the fewest of 3, 6, 9 that hold it exactly
  UnitIfNonZero,  // none for a whole second, else the unit's digits
};
void append_datetime_text(std::string& out, int64_t value, const DatetimeMeta& meta, char sep, FractionDigits fraction,
                          bool with_offset);
// "+hh:mm" or "-hh:mm" of a zone ("+00:00" for UTC and for a zone that names no offset).
void append_zone_offset(std::string& out, const DatetimeMeta& meta);
// `width` digits of v >= 0, zero-padded on the left ("000500" for 500 and 6).
void append_zero_padded(std::string& out, int64_t v, int width);
// "YYYY-MM-DDThh:mm:ss" of `seconds` since 1970-01-01T00:00:00 (floored to the second's day), the year
// clamped into 0..9999 so that it always has four digits.
void append_datetime_seconds_year_clamped(std::string& out, int64_t seconds);
// ISO 8601 span: "-" for negative spans, "PT", whole seconds, a fraction without trailing zeros when
// there is one, "S" ("PT90.5S"); zero as "P0D".
void append_duration_iso(std::string& out, int64_t micros);

// Default text form of row i (null gives "" and returns false): strings as is, booleans "true"/"false",
// integers in decimal, floats by double_shortest without ".0", temporals in ISO form (a date-time with
// its fraction when it has one and its zone's offset), List/Struct as
// compact JSON.
bool append_value_text(std::string& out, const Column& col, size_t i);
std::string value_text(const Column& col, size_t i);

// Compact JSON of row i: null, true/false, numbers (non-finite floats as null), strings and temporals
// (in their text form) quoted, List as an array and Struct as an object in field order.
void append_json_value(std::string& out, const Column& col, size_t i);

// True when every value of a String column is well-formed UTF-8, decided in bulk: one vectorised pass
// over the column's bytes and a look at where each value starts (none may start inside a character).
// Writers use it to choose, once per column, between their plain encoder and a lossy one. Other dtypes
// answer true (their texts are ASCII, nested values aside).
bool string_column_is_utf8(const Column& col);

}  // namespace gw
