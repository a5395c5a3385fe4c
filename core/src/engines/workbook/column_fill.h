// One typed frame column from a sheet column's cells, whichever way the cells are stored: the kinds
// present decide the type (one kind keeps its type; integers with floats give Float64; any other mix
// goes through the frame's own promotion of mixed values), positions without a cell become nulls.
// Shared by the row-by-row and the column-by-column range parsers.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engines/workbook/sheet_cells.h"
#include "engines/workbook/text_dictionary.h"
#include "frame/bitmap.h"
#include "frame/builder.h"
#include "base/result.h"
#include "util/run_context.h"

namespace gw::wb::fill {

// One bit per kind of cell a column holds; a column's mask is the union over its cells.
constexpr uint8_t kFloat = 1, kInt = 2, kBool = 4, kText = 8, kDate = 16;

inline uint8_t kind_bit(CellKind k) {
  switch (k) {
    case CellKind::Empty: return 0;
    case CellKind::Float: return kFloat;
    case CellKind::Int: return kInt;
    case CellKind::Bool: return kBool;
    case CellKind::DateTime: return kDate;
    case CellKind::Text:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso:
    case CellKind::Error: return kText;
  }
  return kText;
}

// A cell as the builders read it: payload is the bits of a Float or DateTime, the Int, or 0/1 for a Bool.
struct CellRead {
  CellKind kind;
  uint64_t payload;
  std::string_view text;

  double number() const { return std::bit_cast<double>(payload); }
  int64_t integer() const { return static_cast<int64_t>(payload); }
  Value value() const {
    switch (kind) {
      case CellKind::Empty: return Value();
      case CellKind::Bool: return Value(payload != 0);
      case CellKind::Int: return Value(integer());
      case CellKind::Float: return Value(number());
      case CellKind::DateTime: return Value(DatetimeValue{serial_to_micros(number())});
      case CellKind::Text:
      case CellKind::DateTimeIso:
      case CellKind::DurationIso:
      case CellKind::Error: return Value(std::string(text));
    }
    return Value();
  }
};

// `visit(emit)` calls emit(position, CellRead) for the column's cells, positions ascending and below n.
template <typename Builder, typename Visit, typename Get>
ColumnPtr fill(Builder&& b, size_t n, Visit& visit, Get&& get) {
  size_t next = 0;
  visit([&](size_t pos, const CellRead& c) {
    for (; next < pos; ++next) b.append_null();
    b.append(get(c));
    ++next;
  });
  for (; next < n; ++next) b.append_null();
  return b.finish();
}

// A text column whose every text is an entry of the workbook's string table, as indices into the table's
// dictionary column; null when some text lies elsewhere (an inline string, an error, a copied text): the
// caller then builds the plain column. Only the indices are charged here, the dictionary once per workbook.
template <typename Visit>
ColumnPtr dictionary_column(size_t n, Visit& visit, const TextDictionary& dictionary) {
  std::vector<uint8_t> indices(n * sizeof(uint32_t), 0);
  std::vector<uint8_t> valid(bitmap::bytes_for(n), 0);
  auto* idx = reinterpret_cast<uint32_t*>(indices.data());
  bool all_in_table = true;
  size_t values = 0;
  visit([&](size_t pos, const CellRead& c) {
    if (!all_in_table) return;
    const uint32_t k = dictionary.index_of(c.text);
    if (k == TextDictionary::kNotFound) {
      all_in_table = false;
      return;
    }
    idx[pos] = k;
    bitmap::set(valid.data(), pos);
    ++values;
  });
  if (!all_in_table) return nullptr;
  charge_work(indices.size() + (values == n ? 0 : valid.size()));
  BufferPtr validity = values == n ? nullptr : std::make_shared<const Buffer>(Buffer{std::move(valid)});
  return Column::dictionary_strings(n, std::move(validity), std::make_shared<const Buffer>(Buffer{std::move(indices)}),
                                    dictionary.column());
}

// Column `j` of n rows whose cells hold the kinds of `mask` (kind_bit of each) and, for text kinds,
// `text_bytes` bytes of text. A text column whose texts all come from `dictionary` (when given) is
// dictionary-encoded over it; other text columns hold a copy of every text.
template <typename Visit>
Result<ColumnPtr> typed_column(uint32_t j, uint8_t mask, size_t n, size_t text_bytes, Visit&& visit,
                               const TextDictionary* dictionary = nullptr) {
  if (mask == kText && dictionary != nullptr) {
    if (ColumnPtr col = dictionary_column(n, visit, *dictionary)) return col;
  }
  // Every text is copied into the column, however few distinct texts the cells share.
  charge_work(text_bytes + n * sizeof(uint64_t));
  switch (mask) {
    case 0:
      return Column::nulls(DType::Null, n);
    case kFloat:
    case kFloat | kInt:
      return fill(Float64ColumnBuilder(DType::Float64, n), n, visit, [](const CellRead& c) {
        return c.kind == CellKind::Int ? static_cast<double>(c.integer()) : c.number();
      });
    case kInt:
      return fill(Int64ColumnBuilder(DType::Int64, n), n, visit, [](const CellRead& c) { return c.integer(); });
    case kBool:
      return fill(BoolColumnBuilder(DType::Boolean, n), n, visit,
                  [](const CellRead& c) { return static_cast<uint8_t>(c.payload != 0); });
    case kDate:
      return fill(Int64ColumnBuilder(DType::Datetime, n), n, visit,
                  [](const CellRead& c) { return serial_to_micros(c.number()); });
    case kText:
      return fill(StringColumnBuilder(n, text_bytes), n, visit, [](const CellRead& c) { return c.text; });
    default: {
      // Mixed kinds: the frame's own promotion picks the common type and the texts of the values.
      ValueColumnBuilder b;
      size_t next = 0;
      visit([&](size_t pos, const CellRead& c) {
        for (; next < pos; ++next) b.append_null();
        b.append(c.value());
        ++next;
      });
      for (; next < n; ++next) b.append_null();
      ColumnPtr col = b.finish();
      if (!col) return make_error(fmt::format("Column {} build error: {}", j, "mixed values could not be combined"));
      return col;
    }
  }
}

}  // namespace gw::wb::fill
