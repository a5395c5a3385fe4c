// Column storage: construction (null count taken once), typed access, zero-copy slices and the
// copying gathers (take/filter). Struct children are aligned with the struct's rows (row i of the
// struct is row i of each child); its validity bitmap is indexed from `offset` like every other column.
#include "frame/column.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "frame/bitmap.h"
#include "util/run_context.h"

namespace gw {
namespace {

// Stand-in for an absent value buffer: one zero uint64, so offsets() of an empty column reads 0.
const BufferPtr& empty_buffer() {
  // One shared instance for all columns: memory_bytes() recognises it by pointer, so it must not
  // be created anew per call. Its eight bytes also satisfy the constructor's check that a plain
  // String or List column of no rows has one offset.
  static const BufferPtr kEmpty = std::make_shared<const Buffer>(Buffer{std::vector<uint8_t>(8, 0)});
  return kEmpty;
}

// Stand-in for an absent chars buffer.
const BufferPtr& no_chars() {
  static const BufferPtr kEmpty = std::make_shared<const Buffer>(Buffer{});
  // Shared for the same reason: memory_bytes() compares the pointer to leave it out of the total.
  return kEmpty;
}

// A column whose buffers are smaller than its shape says would read out of bounds later; stop at
// once instead (this is a fault in the code that built it, never a property of input data).
[[noreturn]] void shape_fault(DType dtype, const char* what) {
  std::fprintf(stderr, "gridwell: %s column built with a too small %s buffer\n", std::string(dtype_name(dtype)).c_str(),
               what);
  std::abort();
}

BufferPtr make_buffer(std::vector<uint8_t> bytes) { return std::make_shared<const Buffer>(Buffer{std::move(bytes)}); }

// Holds for the plain layout only: a dictionary-encoded column also has dtype String, but its data
// buffer holds uint32 indices, which is why the private constructor does not ask here.
bool has_offsets(DType t) { return t == DType::String || t == DType::List; }

// Copies `width`-byte values at `indices` (SIZE_MAX or out of range: zero).
std::vector<uint8_t> gather_fixed(const uint8_t* src, size_t src_len, size_t width,
                                  const std::vector<size_t>& indices) {
  // The vector starts zeroed, so a skipped row leaves a defined value behind its null bit.
  std::vector<uint8_t> out(indices.size() * width);
  uint8_t* dst = out.data();
  for (size_t k = 0; k < indices.size(); ++k) {
    const size_t i = indices[k];
    // `src` already points at the column's first row, so `i` is relative to the slice. With width
    // 4 and indices {2, SIZE_MAX}, bytes 8 to 11 land in 0 to 3 and bytes 4 to 7 stay zero.
    if (i < src_len) std::memcpy(dst + k * width, src + i * width, width);
  }
  return out;
}

}  // namespace

Column::Column(DType dtype, size_t length, size_t offset, BufferPtr validity, BufferPtr data, BufferPtr chars,
               std::vector<ColumnPtr> children, std::vector<std::string> field_names)
    : dtype_(dtype),
      length_(length),
      offset_(offset),
      validity_(std::move(validity)),
      data_(data ? std::move(data) : empty_buffer()),
      chars_(chars ? std::move(chars) : no_chars()),
      children_(std::move(children)),
      field_names_(std::move(field_names)) {
  // A Null column needs no bitmap, because is_null() answers from the dtype alone.
  if (dtype_ == DType::Null) {
    null_count_ = length_;
    validity_.reset();
    return;
  }
  // Buffers are measured from their start, not from the slice: offset 3 with length 2 needs 5
  // values, or 6 offsets.
  const size_t end = offset_ + length_;
  if (has_offsets(dtype_)) {
    if (data_->bytes.size() / sizeof(uint64_t) < end + 1) shape_fault(dtype_, "offsets");
    // offsets() already adds offset_, so entry length_ is the end of the last row; the size check
    // above has to come first to make that read valid. Only the two ends are compared, so whoever
    // builds the buffer must keep the entries between them non-decreasing.
    if (dtype_ == DType::String && (offsets()[length_] > chars_->bytes.size() || offsets()[0] > offsets()[length_])) {
      shape_fault(dtype_, "chars");
    }
    // Even a list column of no rows must bring a values child, since list_at() slices
    // children_[0].
    if (dtype_ == DType::List && (children_.empty() || offsets()[length_] > children_[0]->size())) {
      shape_fault(dtype_, "values");
    }
  } else if (dtype_ == DType::Struct) {
    // Children are measured against length_ rather than `end`, because slice() cuts them along
    // with the struct.
    for (const auto& c : children_) {
      if (!c || c->size() < length_) shape_fault(dtype_, "field");
    }
  } else if (data_->bytes.size() / static_cast<size_t>(fixed_width(dtype_)) < end) {
    shape_fault(dtype_, "value");
  }
  if (validity_) {
    if (validity_->bytes.size() < bitmap::bytes_for(end)) shape_fault(dtype_, "validity");
    // Counts just this column's window of bits, so a slice of a shared bitmap gets its own null
    // count and drops the bitmap when its rows are all present.
    null_count_ = length_ - bitmap::count_set(validity_->bytes.data(), offset_, length_);
    if (null_count_ == 0) validity_.reset();  // absent bitmap = no nulls
  }
}

// Dictionary layout. It checks buffer sizes but not index ranges: dictionary_strings() does that
// once, and slice() and take() pass on indices from a column already checked.
Column::Column(size_t length, size_t offset, BufferPtr validity, BufferPtr indices, ColumnPtr dictionary)
    : dtype_(DType::String),
      length_(length),
      offset_(offset),
      validity_(std::move(validity)),
      data_(indices ? std::move(indices) : empty_buffer()),
      chars_(no_chars()),
      dictionary_(std::move(dictionary)) {
  const size_t end = offset_ + length_;
  // One index per row, so `end` entries suffice, without the extra one that offsets need.
  if (data_->bytes.size() / sizeof(uint32_t) < end) shape_fault(dtype_, "indices");
  if (validity_) {
    if (validity_->bytes.size() < bitmap::bytes_for(end)) shape_fault(dtype_, "validity");
    null_count_ = length_ - bitmap::count_set(validity_->bytes.data(), offset_, length_);
    if (null_count_ == 0) validity_.reset();
  }
}

ColumnPtr Column::dictionary_strings(size_t length, BufferPtr validity, BufferPtr indices, ColumnPtr dictionary) {
  // The dictionary must be plain and free of nulls: string_at() then resolves a row in a single
  // further step, and the row bitmap alone decides what is null.
  if (!dictionary || dictionary->dtype() != DType::String || dictionary->is_dictionary() ||
      dictionary->null_count() != 0) {
    shape_fault(DType::String, "dictionary");
  }
  // Uses new because std::make_shared cannot reach the private constructor.
  ColumnPtr col(new Column(length, 0, std::move(validity), std::move(indices), std::move(dictionary)));
  // Every index a row may read must name an entry: checked once here, never per access.
  const uint32_t* idx = col->dictionary_indices();
  const size_t entries = col->dictionary_->size();
  for (size_t i = 0; i < length; ++i) {
    if (idx[i] >= entries && col->is_valid(i)) shape_fault(DType::String, "dictionary");
  }
  return col;
}

// Works in two passes, first summing the text sizes and then copying into a buffer of exactly that
// size. The result starts at offset 0 even when the input is a slice.
ColumnPtr plain_strings(const ColumnPtr& column) {
  if (!column || !column->is_dictionary()) return column;
  const size_t n = column->size();
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (column->is_valid(i)) total += column->string_at(i).size();
  }
  // Each row's text is copied: what the encoding saved is spent here, so the run pays for it.
  charge_work(total + (n + 1) * sizeof(uint64_t));
  std::vector<uint8_t> offs((n + 1) * sizeof(uint64_t));
  auto* off = reinterpret_cast<uint64_t*>(offs.data());
  std::vector<uint8_t> chars(total);
  uint64_t pos = 0;
  off[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    if (column->is_valid(i)) {
      const std::string_view s = column->string_at(i);
      // An empty view may carry a null pointer, which memcpy does not allow even for zero bytes.
      if (!s.empty()) std::memcpy(chars.data() + pos, s.data(), s.size());
      pos += s.size();
    }
    // Written for null rows too; repeating `pos` gives them an empty range and keeps the offsets
    // non-decreasing.
    off[i + 1] = pos;
  }
  BufferPtr validity;
  if (column->null_count() > 0) {
    // The bitmap is rebuilt rather than shared, because the source's bits start at its own offset
    // and these start at 0.
    std::vector<uint8_t> bits(bitmap::bytes_for(n), 0);
    for (size_t i = 0; i < n; ++i) {
      if (column->is_valid(i)) bitmap::set(bits.data(), i);
    }
    validity = make_buffer(std::move(bits));
  }
  return std::make_shared<const Column>(DType::String, n, 0, std::move(validity), make_buffer(std::move(offs)),
                                        make_buffer(std::move(chars)));
}

