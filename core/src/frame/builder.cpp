// Column builders: typed fixed-width and string builders that hand their buffers to the column
// without copying, and the mixed-value builder that picks the narrowest dtype for its values.
#include "frame/builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "frame/bitmap.h"
#include "frame/convert.h"

namespace gw {
namespace {

// Collects values into growing byte vectors and turns them into immutable columns, moving the
// vectors into shared buffers. In the fixed and string builders the size of the value or offset
// vector is capacity, and len_ says how much of it is in use, so finish trims before handing over.
// A validity bitmap exists only from the first null on. The mixed-value builder keeps whole values
// instead and settles the dtype at the end. The free functions build a column in one call, and
// those for lists and structs check the shape of their parts first.
BufferPtr make_buffer(std::vector<uint8_t>&& bytes) {
  return std::make_shared<const Buffer>(Buffer{std::move(bytes)});
}

}  // namespace

// ---- FixedColumnBuilder ----

template <typename T>
FixedColumnBuilder<T>::FixedColumnBuilder(DType dtype, size_t reserve) : dtype_(dtype) {
  if (static_cast<size_t>(fixed_width(dtype)) != sizeof(T)) {
    // A builder whose C++ type does not match its dtype would make a column read out of bounds.
    std::fprintf(stderr, "gridwell: FixedColumnBuilder of %zu-byte values used for dtype %s\n", sizeof(T),
                 std::string(dtype_name(dtype)).c_str());
    std::abort();
  }
  // This makes room but adds no values: a reserve of 100 int32 values gives 400 bytes while len_
  // stays 0.
  if (reserve) bytes_.resize(reserve * sizeof(T));
}

// At least doubles the capacity, with a floor of 16 values, so that repeated appends seldom
// reallocate. An empty int64 builder goes to 128 bytes, then to 256; a larger min_values wins over
// doubling.
template <typename T>
void FixedColumnBuilder<T>::grow(size_t min_values) {
  const size_t cap = bytes_.size() / sizeof(T);
  bytes_.resize(std::max({min_values, cap * 2, size_t{16}}) * sizeof(T));
}

// n is the total number of values to hold, not a number on top of those present; a smaller n
// changes nothing.
template <typename T>
void FixedColumnBuilder<T>::reserve(size_t n) {
  if (n * sizeof(T) > bytes_.size()) bytes_.resize(n * sizeof(T));
}

template <typename T>
void FixedColumnBuilder<T>::append_null() {
  if ((len_ + 1) * sizeof(T) > bytes_.size()) grow(len_ + 1);
  // A null takes a slot as well, so that value i stays at byte i * sizeof(T).
  std::memset(bytes_.data() + len_ * sizeof(T), 0, sizeof(T));
  if (nulls_ == 0) {
    // First null: the bitmap so far is all ones.
    validity_.assign(bitmap::bytes_for(len_), 0xFF);
    // The unused high bits of the last byte must be 0, because bitmap::push only sets bits and
    // would leave a later null marked as present. With len_ = 10 there are two bytes, and the last
    // becomes 0x03.
    if (len_ & 7) validity_.back() = static_cast<uint8_t>((1u << (len_ & 7)) - 1);
  }
  push_valid(false);
  ++nulls_;
  ++len_;
}

template <typename T>
ColumnPtr FixedColumnBuilder<T>::finish() {
  // Cuts the spare capacity off, so the buffer holds exactly len_ values.
  bytes_.resize(len_ * sizeof(T));
  BufferPtr validity = nulls_ ? make_buffer(std::move(validity_)) : nullptr;
  auto col = std::make_shared<const Column>(dtype_, len_, 0, std::move(validity), make_buffer(std::move(bytes_)),
                                            nullptr);
  // Moved-from vectors have no specified content, so they are reset along with the counters; the
  // builder can then start a new column.
  bytes_ = {};
  validity_ = {};
  len_ = 0;
  nulls_ = 0;
  return col;
}

// The member templates are defined in this source file, so a value type needs its instantiation
// here for other sources to link against them.
template class FixedColumnBuilder<uint8_t>;
template class FixedColumnBuilder<int8_t>;
template class FixedColumnBuilder<int16_t>;
template class FixedColumnBuilder<uint16_t>;
template class FixedColumnBuilder<int32_t>;
template class FixedColumnBuilder<uint32_t>;
template class FixedColumnBuilder<int64_t>;
template class FixedColumnBuilder<uint64_t>;
template class FixedColumnBuilder<float>;
template class FixedColumnBuilder<double>;

// ---- StringColumnBuilder ----

StringColumnBuilder::StringColumnBuilder(size_t reserve_rows, size_t reserve_bytes) {
  // n strings need n + 1 offsets: 100 rows give 101 entries, and a reserve of 0 still gives 8.
  offsets_.resize((std::max(reserve_rows, size_t{7}) + 1) * sizeof(uint64_t));  // entry 0 is 0
  chars_.reserve(reserve_bytes);
}

// Counts offset entries, not rows. Unlike the fixed builder it needs no floor, since the
// constructor and finish leave at least 8 entries to double.
void StringColumnBuilder::grow(size_t min_entries) {
  const size_t cap = offsets_.size() / sizeof(uint64_t);
  offsets_.resize(std::max(min_entries, cap * 2) * sizeof(uint64_t));
}

void StringColumnBuilder::append_null() {
  if (nulls_ == 0) {
    validity_.assign(bitmap::bytes_for(len_), 0xFF);
    if (len_ & 7) validity_.back() = static_cast<uint8_t>((1u << (len_ & 7)) - 1);
  }
  push_valid(false);
  ++nulls_;
  // A null adds no characters but still gets its offset entry, as len_ rows take len_ + 1 offsets.
  push_offset();
}

ColumnPtr StringColumnBuilder::finish() {
  offsets_.resize((len_ + 1) * sizeof(uint64_t));
  BufferPtr validity = nulls_ ? make_buffer(std::move(validity_)) : nullptr;
  auto col = std::make_shared<const Column>(DType::String, len_, 0, std::move(validity),
                                            make_buffer(std::move(offsets_)), make_buffer(std::move(chars_)));
  // The offsets go back to eight zero entries rather than to none: entry 0 has to be 0 for the
  // next column, and grow doubles what is there.
  offsets_.assign(8 * sizeof(uint64_t), 0);
  chars_ = {};
  validity_ = {};
  len_ = 0;
  nulls_ = 0;
  return col;
}

// ---- ValueColumnBuilder ----

namespace {

ColumnPtr build_from_values(const std::vector<Value>& values, DType dtype) {
  return conv::convert_cells(
      dtype, values.size(), [&](size_t i) { return conv::cell_of(values[i]); },
      [](size_t, const conv::Cell&) { return true; });
}

// Notes in one pass which kinds of value occur, then picks a dtype that covers them. Integers with
// floats give Float64, dates with date-times give Datetime, and other mixtures, such as a boolean
// with an integer, give String. The case numbers are positions in the Value variant, so reordering
// its alternatives would break this switch.
DType natural_dtype(const std::vector<Value>& values, DType null_dtype) {
  bool any = false, b = false, i = false, neg = false, big = false, f = false, s = false;
  bool date = false, dt = false, tm = false, dur = false;
  for (const Value& v : values) {
    switch (v.index()) {
      // Skips the any flag below, so a list holding only such values, or nothing, gets null_dtype.
      case 0: continue;
      case 1: b = true; break;
      case 2:
        i = true;
        if (std::get<int64_t>(v) < 0) neg = true;
        break;
      case 3:
        i = true;
        // An unsigned value up to the int64 maximum does not force UInt64; 5 stored as uint64_t
        // still gives Int64.
        if (std::get<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) big = true;
        break;
      case 4: f = true; break;
      case 5: s = true; break;
      case 6: date = true; break;
      case 7: dt = true; break;
      case 8: tm = true; break;
      case 9: dur = true; break;
      default: s = true; break;
    }
    any = true;
  }
  if (!any) return null_dtype;
  const bool numeric = i || f;
  const bool temporal_dt = date || dt;
  const int kinds = (b ? 1 : 0) + (numeric ? 1 : 0) + (s ? 1 : 0) + (temporal_dt ? 1 : 0) + (tm ? 1 : 0) +
                    (dur ? 1 : 0);
  if (kinds > 1 || s) return DType::String;
  if (b) return DType::Boolean;
  if (numeric) {
    // No 64-bit integer type holds both -1 and 2^63, so such a mixture becomes Float64.
    if (f || (big && neg)) return DType::Float64;
    return big ? DType::UInt64 : DType::Int64;
  }
  if (temporal_dt) return dt ? DType::Datetime : DType::Date;
  if (tm) return DType::Time;
  return DType::Duration;
}

}  // namespace

void ValueColumnBuilder::append(Value v) { values_.push_back(std::move(v)); }

ColumnPtr ValueColumnBuilder::finish(DType null_dtype) {
  const DType t = natural_dtype(values_, null_dtype);
  ColumnPtr col = build_from_values(values_, t);
  // Cleared only after the build, which reads the cells out of values_ by index.
  values_.clear();
  return col;
}

// Takes the dtype from the caller without looking at the kinds of the values.
ColumnPtr ValueColumnBuilder::finish_as(DType dtype) {
  ColumnPtr col = build_from_values(values_, dtype);
  values_.clear();
  return col;
}

// ---- convenience constructors ----

ColumnPtr make_string_column(const std::vector<std::optional<std::string>>& values) {
  StringColumnBuilder b(values.size());
  for (const auto& v : values) {
    if (v) {
      b.append(*v);
    } else {
      b.append_null();
    }
  }
  return b.finish();
}

ColumnPtr make_int64_column(const std::vector<std::optional<int64_t>>& values) {
  return make_fixed_column<int64_t>(DType::Int64, values);
}
ColumnPtr make_float64_column(const std::vector<std::optional<double>>& values) {
  return make_fixed_column<double>(DType::Float64, values);
}
ColumnPtr make_bool_column(const std::vector<std::optional<bool>>& values) {
  return make_fixed_column<uint8_t>(DType::Boolean, values);
}
ColumnPtr make_date_column(const std::vector<std::optional<int32_t>>& days) {
  return make_fixed_column<int32_t>(DType::Date, days);
}

ColumnPtr make_column(DType dtype, const std::vector<Value>& values) { return build_from_values(values, dtype); }

namespace {
// Bitmap from a vector<bool>; nullptr when every row is valid.
BufferPtr validity_from(const std::vector<bool>& valid) {
  bool any_null = false;
  for (bool v : valid) any_null |= !v;
  // An empty vector ends here too, which lets callers leave validity out.
  if (!any_null) return nullptr;
  std::vector<uint8_t> bits(bitmap::bytes_for(valid.size()), 0);
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bitmap::set(bits.data(), i);
  }
  return make_buffer(std::move(bits));
}
}  // namespace

