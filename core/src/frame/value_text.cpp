// Text forms of values: shortest doubles, integers, ISO dates and times, JSON escaping, and the
// default text of one cell (nested values as compact JSON).
#include "frame/value_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame/bitmap.h"

namespace gw {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400LL * kMicrosPerSecond;

// Shortest round-trip digits of a finite, non-zero |v|: digits without a point, and the decimal
// exponent of the first digit (v = d.ddd × 10^exp10).
struct Digits {
  char buf[32];
  int len = 0;
  int exp10 = 0;
};

// Shortest digits of v when v is m / 10^k exactly for integers m < 10^15 and k <= 8 (prices, amounts,
// quantities): with fewer than 16 digits no other text of as few digits reads back as v, so the
// smallest such k gives the shortest round-trip text. False for everything else.
bool short_decimal_digits(double v, Digits* d) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (!(v >= 1e-8 && v < 1e15)) return false;
  for (int k = 0; k <= 8; ++k) {
    const double scaled = v * kPow10[k];
    if (scaled >= 1e15) return false;
    // Round half up; a value near .5 has no integer close enough to pass the check below anyway.
    const double m = static_cast<double>(static_cast<uint64_t>(scaled + 0.5));
    if (m < 1.0 || m / kPow10[k] != v) continue;
    char tmp[24];
    const auto res = std::to_chars(tmp, tmp + sizeof(tmp), static_cast<uint64_t>(m));
    int len = static_cast<int>(res.ptr - tmp);
    d->exp10 = len - 1 - k;
    while (len > 1 && tmp[len - 1] == '0') --len;
    std::memcpy(d->buf, tmp, static_cast<size_t>(len));
    d->len = len;
    return true;
  }
  return false;
}

Digits shortest_digits(double v) {
  Digits quick;
  if (short_decimal_digits(v, &quick)) return quick;
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::scientific);
  Digits d;
  const char* p = tmp;
  const char* end = res.ptr;
  if (*p == '-') ++p;
  while (p < end && *p != 'e') {
    if (*p != '.') d.buf[d.len++] = *p;
    ++p;
  }
  int e = 0;
  if (p < end) {
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, end, e);
  }
  d.exp10 = e;
  // to_chars never gives trailing zeros in shortest mode, but a single "0" digit is possible for 0.
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  return d;
}

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return true; }
  if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return true; }
  return false;
}

// Plain layout of digits with the point after `point` digits (may be <= 0 or > len).
void append_plain_digits(std::string& out, const Digits& d, bool keep_point_zero) {
  const int point = d.exp10 + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(d.buf, static_cast<size_t>(d.len));
  } else if (point >= d.len) {
    out.append(d.buf, static_cast<size_t>(d.len));
    out.append(static_cast<size_t>(point - d.len), '0');
    if (keep_point_zero) out += ".0";
  } else {
    out.append(d.buf, static_cast<size_t>(point));
    out += '.';
    out.append(d.buf + point, static_cast<size_t>(d.len - point));
  }
}

void append_2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void append_year(std::string& out, int year) {
  if (year < 0) {
    out += '-';
    year = -year;
  }
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof(buf), year);
  const size_t len = static_cast<size_t>(res.ptr - buf);
  if (len < 4) out.append(4 - len, '0');
  out.append(buf, len);
}

void append_fraction6(std::string& out, int64_t micros) {
  out += '.';
  char buf[6];
  for (int k = 5; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(buf, 6);
}

}  // namespace

void append_double_shortest(std::string& out, double v, bool keep_point_zero) {
  if (append_non_finite(out, v)) return;
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  if (a == 0.0) {
    out += keep_point_zero ? "0.0" : "0";
    return;
  }
  const Digits d = shortest_digits(a);
  if (a >= 1e-5 && a < 1e16) {
    append_plain_digits(out, d, keep_point_zero);
    return;
  }
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, static_cast<size_t>(d.len - 1));
  }
  out += 'e';
  append_int(out, d.exp10);
}

std::string double_shortest(double v, bool keep_point_zero) {
  std::string s;
  append_double_shortest(s, v, keep_point_zero);
  return s;
}