ColumnPtr Column::nulls(DType dtype, size_t length) {
  if (dtype == DType::Null) return std::make_shared<const Column>(DType::Null, length, 0, nullptr, nullptr, nullptr);
  // A cleared bit means null, so a zeroed bitmap marks every row; the constructor takes the null
  // count from it.
  BufferPtr validity = make_buffer(std::vector<uint8_t>(bitmap::bytes_for(length), 0));
  if (has_offsets(dtype)) {
    // With all offsets zero each row is an empty range, which fits the absent chars buffer or the
    // empty child.
    BufferPtr offsets = make_buffer(std::vector<uint8_t>((length + 1) * sizeof(uint64_t), 0));
    std::vector<ColumnPtr> children;
    // The constructor stops the process for a List without a values child, so an empty one is
    // supplied.
    if (dtype == DType::List) children.push_back(nulls(DType::Null, 0));
    return std::make_shared<const Column>(dtype, length, 0, std::move(validity), std::move(offsets), nullptr,
                                          std::move(children));
  }
  if (dtype == DType::Struct) {
    return std::make_shared<const Column>(dtype, length, 0, std::move(validity), nullptr, nullptr);
  }
  BufferPtr data = make_buffer(std::vector<uint8_t>(length * static_cast<size_t>(fixed_width(dtype)), 0));
  return std::make_shared<const Column>(dtype, length, 0, std::move(validity), std::move(data), nullptr);
}

