// Workbook date serials turned into the one count every date-time cell carries: days since
// 1899-12-30 00:00, the fraction being the time of day.
#pragma once

#include <string_view>

namespace gw {

// Day counts of 0001-01-01 and 10000-01-01: a date-time cell outside them names no calendar day the
// frame, its texts and the output formats can hold (and far enough out it no longer fits the
// microsecond count at all), so such a cell is read as the error value below instead.
inline constexpr double kFirstSerialDay = -693593.0;
inline constexpr double kEndSerialDay = 2958466.0;
inline constexpr std::string_view kSerialOutOfRangeText = "#NUM!";

inline bool serial_day_in_range(double days) { return days >= kFirstSerialDay && days < kEndSerialDay; }

// The 1900 system counts a 29 February 1900 that never was, so its serials 1 to 59 (1 January to
// 28 February 1900) lag the count by one day; its other serials are the count itself. The 1904 system
// starts at 1904-01-01, day 1462 of the count, and has no such day at all.
inline double serial_days(double serial, bool date1904) {
  if (date1904) return serial + 1462.0;
  return serial >= 1.0 && serial < 60.0 ? serial + 1.0 : serial;
}

}  // namespace gw
