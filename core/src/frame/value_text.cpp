// Text forms of values: shortest doubles, integers, ISO dates and times, JSON escaping, and the
// default text of one cell (nested values as compact JSON).
#include "frame/value_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <simdjson.h>

#include "frame/bitmap.h"

namespace gw {
namespace {

// Shortest round-trip digits of a finite, non-zero |v|: digits without a point, and the decimal
// exponent of the first digit (v = d.ddd × 10^exp10).
struct Digits {
  char buf[32];
  int len = 0;
  int exp10 = 0;
};

// Shortest digits of v when v is m / 10^k exactly for integers m < 10^15 and k <= 2 (whole values,
// amounts, prices): with fewer than 16 digits no other text of as few digits reads back as v, so the
// smallest such k gives the shortest round-trip text. False for everything else. Three probes at most:
// longer fractions go straight to the general search, where further probes would cost more than they save.
bool short_decimal_digits(double v, Digits* d) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2};
  if (!(v >= 1e-2 && v < 1e15)) return false;
  for (int k = 0; k <= 2; ++k) {
    const double scaled = v * kPow10[k];
    if (scaled >= 1e15) return false;
    // Round half up; a value near .5 has no integer close enough to pass the check below anyway.
    const double m = static_cast<double>(static_cast<uint64_t>(scaled + 0.5));
    if (m < 1.0 || m / kPow10[k] != v) continue;
    const auto res = std::to_chars(d->buf, d->buf + sizeof(d->buf), static_cast<uint64_t>(m));
    int len = static_cast<int>(res.ptr - d->buf);
    d->exp10 = len - 1 - k;
    while (len > 1 && d->buf[len - 1] == '0') --len;
    d->len = len;
    return true;
  }
  return false;
}

