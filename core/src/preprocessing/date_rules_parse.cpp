// Reading date and date-time texts with a strptime-style format, with English and Russian month names.
#include <array>
#include <cstring>

#include "base/time/civil_date.h"
#include "preprocessing/date_rules.h"
#include "base/text/strings.h"

namespace gw {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the white space (ASCII, no-break space U+00A0, U+202F, U+2007) at s[i], or 0.
size_t space_len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xAF || static_cast<unsigned char>(s[i + 2]) == 0x87)) {
    return 3;
  }
  return 0;
}

std::string_view trim_spaces(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = space_len(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Try the widths a trailing space can have.
    if (space_len(s, e - 1) == 1) { --e; continue; }
    if (e >= b + 2 && space_len(s, e - 2) == 2) { e -= 2; continue; }
    if (e >= b + 3 && space_len(s, e - 3) == 3) { e -= 3; continue; }
    break;
  }
  return s.substr(b, e - b);
}

// Reads between min and max digits at s[*i]; false when fewer than min.
bool read_number(std::string_view s, size_t* i, int min_digits, int max_digits, long* out) {
  long v = 0;
  int n = 0;
  while (*i < s.size() && n < max_digits && is_digit(s[*i])) {
    v = v * 10 + (s[*i] - '0');
    ++*i;
    ++n;
  }
  if (n < min_digits) return false;
  *out = v;
  return true;
}