bool Column::is_null(size_t i) const {
  if (dtype_ == DType::Null) return true;
  if (!validity_) return false;
  // The bitmap is not shifted for slices, since a slice may begin in the middle of a byte: row 0
  // of a slice taken at row 3 reads bit 3. `i` is not range-checked.
  return !bitmap::get(validity_->bytes.data(), offset_ + i);
}

bool Column::bool_at(size_t i) const {
  assert(dtype_ == DType::Boolean);
  return values<uint8_t>()[i] != 0;
}

namespace {
int64_t double_to_int64(double d) {
  // Written as a negated range test so that NaN also fails it. The upper bound is exclusive
  // because 2^63 is a valid double but one above INT64_MAX, and converting it would be undefined
  // behaviour. In range, the cast truncates toward zero: -2.7 gives -2.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(d);
}
}  // namespace

// Reads the stored value without looking at validity, so callers test is_null() first; a null row
// yields whatever its slot holds.
int64_t Column::int_at(size_t i) const {
  switch (dtype_) {
    case DType::Boolean:
    case DType::UInt8: return values<uint8_t>()[i];
    case DType::Int8: return values<int8_t>()[i];
    case DType::Int16: return values<int16_t>()[i];
    case DType::UInt16: return values<uint16_t>()[i];
    case DType::Int32:
    case DType::Date: return values<int32_t>()[i];
    case DType::UInt32: return values<uint32_t>()[i];
    case DType::Int64:
    case DType::Datetime:
    case DType::Time:
    case DType::Duration: return values<int64_t>()[i];
    case DType::UInt64: return static_cast<int64_t>(values<uint64_t>()[i]);
    case DType::Float32: return double_to_int64(values<float>()[i]);
    case DType::Float64: return double_to_int64(values<double>()[i]);
    default: assert(false && "int_at on a non-numeric column"); return 0;
  }
}

uint64_t Column::uint_at(size_t i) const {
  if (dtype_ == DType::UInt64) return values<uint64_t>()[i];
  // Negative values wrap: -1 becomes 2^64 - 1.
  return static_cast<uint64_t>(int_at(i));
}

