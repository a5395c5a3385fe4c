// Column: an immutable, shareable array of values of one DType, stored Arrow-like: an optional
// validity bitmap (absent = no nulls), one contiguous value buffer, and for strings an offsets array
// into one byte buffer. Columns are held as ColumnPtr (shared_ptr<const Column>); slicing shares the
// buffers and never copies. Columns are built with the builders in builder.h.
// A String column may instead be dictionary-encoded: each row holds a uint32 index into a plain String
// column (the dictionary) that many columns may share, so a text repeated over many cells (a workbook's
// shared string, a Parquet dictionary entry) is stored once. Its dtype is still String and string_at,
// slice, take, filter and concat work as for any string column; only offsets() and chars() do not exist
// for it: code that needs the contiguous layout calls plain_strings() first.
// Thread safety: a Column is immutable after construction and may be read from any thread.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dtype.h"

namespace gw {

class Column;
using ColumnPtr = std::shared_ptr<const Column>;

// A reference-counted byte buffer shared between a column and its slices.
struct Buffer {
  std::vector<uint8_t> bytes;
};
using BufferPtr = std::shared_ptr<const Buffer>;

class Column {
 public:
  // Low-level constructor used by builders and casts. `validity` may be null (all valid); bit i of the
  // bitmap (LSB first) is for value offset+i. For String/List, `data` holds uint64 offsets (size+1
  // entries starting at `offset`) and `chars` holds the bytes (String) or `children[0]` the values
  // (List). Struct uses `children` and `field_names`; its children are aligned with the struct's rows
  // (row i is row i of each child, whatever `offset` is) and `offset` applies to its validity only.
  Column(DType dtype, size_t length, size_t offset, BufferPtr validity, BufferPtr data, BufferPtr chars,
         std::vector<ColumnPtr> children = {}, std::vector<std::string> field_names = {});

  // A column of `length` nulls of the given dtype.
  static ColumnPtr nulls(DType dtype, size_t length);

  DType dtype() const { return dtype_; }
  size_t size() const { return length_; }
  size_t null_count() const { return null_count_; }
  bool is_null(size_t i) const;
  bool is_valid(size_t i) const { return !is_null(i); }

  // Typed access; the caller checks dtype() first (debug builds assert).
  bool bool_at(size_t i) const;
  // Any integer dtype widened to int64 (UInt64 above INT64_MAX wraps: use uint_at), and the int64 payload
  // of Date (days), Datetime (in its unit, see datetime()), Time and Duration (microseconds).
  int64_t int_at(size_t i) const;
  uint64_t uint_at(size_t i) const;
  // Float32/Float64 as double; integer dtypes converted.
  double double_at(size_t i) const;
  std::string_view string_at(size_t i) const;
  // List: the child slice of row i.
  ColumnPtr list_at(size_t i) const;

  // Raw typed pointer to the first value of this (possibly sliced) column, for fixed-width dtypes.
  template <typename T>
  const T* values() const {
    return reinterpret_cast<const T*>(data_->bytes.data()) + offset_;
  }
  // String offsets of this column (size()+1 entries; not rebased: subtract offsets()[0] for lengths).
  // Plain layout only (not for a dictionary-encoded column).
  const uint64_t* offsets() const {
    assert(!dictionary_ && "offsets() of a dictionary-encoded column: read through string_at or plain_strings");
    return reinterpret_cast<const uint64_t*>(data_->bytes.data()) + offset_;
  }
  const char* chars() const {
    assert(!dictionary_ && "chars() of a dictionary-encoded column: read through string_at or plain_strings");
    return reinterpret_cast<const char*>(chars_->bytes.data());
  }

  // A dictionary-encoded String column of `length` rows: `indices` holds one uint32 per row (a null row's
  // index is never read: string_at gives "" as for a plain null), `dictionary` is a plain String
  // column without nulls. Indices out of range are a fault of the caller and stop the process.
  static ColumnPtr dictionary_strings(size_t length, BufferPtr validity, BufferPtr indices, ColumnPtr dictionary);
  bool is_dictionary() const { return dictionary_ != nullptr; }
  // The shared dictionary and this column's indices into it (size() entries); dictionary-encoded only.
  const ColumnPtr& dictionary() const { return dictionary_; }
  const uint32_t* dictionary_indices() const { return values<uint32_t>(); }

  const std::vector<ColumnPtr>& children() const { return children_; }
  const std::vector<std::string>& field_names() const { return field_names_; }

  // Zero-copy slice [offset, offset+length), clamped to the column.
  ColumnPtr slice(size_t offset, size_t length) const;
  // Gather rows by index (copies). An index of SIZE_MAX gives a null.
  ColumnPtr take(const std::vector<size_t>& indices) const;
  // Keep rows whose mask byte is non-zero (copies). mask.size() must equal size().
  ColumnPtr filter(const std::vector<uint8_t>& mask) const;

  // Bytes held by this column's buffers (shared buffers counted whole; a dictionary counted whole).
  size_t memory_bytes() const;

  // Unit and zone of a Datetime column (microseconds, no zone unless set); slices and gathers keep it.
  const DatetimeMeta& datetime() const { return datetime_; }
  // This column's values and buffers under another unit and zone (nothing is converted or copied).
  ColumnPtr with_datetime(DatetimeMeta meta) const;

 private:
  Column(size_t length, size_t offset, BufferPtr validity, BufferPtr indices, ColumnPtr dictionary);

  DType dtype_;
  size_t length_;
  size_t offset_;
  BufferPtr validity_;
  BufferPtr data_;
  BufferPtr chars_;
  std::vector<ColumnPtr> children_;
  std::vector<std::string> field_names_;
  ColumnPtr dictionary_;   // set for a dictionary-encoded String column (data_ then holds uint32 indices)
  size_t null_count_ = 0;  // counted once at construction
  DatetimeMeta datetime_;
};

// The column itself when it is not a dictionary-encoded String column, else its values in the plain
// layout (offsets + one byte buffer), for code that needs the bytes contiguous.
ColumnPtr plain_strings(const ColumnPtr& column);

}  // namespace gw
