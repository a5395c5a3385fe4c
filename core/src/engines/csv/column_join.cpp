// Joining chunk columns into one column.
#include "engines/csv/column_join.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "util/task_run.h"
#include "frame/bitmap.h"

namespace gw::csv {
namespace {

// The validity bitmap of the joined column, or null when no part holds a null.
BufferPtr join_validity(const std::vector<ColumnPtr>& parts, size_t rows) {
  bool any_null = false;
  for (const ColumnPtr& p : parts) any_null = any_null || p->null_count() != 0;
  if (!any_null) return nullptr;
  auto validity = std::make_shared<Buffer>();
  // Every bit starts at 0, which marks a null, so the loop below only has to touch rows that hold
  // a value.
  validity->bytes.assign(bitmap::bytes_for(rows), 0);
  uint8_t* bits = validity->bytes.data();
  size_t row = 0;
  for (const ColumnPtr& p : parts) {
    const Column& c = *p;
    for (size_t i = 0; i < c.size(); ++i, ++row) {
      // The row counter runs on across the parts, while i restarts in each one. Row 10 sets bit 2
      // of byte 1 (10 >> 3 = 1, 10 & 7 = 2).
      if (!c.is_null(i)) bits[row >> 3] |= static_cast<uint8_t>(1u << (row & 7));
    }
  }
  return validity;
}

}  // namespace

ColumnPtr join_columns(std::vector<ColumnPtr>& parts, DType dtype, size_t threads) {
  // A lone part that already has the target type is handed over without copying. A lone Int64 part
  // meant for a Float64 column must still go through the conversion below.
  if (parts.size() == 1 && parts[0]->dtype() == dtype) {
    ColumnPtr only = std::move(parts[0]);
    parts.clear();
    return only;
  }
  // Running totals: parts of 3, 0 and 2 rows give {0, 3, 3, 5}. Entry k is where part k starts in
  // the result and the last entry is the row count, so each task writes a range of its own and
  // needs no lock.
  std::vector<size_t> first_row(parts.size() + 1, 0);
  for (size_t k = 0; k < parts.size(); ++k) first_row[k + 1] = first_row[k] + parts[k]->size();
  const size_t rows = first_row.back();
  // Must come before the copying, because the tasks release the parts whose nulls are read here.
  BufferPtr validity = join_validity(parts, rows);

  if (dtype == DType::String) {
    for (ColumnPtr& p : parts) p = plain_strings(p);  // the join copies bytes as they lie
    std::vector<uint64_t> first_char(parts.size() + 1, 0);
    for (size_t k = 0; k < parts.size(); ++k) {
      const uint64_t* off = parts[k]->offsets();
      // Subtracting off[0] counts only the bytes the part uses, even if its offsets do not start
      // at 0.
      first_char[k + 1] = first_char[k] + (off[parts[k]->size()] - off[0]);
    }
    auto offsets = std::make_shared<Buffer>();
    auto chars = std::make_shared<Buffer>();
    offsets->bytes.resize((rows + 1) * sizeof(uint64_t));
    chars->bytes.resize(first_char.back());
    auto* out_off = reinterpret_cast<uint64_t*>(offsets->bytes.data());
    out_off[0] = 0;
    run_tasks(parts.size(), threads, [&](size_t k) {
      const Column& c = *parts[k];
      const uint64_t* off = c.offsets();
      // Shifts the part's offsets to their place in the joined text: with first_char 10 and
      // offsets {4, 7, 9}, base is 6 and the ends written are 13 and 15. If off[0] is the larger,
      // the unsigned subtraction wraps and the addition below wraps back.
      const uint64_t base = first_char[k] - off[0];
      // The + 1 skips the slot for the part's start, which the previous part's last end (or the
      // leading 0) fills.
      uint64_t* dst = out_off + first_row[k] + 1;
      for (size_t i = 0; i < c.size(); ++i) dst[i] = off[i + 1] + base;
      const size_t n = off[c.size()] - off[0];
      if (n != 0) std::memcpy(chars->bytes.data() + first_char[k], c.chars() + off[0], n);
      // Frees the part's memory early; c and off must not be used after this.
      parts[k].reset();
    });
    parts.clear();
    return std::make_shared<const Column>(DType::String, rows, 0, std::move(validity), std::move(offsets),
                                          std::move(chars));
  }

  const size_t width = static_cast<size_t>(fixed_width(dtype));
  auto data = std::make_shared<Buffer>();
  data->bytes.resize(rows * width);
  uint8_t* out = data->bytes.data();
  run_tasks(parts.size(), threads, [&](size_t k) {
    const Column& c = *parts[k];
    if (dtype == DType::Float64 && c.dtype() == DType::Int64) {
      // Integers of at most 15 digits: exact as doubles.
      const int64_t* v = c.values<int64_t>();
      double* dst = reinterpret_cast<double*>(out) + first_row[k];
      for (size_t i = 0; i < c.size(); ++i) dst[i] = static_cast<double>(v[i]);
    } else if (c.size() != 0) {
      // Only the address matters here, since the values are copied as raw bytes; the two casts
      // give the accessor an element type of the column's width.
      const void* src = width == 1 ? static_cast<const void*>(c.values<uint8_t>())
                                    : static_cast<const void*>(c.values<uint64_t>());
      std::memcpy(out + first_row[k] * width, src, c.size() * width);
    }
    parts[k].reset();
  });
  parts.clear();
  return std::make_shared<const Column>(dtype, rows, 0, std::move(validity), std::move(data), nullptr);
}

}  // namespace gw::csv
