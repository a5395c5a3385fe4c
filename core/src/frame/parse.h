// Reading values from text: the parsers behind casts from String and ValueColumnBuilder::finish_as.
// Every parser takes the whole text (after trimming ASCII blanks) or fails; none allocates.
#pragma once

#include <cstdint>
#include <string_view>

namespace gw {

// Optional sign and decimal digits; fails on overflow.
bool parse_int64(std::string_view s, int64_t& out);
bool parse_uint64(std::string_view s, uint64_t& out);
// Decimal with '.' as the point, optional sign and exponent; "inf", "infinity" and "nan" in any case.
bool parse_double(std::string_view s, double& out);
// "true"/"false"/"1"/"0", any case.
bool parse_bool(std::string_view s, bool& out);
// "YYYY-MM-DD" (a valid calendar date) to days since 1970-01-01.
bool parse_date_iso(std::string_view s, int32_t& days);
// "HH:MM[:SS[.fraction]]" to microseconds since midnight (fraction digits beyond 6 are dropped).
bool parse_time_iso(std::string_view s, int64_t& micros);
// "YYYY-MM-DD" or "YYYY-MM-DD[T ]HH:MM[:SS[.fraction]]" to microseconds since 1970-01-01T00:00:00.
bool parse_datetime_iso(std::string_view s, int64_t& micros);

}  // namespace gw
