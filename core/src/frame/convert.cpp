// Cell conversions shared by casts and the value builder.
#include "frame/convert.h"

#include <cmath>
#include <limits>

#include "base/time/civil_date.h"
#include "frame/parse.h"
#include "frame/value_text.h"

namespace gw::conv {
namespace {

// Tested in 64 bits before narrowing, so a day count outside int32 is refused instead of wrapping.
bool fits_i32(int64_t v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }

// An unsigned value as a cell: Int when it fits in int64, so ordinary numbers show one integer kind.
void set_unsigned(Cell& c, uint64_t u) {
  // Kind::UInt therefore always means a value above INT64_MAX, which to_bool and to_i64 rely on. 5
  // becomes an Int cell, 9223372036854775808 a UInt cell.
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    c.kind = Kind::Int;
    c.i = static_cast<int64_t>(u);
  } else {
    c.kind = Kind::UInt;
    c.u = u;
  }
}

}  // namespace

// A null row gives the default cell, whose kind is Null. A string cell holds only a view, so it
// must not outlive the column's text.
Cell cell_at(const Column& col, size_t i) {
  Cell c;
  if (col.is_null(i)) return c;
  visit_dtype(col.dtype(), [&](auto tag) {
    constexpr DType T = decltype(tag)::kType;
    using Storage = typename decltype(tag)::Storage;
    if constexpr (T == DType::Null) {
      // stays null
    } else if constexpr (T == DType::Boolean) {
      c.kind = Kind::Bool;
      c.i = col.bool_at(i) ? 1 : 0;
    } else if constexpr (T == DType::UInt64) {
      // Has to come before the general integer branch, whose cast to int64 would turn large values
      // negative.
      set_unsigned(c, col.uint_at(i));
    } else if constexpr (is_integer(T)) {
      c.kind = Kind::Int;
      c.i = static_cast<int64_t>(col.values<Storage>()[i]);
    } else if constexpr (is_float(T)) {
      c.kind = Kind::Double;
      c.d = col.double_at(i);
    } else if constexpr (T == DType::String) {
      c.kind = Kind::Str;
      c.s = col.string_at(i);
    } else if constexpr (is_temporal(T)) {
      c.kind = T == DType::Date ? Kind::Date
               : T == DType::Datetime ? Kind::Datetime
               : T == DType::Time ? Kind::Time
                                  : Kind::Duration;
      c.i = static_cast<int64_t>(col.values<Storage>()[i]);
      // The stored number depends on the column's unit and zone. Converting it here lets the rest
      // of the code treat each Datetime cell as wall-clock microseconds.
      if constexpr (T == DType::Datetime) c.i = datetime_wall_micros(c.i, col.datetime());
    } else {
      static_assert(is_nested(T));
      c.kind = Kind::Nested;
    }
  });
  return c;
}

// The case numbers follow the order of the alternatives in Value and must change with it: std::get
// throws when the type does not match the index. A string cell views the text inside v, so v must
// outlive the cell.
Cell cell_of(const Value& v) {
  Cell c;
  switch (v.index()) {
    case 0: break;
    case 1: c.kind = Kind::Bool; c.i = std::get<bool>(v) ? 1 : 0; break;
    case 2: c.kind = Kind::Int; c.i = std::get<int64_t>(v); break;
    case 3: set_unsigned(c, std::get<uint64_t>(v)); break;
    case 4: c.kind = Kind::Double; c.d = std::get<double>(v); break;
    case 5: c.kind = Kind::Str; c.s = std::get<std::string>(v); break;
    case 6: c.kind = Kind::Date; c.i = std::get<DateValue>(v).days; break;
    case 7: c.kind = Kind::Datetime; c.i = std::get<DatetimeValue>(v).micros; break;
    case 8: c.kind = Kind::Time; c.i = std::get<TimeValue>(v).micros; break;
    case 9: c.kind = Kind::Duration; c.i = std::get<DurationValue>(v).micros; break;
    default: break;
  }
  return c;
}

bool to_bool(const Cell& c, bool& out) {
  switch (c.kind) {
    case Kind::Bool:
    case Kind::Int: out = c.i != 0; return true;
    // Always true, because a UInt cell is above INT64_MAX and so never zero.
    case Kind::UInt: out = true; return true;
    case Kind::Double:
      // NaN compares unequal to 0 and would otherwise pass as true.
      if (std::isnan(c.d)) return false;
      out = c.d != 0.0;
      return true;
    case Kind::Str: return parse_bool(c.s, out);
    default: return false;
  }
}

bool to_i64(const Cell& c, int64_t& out) {
  switch (c.kind) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Date:
    case Kind::Datetime:
    case Kind::Time:
    case Kind::Duration: out = c.i; return true;
    case Kind::UInt: return false;  // above INT64_MAX by construction
    case Kind::Double: {
      const double t = std::trunc(c.d);
      // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is exclusive because
      // INT64_MAX itself would round up to 2^63. The negated test also refuses NaN, for which
      // every comparison is false. 3.9 gives 3 and -2.7 gives -2.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return false;
      out = static_cast<int64_t>(t);
      return true;
    }
    case Kind::Str: return parse_int64(c.s, out);
    default: return false;
  }
}

