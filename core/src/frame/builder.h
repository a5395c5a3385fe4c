// Column builders: append values (or nulls) one by one, then finish() into an immutable ColumnPtr.
// Typed builders avoid a type switch per value; ValueColumnBuilder takes mixed Values and picks the
// narrowest dtype that holds them all (bool < int64 < float64; dates stay dates; any text or a mix of
// kinds that no numeric type holds gives String, each value in its text form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/column.h"
#include "frame/value.h"

namespace gw {

// Fixed-width values: T is the C++ type of the dtype (bool stored as uint8_t, Date as int32_t,
// Datetime/Time/Duration as int64_t).
template <typename T>
class FixedColumnBuilder {
 public:
  explicit FixedColumnBuilder(DType dtype, size_t reserve = 0);
  void append(T v);
  void append_null();
  void reserve(size_t n);
  size_t size() const { return values_.size(); }
  ColumnPtr finish();

 private:
  DType dtype_;
  std::vector<T> values_;
  std::vector<uint8_t> validity_;  // one bit per value, built lazily on the first null
  size_t nulls_ = 0;
};

using BoolColumnBuilder = FixedColumnBuilder<uint8_t>;      // construct with DType::Boolean
using Int64ColumnBuilder = FixedColumnBuilder<int64_t>;     // Int64, Datetime, Time, Duration
using Float64ColumnBuilder = FixedColumnBuilder<double>;    // Float64
using DateColumnBuilder = FixedColumnBuilder<int32_t>;      // Date

class StringColumnBuilder {
 public:
  explicit StringColumnBuilder(size_t reserve_rows = 0, size_t reserve_bytes = 0);
  void append(std::string_view s);
  void append_null();
  size_t size() const { return offsets_.size() - 1; }
  ColumnPtr finish();

 private:
  std::vector<uint64_t> offsets_{0};
  std::vector<uint8_t> chars_;
  std::vector<uint8_t> validity_;
  size_t nulls_ = 0;
};

class ValueColumnBuilder {
 public:
  void append(Value v);
  void append_null() { values_.emplace_back(); }
  size_t size() const { return values_.size(); }
  // Picks the dtype as described above; a column of only nulls is DType::Null... unless
  // `null_dtype` says otherwise.
  ColumnPtr finish(DType null_dtype = DType::Null);
  // Builds with a given dtype, converting each value leniently (failures become null).
  ColumnPtr finish_as(DType dtype);

 private:
  std::vector<Value> values_;
};

// Convenience constructors for tests and small tables.
ColumnPtr make_string_column(const std::vector<std::optional<std::string>>& values);
ColumnPtr make_int64_column(const std::vector<std::optional<int64_t>>& values);
ColumnPtr make_float64_column(const std::vector<std::optional<double>>& values);
ColumnPtr make_bool_column(const std::vector<std::optional<bool>>& values);
ColumnPtr make_date_column(const std::vector<std::optional<int32_t>>& days);
ColumnPtr make_column(DType dtype, const std::vector<Value>& values);

}  // namespace gw
