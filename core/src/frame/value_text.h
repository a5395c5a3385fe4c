// The one value-to-text layer under every writer and stage: number, date and time text forms.
// Writers pick the form they need; none formats values on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/json_text.h"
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

void append_int(std::string& out, int64_t v);
void append_uint(std::string& out, uint64_t v);

// a / b rounded toward negative infinity (b != 0): the day or second a negative time count falls in.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Civil date conversions (proleptic Gregorian).
struct CivilDate { int year; unsigned month; unsigned day; };
CivilDate civil_from_days(int32_t days);
int32_t days_from_civil(int year, unsigned month, unsigned day);
bool valid_civil(int year, unsigned month, unsigned day);

// "YYYY-MM-DD"; "YYYY-MM-DDTHH:MM:SS" (with ".ffffff" only when micros != 0 and `with_fraction`);
// "HH:MM:SS[.ffffff]".
void append_date_iso(std::string& out, int32_t days);
void append_datetime_iso(std::string& out, int64_t micros, char sep = 'T', bool with_fraction = true);
void append_time_iso(std::string& out, int64_t micros_of_day, bool with_fraction = true);
// ISO 8601 span: "-" for negative spans, "PT", whole seconds, a fraction without trailing zeros when
// there is one, "S" ("PT90.5S"); zero as "P0D".
void append_duration_iso(std::string& out, int64_t micros);

// Default text form of row i (null gives "" and returns false): strings as is, booleans "true"/"false",
// integers in decimal, floats by double_shortest without ".0", temporals in ISO form, List/Struct as
// compact JSON.
bool append_value_text(std::string& out, const Column& col, size_t i);
std::string value_text(const Column& col, size_t i);

// Compact JSON of row i: null, true/false, numbers (non-finite floats as null), strings and temporals
// (in their text form) quoted, List as an array and Struct as an object in field order.
void append_json_value(std::string& out, const Column& col, size_t i);

}  // namespace gw