bool to_u64(const Cell& c, uint64_t& out) {
  switch (c.kind) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Date:
    case Kind::Datetime:
    case Kind::Time:
    case Kind::Duration:
      if (c.i < 0) return false;
      out = static_cast<uint64_t>(c.i);
      return true;
    case Kind::UInt: out = c.u; return true;
    case Kind::Double: {
      const double t = std::trunc(c.d);
      // The test runs after truncation, so -0.5 becomes -0.0, passes and gives 0, while -1.0
      // fails. The upper bound is 2^64, exclusive.
      if (!(t >= 0.0 && t < 18446744073709551616.0)) return false;
      out = static_cast<uint64_t>(t);
      return true;
    }
    case Kind::Str: return parse_uint64(c.s, out);
    default: return false;
  }
}

// Integers beyond 2^53 may be rounded to the nearest double. NaN and infinities held in a Double
// cell pass through unchanged.
bool to_f64(const Cell& c, double& out) {
  switch (c.kind) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Date:
    case Kind::Datetime:
    case Kind::Time:
    case Kind::Duration: out = static_cast<double>(c.i); return true;
    case Kind::UInt: out = static_cast<double>(c.u); return true;
    case Kind::Double: out = c.d; return true;
    case Kind::Str: return parse_double(c.s, out);
    default: return false;
  }
}

bool to_date(const Cell& c, int32_t& out) {
  switch (c.kind) {
    case Kind::Date:
    case Kind::Int:
      if (!fits_i32(c.i)) return false;
      out = static_cast<int32_t>(c.i);
      return true;
    case Kind::Datetime: {
      // Rounds down, not toward zero, so a moment before day 0 falls on its own day: -1
      // microsecond belongs to day -1, where plain division would give day 0.
      const int64_t days = floor_div(c.i, kMicrosPerDay);
      if (!fits_i32(days)) return false;
      out = static_cast<int32_t>(days);
      return true;
    }
    case Kind::Str: {
      if (parse_date_iso(c.s, out)) return true;
      // A date-time text at midnight (the text form of a Datetime holding a date) is a date too.
      int64_t micros = 0;
      // The text counts as midnight only when rounding down to whole days and multiplying back
      // returns the same number.
      if (!parse_datetime_iso(c.s, micros) || floor_div(micros, kMicrosPerDay) * kMicrosPerDay != micros) {
        return false;
      }
      // Plain division is exact here, since the check above left no remainder.
      out = static_cast<int32_t>(micros / kMicrosPerDay);
      return true;
    }
    default: return false;
  }
}

// An Int is read as microseconds and a Date as the midnight that starts it. Time, Duration and the
// remaining kinds do not convert.
bool to_datetime(const Cell& c, int64_t& out) {
  switch (c.kind) {
    case Kind::Datetime:
    case Kind::Int: out = c.i; return true;
    case Kind::Date: out = c.i * kMicrosPerDay; return true;
    case Kind::Str: return parse_datetime_iso(c.s, out);
    default: return false;
  }
}

bool to_time(const Cell& c, int64_t& out) {
  switch (c.kind) {
    case Kind::Time:
    case Kind::Int:
      // A time of day lies in the half-open range from 0 up to, but not including, one full day.
      if (c.i < 0 || c.i >= kMicrosPerDay) return false;
      out = c.i;
      return true;
    // Taking away the whole days, rounded down, leaves a value within the day even for negative
    // input: -1 gives the last microsecond of the day before.
    case Kind::Datetime: out = c.i - floor_div(c.i, kMicrosPerDay) * kMicrosPerDay; return true;
    case Kind::Str: return parse_time_iso(c.s, out);
    default: return false;
  }
}

// An Int is read as microseconds. Text is not parsed here, so a string cell always fails.
bool to_duration(const Cell& c, int64_t& out) {
  switch (c.kind) {
    case Kind::Duration:
    case Kind::Time:
    case Kind::Int: out = c.i; return true;
    default: return false;
  }
}

// Appends without clearing, so a caller that reuses a buffer must clear it first. Null and Nested
// cells add nothing, which makes a null look the same as an empty string; callers test the kind
// beforehand.
void append_text(std::string& out, const Cell& c) {
  switch (c.kind) {
    case Kind::Null:
    case Kind::Nested: return;
    case Kind::Bool: out += c.i ? "true" : "false"; return;
    case Kind::Int: append_int(out, c.i); return;
    case Kind::UInt: append_uint(out, c.u); return;
    case Kind::Double: append_double_shortest(out, c.d, false); return;
    case Kind::Str: out += c.s; return;
    case Kind::Date: append_date_iso(out, static_cast<int32_t>(c.i)); return;
    case Kind::Datetime: append_datetime_iso(out, c.i); return;
    case Kind::Time: append_time_iso(out, c.i); return;
    case Kind::Duration: append_duration_iso(out, c.i); return;
  }
}

}  // namespace gw::conv
