// value_at: one row of a column as a tagged Value.
#include "frame/value.h"

#include <limits>

#include "frame/column.h"
#include "frame/value_text.h"

namespace gw {

Value value_at(const Column& col, size_t i) {
  if (col.is_null(i)) return Value{};
  switch (col.dtype()) {
    case DType::Null: return Value{};
    case DType::Boolean: return Value{col.bool_at(i)};
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32: return Value{col.int_at(i)};
    case DType::UInt64: {
      // Values that fit stay int64 so callers see one integer kind for ordinary numbers.
      const uint64_t u = col.uint_at(i);
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value{static_cast<int64_t>(u)};
      return Value{u};
    }
    case DType::Float32:
    case DType::Float64: return Value{col.double_at(i)};
    case DType::String: return Value{std::string(col.string_at(i))};
    case DType::Date: return Value{DateValue{col.values<int32_t>()[i]}};
    case DType::Datetime: return Value{DatetimeValue{col.values<int64_t>()[i]}};
    case DType::Time: return Value{TimeValue{col.values<int64_t>()[i]}};
    case DType::Duration: return Value{DurationValue{col.values<int64_t>()[i]}};
    case DType::List:
    case DType::Struct: {
      std::string json;
      append_json_value(json, col, i);
      return Value{std::move(json)};
    }
  }
  return Value{};
}

}  // namespace gw
