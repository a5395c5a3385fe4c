// One cell seen without allocation (from a column row or a Value) and the conversions of such a cell
// to each dtype's payload. Casts and ValueColumnBuilder share these so both convert alike.
// Float to integer truncates toward zero; NaN, infinities and out-of-range values do not convert.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "frame/builder.h"
#include "frame/column.h"
#include "frame/value.h"

namespace gw::conv {

enum class Kind : uint8_t { Null, Bool, Int, UInt, Double, Str, Date, Datetime, Time, Duration, Nested };

struct Cell {
  Kind kind = Kind::Null;
  int64_t i = 0;  // Bool (0/1), Int, Date (days), Datetime/Time/Duration (micros)
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
};

Cell cell_at(const Column& col, size_t i);
Cell cell_of(const Value& v);

bool to_bool(const Cell& c, bool& out);
bool to_i64(const Cell& c, int64_t& out);
bool to_u64(const Cell& c, uint64_t& out);
bool to_f64(const Cell& c, double& out);
bool to_date(const Cell& c, int32_t& out);
bool to_datetime(const Cell& c, int64_t& out);
bool to_time(const Cell& c, int64_t& out);
bool to_duration(const Cell& c, int64_t& out);
// Default text form (as value_text); Nested cells have no text here (callers use the column).
void append_text(std::string& out, const Cell& c);

namespace detail {

template <typename T, typename Get, typename Fail, typename Conv>
ColumnPtr convert_fixed(DType to, size_t n, Get& get, Fail& fail, Conv conv) {
  FixedColumnBuilder<T> b(to, n);
  for (size_t i = 0; i < n; ++i) {
    const Cell c = get(i);
    if (c.kind == Kind::Null) {
      b.append_null();
      continue;
    }
    T v{};
    if (conv(c, v)) {
      b.append(v);
    } else {
      if (!fail(i, c)) return nullptr;
      b.append_null();
    }
  }
  return b.finish();
}

template <typename T>
bool to_signed(const Cell& c, T& out) {
  int64_t v = 0;
  if (!to_i64(c, v) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

template <typename T>
bool to_unsigned(const Cell& c, T& out) {
  uint64_t v = 0;
  if (!to_u64(c, v) || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace detail

// Builds a column of dtype `to` from n cells given by get(i). A cell that does not convert calls
// fail(i, cell): true keeps going with a null, false stops and the result is nullptr.
template <typename Get, typename Fail>
ColumnPtr convert_cells(DType to, size_t n, Get get, Fail fail) {
  using detail::convert_fixed;
  return visit_dtype(to, [&](auto tag) -> ColumnPtr {
    constexpr DType T = decltype(tag)::kType;
    using Storage = typename decltype(tag)::Storage;
    if constexpr (T == DType::Boolean) {
      return convert_fixed<uint8_t>(to, n, get, fail, [](const Cell& c, uint8_t& o) {
        bool b = false;
        if (!to_bool(c, b)) return false;
        o = b ? 1 : 0;
        return true;
      });
    } else if constexpr (is_signed_integer(T)) {
      return convert_fixed<Storage>(to, n, get, fail, detail::to_signed<Storage>);
    } else if constexpr (is_unsigned_integer(T)) {
      return convert_fixed<Storage>(to, n, get, fail, detail::to_unsigned<Storage>);
    } else if constexpr (T == DType::Float32) {
      return convert_fixed<float>(to, n, get, fail, [](const Cell& c, float& o) {
        double d = 0;
        if (!to_f64(c, d)) return false;
        // Finite values beyond the float range do not convert (the narrowing would be undefined).
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return false;
        o = static_cast<float>(d);
        return true;
      });
    } else if constexpr (T == DType::Float64) {
      return convert_fixed<double>(to, n, get, fail, to_f64);
    } else if constexpr (T == DType::Date) {
      return convert_fixed<int32_t>(to, n, get, fail, to_date);
    } else if constexpr (T == DType::Datetime) {
      return convert_fixed<int64_t>(to, n, get, fail, to_datetime);
    } else if constexpr (T == DType::Time) {
      return convert_fixed<int64_t>(to, n, get, fail, to_time);
    } else if constexpr (T == DType::Duration) {
      return convert_fixed<int64_t>(to, n, get, fail, to_duration);
    } else if constexpr (T == DType::String) {
      StringColumnBuilder b(n);
      std::string tmp;
      for (size_t i = 0; i < n; ++i) {
        const Cell c = get(i);
        if (c.kind == Kind::Null) {
          b.append_null();
        } else if (c.kind == Kind::Str) {
          b.append(c.s);
        } else if (c.kind == Kind::Nested) {
          if (!fail(i, c)) return nullptr;
          b.append_null();
        } else {
          tmp.clear();
          append_text(tmp, c);
          b.append(tmp);
        }
      }
      return b.finish();
    } else {
      static_assert(T == DType::Null || is_nested(T));
      // No scalar converts into these: every present cell fails.
      for (size_t i = 0; i < n; ++i) {
        const Cell c = get(i);
        if (c.kind != Kind::Null && !fail(i, c)) return nullptr;
      }
      return Column::nulls(to, n);
    }
  });
}

}  // namespace gw::conv