double Column::double_at(size_t i) const {
  switch (dtype_) {
    case DType::Float32: return values<float>()[i];
    case DType::Float64: return values<double>()[i];
    // Needs its own case because int_at() would turn values above INT64_MAX negative.
    case DType::UInt64: return static_cast<double>(values<uint64_t>()[i]);
    default: return static_cast<double>(int_at(i));
  }
}

std::string_view Column::string_at(size_t i) const {
  assert(dtype_ == DType::String);
  // A null row's index is not kept in range (take and the producers leave it as it falls).
  if (dictionary_) return is_null(i) ? std::string_view() : dictionary_->string_at(values<uint32_t>()[i]);
  const uint64_t* off = offsets();
  // Offsets are absolute positions in the chars buffer, so chars() is not shifted for a slice.
  // Offsets {0, 3, 3, 8} give texts of 3, 0 and 5 bytes. The view points into the buffer and must
  // not outlive it.
  return std::string_view(chars() + off[i], static_cast<size_t>(off[i + 1] - off[i]));
}

ColumnPtr Column::list_at(size_t i) const {
  assert(dtype_ == DType::List && !children_.empty());
  const uint64_t* off = offsets();
  // Offsets index the whole child, which slice() leaves uncut for lists; the row shares the
  // child's buffers.
  return children_[0]->slice(static_cast<size_t>(off[i]), static_cast<size_t>(off[i + 1] - off[i]));
}

ColumnPtr Column::slice(size_t offset, size_t length) const {
  // Clamping the offset first keeps the subtraction below from wrapping, and comparing against the
  // remainder avoids overflow in offset + length. With 10 rows, slice(8, 5) gives 2 rows and
  // slice(12, 5) gives none.
  if (offset > length_) offset = length_;
  if (length > length_ - offset) length = length_ - offset;
  if (dictionary_) return ColumnPtr(new Column(length, offset_ + offset, validity_, data_, dictionary_));
  std::vector<ColumnPtr> children = children_;
  if (dtype_ == DType::Struct) {
    // Children are cut here because the struct's offset applies to its validity alone. List
    // children stay whole, as the offsets still point into them.
    for (auto& c : children) c = c->slice(offset, length);
  }
  auto out = std::make_shared<Column>(dtype_, length, offset_ + offset, validity_, data_, chars_, std::move(children),
                                      field_names_);
  // The constructor takes no unit or zone, so they are set while the object is still non-const and
  // unshared.
  out->datetime_ = datetime_;
  return out;
}

ColumnPtr Column::with_datetime(DatetimeMeta meta) const {
  // The copy shares the buffers through their shared_ptrs, and the original column keeps its own
  // unit and zone.
  auto out = std::make_shared<Column>(*this);
  out->datetime_ = std::move(meta);
  return out;
}

