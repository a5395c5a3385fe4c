// Timestamp formatting and parsing.
#include "util/timefmt.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace gw::timefmt {

std::string utc_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<double> parse_db_time(const std::string& s) {
  int y, mo, d, h = 0, mi = 0;
  double sec = 0;
  int n = 0;
  // %n stores how many characters were used and is not counted in the result, so 3 means a full
  // date.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3) return std::nullopt;
  size_t i = static_cast<size_t>(n);
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
    int m = 0;
    // A time, once begun, needs hours, minutes and seconds; %lf also takes the fraction.
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d:%lf%n", &h, &mi, &sec, &m) != 3) return std::nullopt;
    i += 1 + static_cast<size_t>(m);
  }
  double offset = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    // Hours alone are enough: "+03" leaves the minutes at 0.
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) < 1) return std::nullopt;
    // The offset is subtracted at the end: 12:00:00+03:00 gives 10800 and so 09:00:00 UTC.
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600.0 + om * 60.0);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // The seconds are added outside the tm, whose fields are integers, to keep the fraction.
  return static_cast<double>(timegm(&tm)) + sec - offset;
}

std::string rfc3339_local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so the divisions work on a positive number: -12600 gives "-03:30".
  off = std::labs(off);
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace gw::timefmt