// A letter of a month word: ASCII letters and the Cyrillic letters (U+0400..U+04FF, two bytes).
size_t letter_len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
  if ((c == 0xD0 || c == 0xD1 || c == 0xD2 || c == 0xD3) && i + 1 < s.size() &&
      (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
    return 2;
  }
  return 0;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

struct MonthName {
  const char* name;
  unsigned month;
};

constexpr std::array<MonthName, 36> kMonthNames{{
    {"january", 1}, {"february", 2}, {"march", 3}, {"april", 4}, {"may", 5}, {"june", 6},
    {"july", 7}, {"august", 8}, {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
    {"январь", 1}, {"февраль", 2}, {"март", 3}, {"апрель", 4}, {"май", 5}, {"июнь", 6},
    {"июль", 7}, {"август", 8}, {"сентябрь", 9}, {"октябрь", 10}, {"ноябрь", 11}, {"декабрь", 12},
    {"января", 1}, {"февраля", 2}, {"марта", 3}, {"апреля", 4}, {"мая", 5}, {"июня", 6},
    {"июля", 7}, {"августа", 8}, {"сентября", 9}, {"октября", 10}, {"ноября", 11}, {"декабря", 12},
}};

}  // namespace

unsigned month_from_name(std::string_view word) {
  if (utf8_length(word) < 3) return 0;
  std::string w = str::lower_utf8(word);
  unsigned found = 0;
  for (const auto& mn : kMonthNames) {
    std::string_view name(mn.name);
    if (name.size() >= w.size() && name.compare(0, w.size(), w) == 0) {
      if (found != 0 && found != mn.month) return 0;  // ambiguous prefix
      found = mn.month;
    }
  }
  return found;
}

namespace {

// ---- Phases of parse_date_with_format --------------------------------------------------------------

// What the conversions have read so far; fields a format does not read keep 1970-01-01 00:00:00.
struct DateFields {
  long year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long day_of_year = 0;  // %j, when have_day_of_year
  bool have_day_of_year = false;
  long hour12 = -1;  // %I, when not -1
  int pm = -1;       // %p: -1 unset, 0 am, 1 pm
  ParsedDateTime parsed;  // has_time, micros and the UTC offset are set as they are read
};

// A literal character of the format at format[*f]: any white space of the format matches any run of
// white space in the text (none included); other characters match case-insensitively.
bool match_literal(std::string_view format, size_t* f, std::string_view s, size_t* i) {
  if (const size_t n = space_len(format, *f); n > 0) {
    *f += n - 1;
    while (*i < s.size() && space_len(s, *i) > 0) *i += space_len(s, *i);
    return true;
  }
  if (*i >= s.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  if (lower(s[*i]) != lower(format[*f])) return false;
  ++*i;
  return true;
}

// %Y: an optional sign, then one to four digits.
bool read_year(std::string_view s, size_t* i, long* year) {
  const bool negative = *i < s.size() && s[*i] == '-';
  if (*i < s.size() && (s[*i] == '-' || s[*i] == '+')) ++*i;
  long v = 0;
  if (!read_number(s, i, 1, 4, &v)) return false;
  *year = negative ? -v : v;
  return true;
}

// %T: H:M:S.
bool read_clock(std::string_view s, size_t* i, DateFields* d) {
  return read_number(s, i, 1, 2, &d->hour) && *i < s.size() && s[(*i)++] == ':' &&
         read_number(s, i, 1, 2, &d->minute) && *i < s.size() && s[(*i)++] == ':' &&
         read_number(s, i, 1, 2, &d->second);
}

// %f: digits of a second's fraction, kept to microseconds.
bool read_fraction(std::string_view s, size_t* i, uint32_t* micros) {
  const size_t start = *i;
  uint64_t frac = 0;
  int digits = 0;
  while (*i < s.size() && is_digit(s[*i])) {
    if (digits < 6) frac = frac * 10 + static_cast<uint64_t>(s[*i] - '0');
    ++digits;
    ++*i;
  }
  if (*i == start) return false;
  for (int k = digits; k < 6; ++k) frac *= 10;
  *micros = static_cast<uint32_t>(frac);
  return true;
}

// %b, %B, %h: a month word (an unambiguous prefix of at least three letters).
bool read_month_name(std::string_view s, size_t* i, long* month) {
  const size_t start = *i;
  while (*i < s.size()) {
    const size_t n = letter_len(s, *i);
    if (n == 0) break;
    *i += n;
  }
  const unsigned m = month_from_name(s.substr(start, *i - start));
  if (m == 0) return false;
  *month = m;
  return true;
}

// %p: am or pm, in any case.
bool read_am_pm(std::string_view s, size_t* i, int* pm) {
  if (*i + 2 > s.size()) return false;
  const char a = static_cast<char>(s[*i] | 0x20), b = static_cast<char>(s[*i + 1] | 0x20);
  if (b != 'm' || (a != 'a' && a != 'p')) return false;
  *pm = a == 'p';
  *i += 2;
  return true;
}

// %z: Z, or a sign with hours and minutes (a colon between them is allowed).
bool read_utc_offset(std::string_view s, size_t* i, std::optional<int32_t>* offset_seconds) {
  if (*i < s.size() && (s[*i] == 'Z' || s[*i] == 'z')) {
    *offset_seconds = 0;
    ++*i;
    return true;
  }
  if (*i >= s.size() || (s[*i] != '+' && s[*i] != '-')) return false;
  const int sign = s[*i] == '-' ? -1 : 1;
  ++*i;
  long hh = 0, mm = 0;
  if (!read_number(s, i, 2, 2, &hh)) return false;
  if (*i < s.size() && s[*i] == ':') ++*i;
  if (!read_number(s, i, 2, 2, &mm) || hh > 23 || mm > 59) return false;
  *offset_seconds = static_cast<int32_t>(sign * (hh * 3600 + mm * 60));
  return true;
}

// One %-conversion of the format at s[*i].
bool read_conversion(char spec, std::string_view s, size_t* i, DateFields* d) {
  long v = 0;
  switch (spec) {
    case 'Y': return read_year(s, i, &d->year);
    case 'y':
      if (!read_number(s, i, 2, 2, &v)) return false;
      d->year = v < 70 ? 2000 + v : 1900 + v;
      return true;
    case 'm': return read_number(s, i, 1, 2, &d->month);
    case 'e':
      while (*i < s.size() && s[*i] == ' ') ++*i;
      return read_number(s, i, 1, 2, &d->day);
    case 'd': return read_number(s, i, 1, 2, &d->day);
    case 'H': d->parsed.has_time = true; return read_number(s, i, 1, 2, &d->hour);
    case 'I':
      d->parsed.has_time = true;
      return read_number(s, i, 1, 2, &d->hour12) && d->hour12 >= 1 && d->hour12 <= 12;
    case 'M': d->parsed.has_time = true; return read_number(s, i, 1, 2, &d->minute);
    case 'S': d->parsed.has_time = true; return read_number(s, i, 1, 2, &d->second);
    case 'T': d->parsed.has_time = true; return read_clock(s, i, d);
    case 'f': d->parsed.has_time = true; return read_fraction(s, i, &d->parsed.micros);
    case 'j':
      d->have_day_of_year = true;
      return read_number(s, i, 1, 3, &d->day_of_year) && d->day_of_year >= 1 && d->day_of_year <= 366;
    case 'b':
    case 'B':
    case 'h': return read_month_name(s, i, &d->month);
    case 'p': return read_am_pm(s, i, &d->pm);
    case 'z': return read_utc_offset(s, i, &d->parsed.utc_offset_seconds);
    case 'Z': {  // a zone abbreviation of up to four capitals, passed over
      const size_t start = *i;
      while (*i < s.size() && *i - start < 4 && s[*i] >= 'A' && s[*i] <= 'Z') ++*i;
      return *i != start;
    }
    case '%':
      if (*i >= s.size() || s[*i] != '%') return false;
      ++*i;
      return true;
    default: return false;
  }
}

// The date-time the fields name: the 12-hour clock and a day of the year resolved, every field in range.
std::optional<ParsedDateTime> resolve_fields(DateFields d) {
  if (d.hour12 >= 0) {
    d.hour = d.hour12 % 12 + (d.pm == 1 ? 12 : 0);
  } else if (d.pm == 1 && d.hour < 12) {
    d.hour += 12;
  }
  if (d.year < -9999 || d.year > 9999) return std::nullopt;
  const int year = static_cast<int>(d.year);
  if (d.have_day_of_year) {
    if (d.day_of_year > (is_leap_year(year) ? 366 : 365)) return std::nullopt;
    d.month = 1;
    while (d.day_of_year > static_cast<long>(days_in_month(year, static_cast<unsigned>(d.month)))) {
      d.day_of_year -= days_in_month(year, static_cast<unsigned>(d.month));
      ++d.month;
    }
    d.day = d.day_of_year;
  }
  if (d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > static_cast<long>(days_in_month(year, static_cast<unsigned>(d.month)))) {
    return std::nullopt;
  }
  if (d.hour > 23 || d.minute > 59 || d.second > 59) return std::nullopt;
  ParsedDateTime p = d.parsed;
  p.year = year;
  p.month = static_cast<unsigned>(d.month);
  p.day = static_cast<unsigned>(d.day);
  p.hour = static_cast<unsigned>(d.hour);
  p.minute = static_cast<unsigned>(d.minute);
  p.second = static_cast<unsigned>(d.second);
  return p;
}

}  // namespace

std::optional<ParsedDateTime> parse_date_with_format(std::string_view text, std::string_view format) {
  const std::string_view s = trim_spaces(text);
  DateFields fields;
  size_t i = 0;
  for (size_t f = 0; f < format.size(); ++f) {
    if (format[f] != '%') {
      if (!match_literal(format, &f, s, &i)) return std::nullopt;
      continue;
    }
    if (++f >= format.size()) return std::nullopt;
    if (!read_conversion(format[f], s, &i, &fields)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return resolve_fields(fields);
}

int32_t parsed_days(const ParsedDateTime& p) {
  return days_from_civil(p.year, p.month, p.day);
}

int64_t parsed_micros(const ParsedDateTime& p) {
  int64_t secs = static_cast<int64_t>(parsed_days(p)) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  return secs * 1000000 + p.micros;
}

}  // namespace gw
