// Civil dates of the proleptic Gregorian calendar and the time units of temporal columns: the one
// implementation the core (readers, casts, stages, writers) and the queue protocol's timestamps use.
#pragma once

#include <cstdint>

namespace gw {

inline constexpr int64_t kMicrosPerSecond = 1'000'000;
inline constexpr int64_t kSecondsPerDay = 86'400;
inline constexpr int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;

// a / b rounded toward negative infinity (b != 0): the day or second a negative time count falls in.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// The remainder that goes with floor_div: in [0, b) for b > 0. Taken from a % b, so that counts near
// the ends of the 64-bit range do not overflow on the way.
constexpr int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

struct CivilDate {
  int year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(int32_t days);
int32_t days_from_civil(int year, unsigned month, unsigned day);

constexpr bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// Days of `month` (1..12) in `year`.
constexpr unsigned days_in_month(int year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}
constexpr bool valid_civil(int year, unsigned month, unsigned day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

}  // namespace gw
