// Reading date and date-time texts with a strptime-style format, with English and Russian month names.
#include <array>
#include <cstring>

#include "frame/civil_date.h"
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

std::optional<ParsedDateTime> parse_date_with_format(std::string_view text, std::string_view format) {
  std::string_view s = trim_spaces(text);
  ParsedDateTime p;
  long year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, doy = 0;
  long hour12 = -1;
  int pm = -1;  // -1 unset, 0 am, 1 pm
  bool have_doy = false;
  size_t i = 0;
  for (size_t f = 0; f < format.size(); ++f) {
    char fc = format[f];
    if (fc != '%') {
      if (space_len(format, f) > 0) {
        f += space_len(format, f) - 1;
        while (i < s.size() && space_len(s, i) > 0) i += space_len(s, i);
        continue;
      }
      if (i >= s.size()) return std::nullopt;
      char tc = s[i];
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(tc) != lower(fc)) return std::nullopt;
      ++i;
      continue;
    }
    if (++f >= format.size()) return std::nullopt;
    char spec = format[f];
    long v = 0;
    switch (spec) {
      case 'Y': {
        bool neg = i < s.size() && (s[i] == '-' || s[i] == '+') && (s[i] == '-');
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (!read_number(s, &i, 1, 4, &v)) return std::nullopt;
        year = neg ? -v : v;
        break;
      }
      case 'y':
        if (!read_number(s, &i, 2, 2, &v)) return std::nullopt;
        year = v < 70 ? 2000 + v : 1900 + v;
        break;
      case 'm':
        if (!read_number(s, &i, 1, 2, &month)) return std::nullopt;
        break;
      case 'e':
        while (i < s.size() && s[i] == ' ') ++i;
        [[fallthrough]];
      case 'd':
        if (!read_number(s, &i, 1, 2, &day)) return std::nullopt;
        break;
      case 'H':
        if (!read_number(s, &i, 1, 2, &hour)) return std::nullopt;
        p.has_time = true;
        break;
      case 'I':
        if (!read_number(s, &i, 1, 2, &hour12) || hour12 < 1 || hour12 > 12) return std::nullopt;
        p.has_time = true;
        break;
      case 'M':
        if (!read_number(s, &i, 1, 2, &minute)) return std::nullopt;
        p.has_time = true;
        break;
      case 'S':
        if (!read_number(s, &i, 1, 2, &second)) return std::nullopt;
        p.has_time = true;
        break;
      case 'T':
        if (!read_number(s, &i, 1, 2, &hour) || i >= s.size() || s[i++] != ':' ||
            !read_number(s, &i, 1, 2, &minute) || i >= s.size() || s[i++] != ':' ||
            !read_number(s, &i, 1, 2, &second)) {
          return std::nullopt;
        }
        p.has_time = true;
        break;
      case 'f': {
        size_t start = i;
        uint64_t frac = 0;
        int digits = 0;
        while (i < s.size() && is_digit(s[i])) {
          if (digits < 6) frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          ++digits;
          ++i;
        }
        if (i == start) return std::nullopt;
        for (int k = digits; k < 6; ++k) frac *= 10;
        p.micros = static_cast<uint32_t>(frac);
        p.has_time = true;
        break;
      }
      case 'j':
        if (!read_number(s, &i, 1, 3, &doy) || doy < 1 || doy > 366) return std::nullopt;
        have_doy = true;
        break;
      case 'b':
      case 'B':
      case 'h': {
        size_t start = i;
        while (i < s.size()) {
          size_t n = letter_len(s, i);
          if (n == 0) break;
          i += n;
        }
        unsigned m = month_from_name(s.substr(start, i - start));
        if (m == 0) return std::nullopt;
        month = m;
        break;
      }
      case 'p': {
        if (i + 2 > s.size()) return std::nullopt;
        char a = static_cast<char>(s[i] | 0x20), b = static_cast<char>(s[i + 1] | 0x20);
        if (b != 'm' || (a != 'a' && a != 'p')) return std::nullopt;
        pm = a == 'p';
        i += 2;
        break;
      }
      case 'z': {
        if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
          p.utc_offset_seconds = 0;
          ++i;
          break;
        }
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        long hh = 0, mm = 0;
        if (!read_number(s, &i, 2, 2, &hh)) return std::nullopt;
        if (i < s.size() && s[i] == ':') ++i;
        if (!read_number(s, &i, 2, 2, &mm) || hh > 23 || mm > 59) return std::nullopt;
        p.utc_offset_seconds = static_cast<int32_t>(sign * (hh * 3600 + mm * 60));
        break;
      }
      case 'Z': {
        size_t start = i;
        while (i < s.size() && i - start < 4 && s[i] >= 'A' && s[i] <= 'Z') ++i;
        if (i == start) return std::nullopt;
        break;
      }
      case '%':
        if (i >= s.size() || s[i] != '%') return std::nullopt;
        ++i;
        break;
      default:
        return std::nullopt;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (hour12 >= 0) {
    hour = hour12 % 12 + (pm == 1 ? 12 : 0);
  } else if (pm == 1 && hour < 12) {
    hour += 12;
  }
  if (year < -9999 || year > 9999) return std::nullopt;
  if (have_doy) {
    if (doy > (is_leap_year(static_cast<int>(year)) ? 366 : 365)) return std::nullopt;
    month = 1;
    while (doy > static_cast<long>(days_in_month(static_cast<int>(year), static_cast<unsigned>(month)))) {
      doy -= days_in_month(static_cast<int>(year), static_cast<unsigned>(month));
      ++month;
    }
    day = doy;
  }
  if (month < 1 || month > 12 || day < 1 || day > static_cast<long>(days_in_month(static_cast<int>(year), static_cast<unsigned>(month)))) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  p.year = static_cast<int>(year);
  p.month = static_cast<unsigned>(month);
  p.day = static_cast<unsigned>(day);
  p.hour = static_cast<unsigned>(hour);
  p.minute = static_cast<unsigned>(minute);
  p.second = static_cast<unsigned>(second);
  return p;
}

int32_t parsed_days(const ParsedDateTime& p) {
  return days_from_civil(p.year, p.month, p.day);
}

int64_t parsed_micros(const ParsedDateTime& p) {
  int64_t secs = static_cast<int64_t>(parsed_days(p)) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  return secs * 1000000 + p.micros;
}

}  // namespace gw