void append_double_plain(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  if (a == 0.0) {
    out += '0';
    return;
  }
  append_plain_digits(out, shortest_digits(a), false);
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// Days <-> civil date after H. Hinnant's public-domain algorithms (era of 400 years).
CivilDate civil_from_days(int32_t days) {
  const int64_t z = static_cast<int64_t>(days) + 719468;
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
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<int64_t>(day) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int32_t>(era * 146097 + doe - 719468);
}

bool valid_civil(int year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
  const unsigned limit = (month == 2 && leap) ? 29 : kDays[month - 1];
  return day <= limit;
}

void append_date_iso(std::string& out, int32_t days) {
  const CivilDate c = civil_from_days(days);
  append_year(out, c.year);
  out += '-';
  append_2(out, c.month);
  out += '-';
  append_2(out, c.day);
}

void append_datetime_iso(std::string& out, int64_t micros, char sep, bool with_fraction) {
  const int64_t days = floor_div(micros, kMicrosPerDay);
  append_date_iso(out, static_cast<int32_t>(days));
  out += sep;
  append_time_iso(out, micros - days * kMicrosPerDay, with_fraction);
}

void append_time_iso(std::string& out, int64_t micros_of_day, bool with_fraction) {
  // Values outside one day wrap around; a well-formed Time column never holds them.
  int64_t t = micros_of_day - floor_div(micros_of_day, kMicrosPerDay) * kMicrosPerDay;
  const int64_t frac = t % kMicrosPerSecond;
  int64_t secs = t / kMicrosPerSecond;
  append_2(out, static_cast<unsigned>(secs / 3600));
  out += ':';
  append_2(out, static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  append_2(out, static_cast<unsigned>(secs % 60));
  if (with_fraction && frac != 0) append_fraction6(out, frac);
}

void append_duration_iso(std::string& out, int64_t micros) {
  if (micros == 0) {
    out += "P0D";
    return;
  }
  uint64_t a = micros < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  if (micros < 0) out += '-';
  out += "PT";
  append_uint(out, a / kMicrosPerSecond);
  uint64_t frac = a % kMicrosPerSecond;
  if (frac != 0) {
    char buf[6];
    for (int k = 5; k >= 0; --k) {
      buf[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    size_t len = 6;
    while (len > 0 && buf[len - 1] == '0') --len;
    out += '.';
    out.append(buf, len);
  }
  out += 'S';
}

void append_json_value(std::string& out, const Column& col, size_t i) {
  if (col.is_null(i)) {
    out += "null";
    return;
  }
  switch (col.dtype()) {
    case DType::Null: out += "null"; return;
    case DType::Boolean: out += col.bool_at(i) ? "true" : "false"; return;
    case DType::Float32:
    case DType::Float64: {
      const double d = col.double_at(i);
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        append_double_shortest(out, d, false);
      }
      return;
    }
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64: append_value_text(out, col, i); return;
    case DType::List: {
      out += '[';
      const ColumnPtr items = col.list_at(i);
      for (size_t k = 0; k < items->size(); ++k) {
        if (k) out += ',';
        append_json_value(out, *items, k);
      }
      out += ']';
      return;
    }
    case DType::Struct: {
      out += '{';
      const auto& children = col.children();
      const auto& names = col.field_names();
      for (size_t k = 0; k < children.size(); ++k) {
        if (k) out += ',';
        out += '"';
        if (k < names.size()) append_json_escaped(out, names[k]);
        out += "\":";
        append_json_value(out, *children[k], i);
      }
      out += '}';
      return;
    }
    case DType::String: {
      out += '"';
      append_json_escaped(out, col.string_at(i));
      out += '"';
      return;
    }
    case DType::Date:
    case DType::Datetime:
    case DType::Time:
    case DType::Duration:
      out += '"';
      append_value_text(out, col, i);  // ISO forms need no escaping
      out += '"';
      return;
  }
}

bool append_value_text(std::string& out, const Column& col, size_t i) {
  if (col.is_null(i)) return false;
  switch (col.dtype()) {
    case DType::Null: return false;
    case DType::Boolean: out += col.bool_at(i) ? "true" : "false"; return true;
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32: append_int(out, col.int_at(i)); return true;
    case DType::UInt64: append_uint(out, col.uint_at(i)); return true;
    case DType::Float32:
    case DType::Float64: append_double_shortest(out, col.double_at(i), false); return true;
    case DType::String: out += col.string_at(i); return true;
    case DType::Date: append_date_iso(out, col.values<int32_t>()[i]); return true;
    case DType::Datetime: append_datetime_iso(out, col.values<int64_t>()[i]); return true;
    case DType::Time: append_time_iso(out, col.values<int64_t>()[i]); return true;
    case DType::Duration: append_duration_iso(out, col.values<int64_t>()[i]); return true;
    case DType::List:
    case DType::Struct: append_json_value(out, col, i); return true;
  }
  return false;
}

std::string value_text(const Column& col, size_t i) {
  std::string s;
  append_value_text(s, col, i);
  return s;
}

}  // namespace gw