Result<ColumnPtr> make_list_column(const std::vector<uint64_t>& offsets, ColumnPtr values,
                                   const std::vector<bool>& valid) {
  if (!values) return make_error("list column without values");
  if (offsets.empty()) return make_error("list column without offsets");
  // Offsets 0, 2, 5 describe two rows: values 0 to 1 and values 2 to 4.
  const size_t rows = offsets.size() - 1;
  if (!valid.empty() && valid.size() != rows) return make_error("list column validity does not match its rows");
  for (size_t i = 0; i < rows; ++i) {
    if (offsets[i] > offsets[i + 1]) return make_error("list column offsets decrease");
  }
  // The offsets do not decrease, as checked above, so bounding the last one bounds them all.
  if (offsets.back() > values->size()) return make_error("list column offsets exceed its values");
  std::vector<uint8_t> bytes(offsets.size() * sizeof(uint64_t));
  std::memcpy(bytes.data(), offsets.data(), bytes.size());
  return ColumnPtr(std::make_shared<const Column>(DType::List, rows, 0, validity_from(valid),
                                                  make_buffer(std::move(bytes)), nullptr,
                                                  std::vector<ColumnPtr>{std::move(values)}));
}

Result<ColumnPtr> make_struct_column(std::vector<std::string> field_names, std::vector<ColumnPtr> children,
                                     size_t length, const std::vector<bool>& valid) {
  // Has to come first: the error text below indexes field_names with a position in children.
  if (field_names.size() != children.size()) return make_error("struct column names do not match its fields");
  if (!valid.empty() && valid.size() != length) return make_error("struct column validity does not match its rows");
  for (size_t i = 0; i < children.size(); ++i) {
    // The null test stands before the size is read. Children must match length, which is passed in
    // because a struct without fields has no child to take it from.
    if (!children[i] || children[i]->size() != length) {
      return make_error("struct field '" + field_names[i] + "' does not have " + std::to_string(length) + " rows");
    }
  }
  return ColumnPtr(std::make_shared<const Column>(DType::Struct, length, 0, validity_from(valid), nullptr, nullptr,
                                                  std::move(children), std::move(field_names)));
}

}  // namespace gw
