// Column builders: append values (or nulls) one by one, then finish() into an immutable ColumnPtr.
// Typed builders avoid a type switch per value; ValueColumnBuilder takes mixed Values and picks the
// narrowest dtype that holds them all (bool < int64 < float64; dates stay dates; any text or a mix of
// kinds that no numeric type holds gives String, each value in its text form).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/column.h"
#include "frame/value.h"
#include "base/result.h"

namespace gw {

// Fixed-width values: T is the C++ type of the dtype (bool stored as uint8_t, Date as int32_t,
// Datetime/Time/Duration as int64_t).
template <typename T>
class FixedColumnBuilder {
 public:
  explicit FixedColumnBuilder(DType dtype, size_t reserve = 0);
  void append(T v) {
    if ((len_ + 1) * sizeof(T) > bytes_.size()) grow(len_ + 1);
    std::memcpy(bytes_.data() + len_ * sizeof(T), &v, sizeof(T));
    if (nulls_ != 0) push_valid(true);
    ++len_;
  }
  void append_null();
  void reserve(size_t n);
  size_t size() const { return len_; }
  ColumnPtr finish();

 private:
  void grow(size_t min_values);
  void push_valid(bool valid) {
    if ((len_ & 7) == 0) validity_.push_back(0);
    if (valid) validity_.back() |= static_cast<uint8_t>(1u << (len_ & 7));
  }

  DType dtype_;
  // The value buffer in its final byte form (handed to the column without a copy); its size is the
  // capacity, len_ the number of values written.
  std::vector<uint8_t> bytes_;
  size_t len_ = 0;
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
  void append(std::string_view s) {
    if (!s.empty()) chars_.insert(chars_.end(), s.begin(), s.end());
    if (nulls_ != 0) push_valid(true);
    push_offset();
  }
  void append_null();
  size_t size() const { return len_; }
  ColumnPtr finish();

 private:
  void push_offset() {
    if ((len_ + 2) * sizeof(uint64_t) > offsets_.size()) grow(len_ + 2);
    const uint64_t end = chars_.size();
    std::memcpy(offsets_.data() + (len_ + 1) * sizeof(uint64_t), &end, sizeof(end));
    ++len_;
  }
  void push_valid(bool valid) {
    if ((len_ & 7) == 0) validity_.push_back(0);
    if (valid) validity_.back() |= static_cast<uint8_t>(1u << (len_ & 7));
  }
  void grow(size_t min_entries);

  // uint64 offsets in their final byte form (len_+1 entries used, the rest is spare capacity).
  std::vector<uint8_t> offsets_;
  size_t len_ = 0;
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
// A fixed-width column of `dtype` (T as for FixedColumnBuilder); nullopt entries are nulls.
template <typename T, typename In = T>
ColumnPtr make_fixed_column(DType dtype, const std::vector<std::optional<In>>& values) {
  FixedColumnBuilder<T> b(dtype, values.size());
  for (const auto& v : values) {
    if (v) {
      b.append(static_cast<T>(*v));
    } else {
      b.append_null();
    }
  }
  return b.finish();
}
ColumnPtr make_column(DType dtype, const std::vector<Value>& values);

// Nested columns for readers of nested data. A List row i holds values[offsets[i], offsets[i+1]);
// offsets has rows+1 non-decreasing entries within values. A Struct's children all have the struct's
// length (row i of the struct is row i of each child). `valid` (empty = all valid) marks present rows.
Result<ColumnPtr> make_list_column(const std::vector<uint64_t>& offsets, ColumnPtr values,
                                   const std::vector<bool>& valid = {});
Result<ColumnPtr> make_struct_column(std::vector<std::string> field_names, std::vector<ColumnPtr> children,
                                     size_t length, const std::vector<bool>& valid = {});

}  // namespace gw
