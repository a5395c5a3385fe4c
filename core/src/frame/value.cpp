// value_at: one row of a column as a tagged Value.
#include "frame/value.h"

#include <limits>

#include "frame/column.h"
#include "frame/value_text.h"

namespace gw {

// Reads one cell into the variant: nulls become monostate, then the dtype picks the alternative.
// Widths collapse on the way, integers to int64 and floats to double, so the column's exact dtype
// can't be recovered from the Value. List and Struct cells come out as strings, just like String
// cells.
Value value_at(const Column& col, size_t i) {
  if (col.is_null(i)) return Value{};
  return visit_dtype(col.dtype(), [&](auto tag) -> Value {
    constexpr DType T = decltype(tag)::kType;
    using Storage = typename decltype(tag)::Storage;
    if constexpr (T == DType::Null) {
      return Value{};
    } else if constexpr (T == DType::Boolean) {
      return Value{col.bool_at(i)};
    } else if constexpr (T == DType::UInt64) {
      // Values that fit stay int64 so callers see one integer kind for ordinary numbers.
      const uint64_t u = col.uint_at(i);
      // 9223372036854775807 is the last value returned as int64; one more comes back as uint64.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value{static_cast<int64_t>(u)};
      return Value{u};
    } else if constexpr (is_integer(T)) {
      // Has to follow the UInt64 branch: is_integer holds for that type too, and this cast would
      // turn its upper half negative.
      return Value{static_cast<int64_t>(col.values<Storage>()[i])};
    } else if constexpr (is_float(T)) {
      return Value{col.double_at(i)};
    } else if constexpr (T == DType::String) {
      return Value{std::string(col.string_at(i))};
    } else if constexpr (T == DType::Date) {
      return Value{DateValue{col.values<int32_t>()[i]}};
    } else if constexpr (T == DType::Datetime) {
      // DatetimeValue carries no unit or zone, so both are applied here: 05:05 UTC in a "+03:00"
      // column yields the microseconds of 08:05.
      return Value{DatetimeValue{datetime_wall_micros(col.values<int64_t>()[i], col.datetime())}};
    } else if constexpr (T == DType::Time) {
      return Value{TimeValue{col.values<int64_t>()[i]}};
    } else if constexpr (T == DType::Duration) {
      return Value{DurationValue{col.values<int64_t>()[i]}};
    } else {
      static_assert(is_nested(T));
      std::string json;
      append_json_value(json, col, i);
      return Value{std::move(json)};
    }
  });
}

}  // namespace gw