// The general search: the shortest significand that reads back as v, and the closest to v of those
// (Dragonbox, as built into the system's fmt 9; no text is formatted and parsed back).
Digits shortest_digits(double v) {
  Digits d;
  if (short_decimal_digits(v, &d)) return d;
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  const auto res = std::to_chars(d.buf, d.buf + sizeof(d.buf), dec.significand);
  d.len = static_cast<int>(res.ptr - d.buf);
  d.exp10 = dec.exponent + d.len - 1;
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;  // Dragonbox strips them already; cheap insurance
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

// Days of a count held within those of the microsecond range (about ±292,000 years): a millisecond
// count may name days beyond int32, whose text would otherwise wrap around to an unrelated date.
int64_t clamp_days(int64_t days) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kMicrosPerDay;
  return days < -kLimit - 1 ? -kLimit - 1 : days > kLimit ? kLimit : days;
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

void append_float32_shortest(std::string& out, float v, bool keep_point_zero) {
  if (!std::isfinite(v)) {
    append_double_shortest(out, static_cast<double>(v), keep_point_zero);
    return;
  }
  // The float's own shortest digits (at most 9) read back as the double nearest to them, and the
  // double's shortest text is those same digits; the shared layout then places the point.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  append_double_shortest(out, d, keep_point_zero);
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
  append_time_iso(out, floor_mod(micros, kMicrosPerDay), with_fraction);
}

void append_time_iso(std::string& out, int64_t micros_of_day, bool with_fraction) {
  // Values outside one day wrap around; a well-formed Time column never holds them.
  int64_t t = floor_mod(micros_of_day, kMicrosPerDay);
  const int64_t frac = t % kMicrosPerSecond;
  int64_t secs = t / kMicrosPerSecond;
  append_2(out, static_cast<unsigned>(secs / 3600));
  out += ':';
  append_2(out, static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  append_2(out, static_cast<unsigned>(secs % 60));
  if (with_fraction && frac != 0) append_fraction6(out, frac);
}

void append_fraction_if_any(std::string& out, int64_t frac_us) {
  if (frac_us == 0) return;
  out += '.';
  if (frac_us % 1000 == 0) {
    append_zero_padded(out, frac_us / 1000, 3);
  } else {
    append_zero_padded(out, frac_us, 6);
  }
}

void append_zone_offset(std::string& out, const DatetimeMeta& meta) {
  const int minutes = zone_offset_minutes(meta.zone).value_or(0);
  const int a = minutes < 0 ? -minutes : minutes;
  out += minutes < 0 ? '-' : '+';
  append_2(out, static_cast<unsigned>(a / 60));
  out += ':';
  append_2(out, static_cast<unsigned>(a % 60));
}

void append_datetime_text(std::string& out, int64_t value, const DatetimeMeta& meta, char sep, FractionDigits fraction,
                          bool with_offset) {
  const int64_t per_second = units_per_second(meta.unit);
  int64_t seconds = floor_div(value, per_second);
  const int64_t frac = floor_mod(value, per_second);
  if (!meta.zone.empty()) seconds += int64_t{zone_offset_minutes(meta.zone).value_or(0)} * 60;
  const int64_t days = clamp_days(floor_div(seconds, kSecondsPerDay));
  const int64_t secs = seconds - days * kSecondsPerDay;
  append_date_iso(out, static_cast<int32_t>(days));
  out += sep;
  append_2(out, static_cast<unsigned>(secs / 3600));
  out += ':';
  append_2(out, static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  append_2(out, static_cast<unsigned>(secs % 60));
  const int unit_digits = fraction_digits(meta.unit);
  if (fraction == FractionDigits::Unit || (fraction == FractionDigits::UnitIfNonZero && frac != 0)) {
    out += '.';
    append_zero_padded(out, frac, unit_digits);
  } else if (fraction == FractionDigits::IfNonZero && frac != 0) {
    // The fewest of 3, 6, 9 digits that hold the fraction exactly.
    int digits = 3;
    int64_t scaled = frac;
    for (int drop = unit_digits - 3; drop > 0; drop -= 3) {
      int64_t p = 1;
      for (int k = 0; k < drop; ++k) p *= 10;
      if (frac % p == 0) {
        scaled = frac / p;
        break;
      }
      digits += 3;
    }
    if (digits == unit_digits) scaled = frac;
    out += '.';
    append_zero_padded(out, scaled, digits);
  }
  if (with_offset && !meta.zone.empty()) append_zone_offset(out, meta);
}

void append_zero_padded(std::string& out, int64_t v, int width) {
  char buf[24];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void append_datetime_seconds_year_clamped(std::string& out, int64_t seconds) {
  const int64_t days = clamp_days(floor_div(seconds, kSecondsPerDay));
  const int64_t secs = floor_mod(seconds, kSecondsPerDay);
  const CivilDate c = civil_from_days(static_cast<int32_t>(days));
  append_zero_padded(out, c.year <= 0 ? 0 : c.year >= 9999 ? 9999 : c.year, 4);
  out += '-';
  append_2(out, c.month);
  out += '-';
  append_2(out, c.day);
  out += 'T';
  append_2(out, static_cast<unsigned>(secs / 3600));
  out += ':';
  append_2(out, static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  append_2(out, static_cast<unsigned>(secs % 60));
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

bool string_column_is_utf8(const Column& col) {
  if (col.dtype() != DType::String || col.size() == 0) return true;
  // Every value of a dictionary-encoded column is one of its dictionary's (an unused ill-formed entry
  // only sends the caller value by value).
  if (col.is_dictionary()) return string_column_is_utf8(*col.dictionary());
  const uint64_t* off = col.offsets();
  const uint64_t begin = off[0];
  const uint64_t end = off[col.size()];
  for (size_t i = 1; i <= col.size(); ++i) {
    if (off[i] < off[i - 1]) return false;  // not laid out one after another: let the caller go value by value
  }
  if (end == begin) return true;
  const char* chars = col.chars();
  if (!simdjson::validate_utf8(chars + begin, end - begin)) return false;
  // The bytes as a whole are valid; each value is when it starts on a character (it then also ends on
  // one, where the next value or the whole range begins or ends).
  for (size_t i = 1; i < col.size(); ++i) {
    if (off[i] < end && (static_cast<unsigned char>(chars[off[i]]) & 0xC0) == 0x80) return false;
  }
  return true;
}

void append_json_value(std::string& out, const Column& col, size_t i) {
  if (col.is_null(i)) {
    out += "null";
    return;
  }
  visit_dtype(col.dtype(), [&](auto tag) {
    constexpr DType T = decltype(tag)::kType;
    if constexpr (T == DType::Null) {
      out += "null";
    } else if constexpr (is_float(T)) {
      const double d = col.double_at(i);
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        append_double_shortest(out, d, false);
      }
    } else if constexpr (T == DType::Boolean || is_integer(T)) {
      append_value_text(out, col, i);
    } else if constexpr (T == DType::List) {
      out += '[';
      const ColumnPtr items = col.list_at(i);
      for (size_t k = 0; k < items->size(); ++k) {
        if (k) out += ',';
        append_json_value(out, *items, k);
      }
      out += ']';
    } else if constexpr (T == DType::Struct) {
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
    } else if constexpr (T == DType::String) {
      out += '"';
      append_json_escaped(out, col.string_at(i));
      out += '"';
    } else {
      static_assert(is_temporal(T));
      out += '"';
      append_value_text(out, col, i);  // ISO forms need no escaping
      out += '"';
    }
  });
}

bool append_value_text(std::string& out, const Column& col, size_t i) {
  if (col.is_null(i)) return false;
  return visit_dtype(col.dtype(), [&](auto tag) -> bool {
    constexpr DType T = decltype(tag)::kType;
    using Storage = typename decltype(tag)::Storage;
    if constexpr (T == DType::Null) {
      return false;
    } else if constexpr (T == DType::Boolean) {
      out += col.bool_at(i) ? "true" : "false";
    } else if constexpr (is_signed_integer(T)) {
      append_int(out, col.values<Storage>()[i]);
    } else if constexpr (is_unsigned_integer(T)) {
      append_uint(out, col.values<Storage>()[i]);
    } else if constexpr (is_float(T)) {
      append_double_shortest(out, col.double_at(i), false);
    } else if constexpr (T == DType::String) {
      out += col.string_at(i);
    } else if constexpr (T == DType::Date) {
      append_date_iso(out, col.values<int32_t>()[i]);
    } else if constexpr (T == DType::Datetime) {
      append_datetime_text(out, col.values<int64_t>()[i], col.datetime(), 'T', FractionDigits::UnitIfNonZero, true);
    } else if constexpr (T == DType::Time) {
      append_time_iso(out, col.values<int64_t>()[i]);
    } else if constexpr (T == DType::Duration) {
      append_duration_iso(out, col.values<int64_t>()[i]);
    } else {
      static_assert(is_nested(T));
      append_json_value(out, col, i);
    }
    return true;
  });
}

std::string value_text(const Column& col, size_t i) {
  std::string s;
  append_value_text(s, col, i);
  return s;
}

}  // namespace gw
