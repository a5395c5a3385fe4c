// Text parsers for casts: integers, floats, booleans and ISO dates/times, all on string_views.
#include "frame/parse.h"

#include <charconv>
#include <limits>

#include "base/text/strings.h"
#include "frame/value_text.h"

namespace gw {
namespace {

// Turns text into numbers, booleans and day or microsecond counts, reporting failure through the
// bool result. The public functions trim first; the date and time helpers then read fixed
// positions of the trimmed view. A date-time is a date prefix, a separator and a time, so it
// shares both helpers with the plain date and time parsers. Dates and times store their result
// only on success.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at s[pos..pos+n).
bool fixed_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[pos + k];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Only `a` is folded to lower case, so `b` must already be lower case; other bytes compare as they
// are.
bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Parses the date part at the start of s; returns the characters used (0 on failure).
size_t parse_date_prefix(std::string_view s, int32_t& days) {
  int y = 0, m = 0, d = 0;
  // The length test stands before s[4] and s[7] are read, since four leading digits alone prove
  // only four characters.
  if (!fixed_digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !fixed_digits(s, 5, 2, m) || s[7] != '-' ||
      !fixed_digits(s, 8, 2, d)) {
    return 0;
  }
  if (!valid_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) return 0;
  days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return 10;
}

bool parse_time_exact(std::string_view s, int64_t& micros) {
  int h = 0, mi = 0, sec = 0;
  if (!fixed_digits(s, 0, 2, h) || s.size() < 5 || s[2] != ':' || !fixed_digits(s, 3, 2, mi)) return false;
  size_t pos = 5;
  int64_t frac = 0;
  if (pos < s.size()) {
    if (s[pos] != ':' || !fixed_digits(s, pos + 1, 2, sec)) return false;
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != '.' && s[pos] != ',') return false;
      ++pos;
      const size_t start = pos;
      // Microseconds one unit of the next digit is worth: ".25" adds 2 * 100000 and 5 * 10000,
      // giving 250000. After six digits scale reaches 0, so later digits are checked and counted
      // but add nothing.
      int64_t scale = 100000;
      while (pos < s.size() && is_digit(s[pos])) {
        if (scale > 0) {
          frac += (s[pos] - '0') * scale;
          scale /= 10;
        }
        ++pos;
      }
      // The fraction needs one to nine digits and must end the text: "08:05:00." and "08:05:00.5Z"
      // both fail.
      if (pos == start || pos != s.size() || pos - start > 9) return false;
    }
  }
  // Neither "24:00" nor a leap second ":60" is accepted.
  if (h > 23 || mi > 59 || sec > 59) return false;
  micros = ((static_cast<int64_t>(h) * 60 + mi) * 60 + sec) * 1'000'000 + frac;
  return true;
}

}  // namespace

bool parse_int64(std::string_view s, int64_t& out) {
  s = str::trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || (s[0] == '-' && (s.size() == 1 || !is_digit(s[1])))) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character it can't use, so the end pointer is what rejects
  // "12x". By then `out` already holds 12: callers must not read it after a failure.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool parse_uint64(std::string_view s, uint64_t& out) {
  s = str::trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !is_digit(s[0])) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool parse_double(std::string_view s, double& out) {
  s = str::trim(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here because from_chars would itself take a minus, letting "+-1"
  // through.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Out-of-range magnitudes give result_out_of_range: overflow reads as infinity, underflow as zero.
  if (res.ec == std::errc::result_out_of_range && res.ptr == s.data() + s.size()) {
    size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return false;
  }
  // Negating at the end keeps the sign of zero and infinity: "-0" gives -0.0, "-inf" gives minus
  // infinity.
  out = neg ? -v : v;
  return true;
}

bool parse_bool(std::string_view s, bool& out) {
  s = str::trim(s);
  if (equals_ci(s, "true") || s == "1") {
    out = true;
    return true;
  }
  if (equals_ci(s, "false") || s == "0") {
    out = false;
    return true;
  }
  return false;
}

bool parse_date_iso(std::string_view s, int32_t& days) {
  s = str::trim(s);
  // The prefix parser ignores what follows the date, so the length test is what refuses a
  // date-time here.
  return s.size() == 10 && parse_date_prefix(s, days) == 10;
}

bool parse_time_iso(std::string_view s, int64_t& micros) { return parse_time_exact(str::trim(s), micros); }

bool parse_datetime_iso(std::string_view s, int64_t& micros) {
  s = str::trim(s);
  int32_t days = 0;
  if (parse_date_prefix(s, days) != 10) return false;
  int64_t tod = 0;
  if (s.size() > 10) {
    if (s[10] != 'T' && s[10] != ' ') return false;
    if (!parse_time_exact(s.substr(11), tod)) return false;
  }
  // Days may be negative while the time of day still counts forward: "1969-12-31 23:00" is
  // -86'400'000'000 + 82'800'000'000 = -3'600'000'000. Four-digit years keep the product far
  // inside int64.
  micros = static_cast<int64_t>(days) * kMicrosPerDay + tod;
  return true;
}

}  // namespace gw
