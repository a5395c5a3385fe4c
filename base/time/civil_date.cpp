// Days <-> civil date after H. Hinnant's public-domain algorithms (eras of 400 years, March-based
// years).
#include "base/time/civil_date.h"

namespace gw {

// Converts between a day count, with day 0 at 1970-01-01, and a civil date, both ways counting
// years from 1 March so that a leap day falls at the end of its year.
CivilDate civil_from_days(int32_t days) {
  const int64_t z = static_cast<int64_t>(days) + 719468;
  // Division truncates toward zero, so negatives are shifted first: z = -1 gives era -1 and doe
  // 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{static_cast<int>(y), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

int32_t days_from_civil(int year, unsigned month, unsigned day) {
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t m = month;
  // Days since 1 March: 1 January has m + 9 = 10, so (1530 + 2) / 5 + 1 - 1 = 306.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<int64_t>(day) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int32_t>(era * 146097 + doe - 719468);
}

}  // namespace gw
