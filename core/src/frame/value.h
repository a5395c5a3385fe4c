// Value: one cell as a tagged value, for code that handles cells one at a time (readers of mixed
// workbook cells, expression evaluation, tests). Bulk code works on columns, not on Values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "frame/dtype.h"

namespace gw {

struct DateValue { int32_t days = 0; bool operator==(const DateValue&) const = default; };
struct DatetimeValue { int64_t micros = 0; bool operator==(const DatetimeValue&) const = default; };
struct TimeValue { int64_t micros = 0; bool operator==(const TimeValue&) const = default; };
struct DurationValue { int64_t micros = 0; bool operator==(const DurationValue&) const = default; };

// monostate is null.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, DateValue,
                           DatetimeValue, TimeValue, DurationValue>;

inline bool is_null(const Value& v) { return v.index() == 0; }

class Column;
// The value of row i of a column (List/Struct rows give their compact JSON text as a string).
Value value_at(const Column& col, size_t i);

}  // namespace gw
