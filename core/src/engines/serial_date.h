// Workbook date serials turned into the one count every date-time cell carries: days since
// 1899-12-30 00:00, the fraction being the time of day.
#pragma once

namespace gw {

// The 1900 system counts a 29 February 1900 that never was, so its serials 1 to 59 (1 January to
// 28 February 1900) lag the count by one day; its other serials are the count itself. The 1904 system
// starts at 1904-01-01, day 1462 of the count, and has no such day at all.
inline double serial_days(double serial, bool date1904) {
  if (date1904) return serial + 1462.0;
  return serial >= 1.0 && serial < 60.0 ? serial + 1.0 : serial;
}

}  // namespace gw