// Validity is settled first, then the values are gathered by layout. Indices may repeat and come
// in any order, and the result starts at offset 0.
ColumnPtr Column::take(const std::vector<size_t>& indices) const {
  const size_t n = indices.size();
  if (dtype_ == DType::Null) return nulls(DType::Null, n);

  // Validity of the result: only when some picked row is null or an index is out of range.
  BufferPtr validity;
  {
    bool any_null = false;
    for (size_t i : indices) {
      if (i >= length_ || is_null(i)) { any_null = true; break; }
    }
    if (any_null) {
      // Bits start cleared, so a row is null unless it is set as present here.
      std::vector<uint8_t> bits(bitmap::bytes_for(n), 0);
      for (size_t k = 0; k < n; ++k) {
        if (indices[k] < length_ && !is_null(indices[k])) bitmap::set(bits.data(), k);
      }
      validity = make_buffer(std::move(bits));
    }
  }

  if (dictionary_) {
    // Only the indices are gathered; the dictionary stays shared (a missing row's index 0 is never read).
    auto idx = gather_fixed(data_->bytes.data() + offset_ * sizeof(uint32_t), length_, sizeof(uint32_t), indices);
    return ColumnPtr(new Column(n, 0, std::move(validity), make_buffer(std::move(idx)), dictionary_));
  }

  switch (dtype_) {
    case DType::String: {
      std::vector<uint8_t> offs((n + 1) * sizeof(uint64_t));
      uint64_t* out_off = reinterpret_cast<uint64_t*>(offs.data());
      const uint64_t* off = offsets();
      size_t total = 0;
      for (size_t k = 0; k < n; ++k) {
        const size_t i = indices[k];
        // The same range test guards the copy loop below, so the buffer is exactly filled. A null
        // row within range still brings along the bytes its offsets span.
        if (i < length_) total += static_cast<size_t>(off[i + 1] - off[i]);
      }
      std::vector<uint8_t> chars(total);
      uint64_t pos = 0;
      out_off[0] = 0;
      for (size_t k = 0; k < n; ++k) {
        const size_t i = indices[k];
        if (i < length_) {
          const size_t len = static_cast<size_t>(off[i + 1] - off[i]);
          if (len) std::memcpy(chars.data() + pos, this->chars() + off[i], len);
          pos += len;
        }
        // Offsets {0, 2, 5} taken at {1, SIZE_MAX, 0} give {0, 3, 3, 5}: the missing row repeats
        // the previous end.
        out_off[k + 1] = pos;
      }
      return std::make_shared<const Column>(dtype_, n, 0, std::move(validity), make_buffer(std::move(offs)),
                                            make_buffer(std::move(chars)));
    }
    case DType::List: {
      std::vector<uint8_t> offs((n + 1) * sizeof(uint64_t));
      uint64_t* out_off = reinterpret_cast<uint64_t*>(offs.data());
      const uint64_t* off = offsets();
      std::vector<size_t> child_idx;
      out_off[0] = 0;
      for (size_t k = 0; k < n; ++k) {
        const size_t i = indices[k];
        if (i < length_) {
          // Lists are gathered by listing child rows and taking those in one go. Offsets {0, 2, 3}
          // taken at {1, 0} give child rows {2, 0, 1} and new offsets {0, 1, 3}.
          for (uint64_t j = off[i]; j < off[i + 1]; ++j) child_idx.push_back(static_cast<size_t>(j));
        }
        out_off[k + 1] = child_idx.size();
      }
      std::vector<ColumnPtr> children{children_.empty() ? nulls(DType::Null, 0) : children_[0]->take(child_idx)};
      return std::make_shared<const Column>(dtype_, n, 0, std::move(validity), make_buffer(std::move(offs)), nullptr,
                                            std::move(children));
    }
    case DType::Struct: {
      std::vector<ColumnPtr> children;
      children.reserve(children_.size());
      // The same indices serve each child, which keeps row i of the struct aligned with row i of
      // its fields.
      for (const auto& c : children_) children.push_back(c->take(indices));
      return std::make_shared<const Column>(dtype_, n, 0, std::move(validity), nullptr, nullptr,
                                            std::move(children), field_names_);
    }
    default: {
      const size_t width = static_cast<size_t>(fixed_width(dtype_));
      // Bounding by length_ keeps an index from reaching rows of the shared buffer that lie
      // outside this slice.
      auto data = gather_fixed(data_->bytes.data() + offset_ * width, length_, width, indices);
      auto out = std::make_shared<Column>(dtype_, n, 0, std::move(validity), make_buffer(std::move(data)), nullptr);
      // Datetime is a fixed-width dtype, so this branch is where the unit and zone must be carried
      // over.
      out->datetime_ = datetime_;
      return out;
    }
  }
}

ColumnPtr Column::filter(const std::vector<uint8_t>& mask) const {
  // A mask shorter than the column drops the rows it does not cover.
  const size_t n = std::min(mask.size(), length_);
  std::vector<size_t> indices;
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) kept += mask[i] != 0;
  // When all rows stay, the buffers are shared instead of copied. A mask that is too short cannot
  // get here, as `kept` then falls below length_.
  if (kept == length_) return slice(0, length_);
  indices.reserve(kept);
  for (size_t i = 0; i < n; ++i) {
    if (mask[i]) indices.push_back(i);
  }
  return take(indices);
}

size_t Column::memory_bytes() const {
  size_t total = 0;
  if (validity_) total += validity_->bytes.size();
  if (data_ != empty_buffer()) total += data_->bytes.size();
  if (chars_ != no_chars()) total += chars_->bytes.size();
  for (const auto& c : children_) total += c->memory_bytes();
  if (dictionary_) total += dictionary_->memory_bytes();
  return total;
}

}  // namespace gw
