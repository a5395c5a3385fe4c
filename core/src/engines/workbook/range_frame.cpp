// The two range parsers and the typed column builder they share.
#include "engines/workbook/range_frame.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "frame/builder.h"
#include "settings/core_settings.h"

namespace gw::wb {
namespace {

constexpr size_t kReserveCap = 100000;
// A worksheet holds at most this many rows; a range claiming more produces no frame.
constexpr uint64_t kMaxFrameRows = 1048576;
// A frame fills every empty position of its filled columns with a null. A few cells spread over a huge
// range (a diagonal, two far corners) would make that fill, not the cells, cost the memory: the fill
// may be at most this many times the cells, beyond a floor that every ordinary sheet stays under.
constexpr uint64_t kMinDenseCells = uint64_t{1} << 26;
constexpr uint64_t kMaxFillRatio = 256;

enum KindBit : uint8_t { kFloat = 1, kInt = 2, kBool = 4, kText = 8, kDate = 16 };

uint8_t kind_bit(CellKind k) {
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

// Walks the range rows [from, to): on_row(span) for a row that holds cells, on_gap(count) for a run of
// rows without cells. Either answers false to stop.
template <typename Row, typename Gap>
void walk_rows(const SheetCells& range, uint64_t from, uint64_t to, Row&& on_row, Gap&& on_gap) {
  const size_t stored = range.stored_row_count();
  // First stored row at or after `from`.
  size_t lo = 0, hi = stored;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (range.stored_row(mid).rel_row < from) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  size_t k = lo;
  uint64_t r = from;
  while (r < to) {
    const uint64_t next = k < stored ? std::min(range.stored_row(k).rel_row, to) : to;
    if (next > r) {
      if (!on_gap(next - r)) return;
      r = next;
      continue;
    }
    if (!on_row(range.stored_row(k).cells)) return;
    ++k;
    ++r;
  }
}

// The cells of a row left of relative column `limit`.
SheetCells::Span cut_span(const SheetCells& range, SheetCells::Span span, uint64_t limit) {
  size_t end = span.begin;
  while (end < span.end && range.rel_col(end) < limit) ++end;
  return {span.begin, end};
}

template <typename Builder, typename Get>
ColumnPtr fill(Builder&& b, const SheetCells& range, uint32_t col, const RowSpans& rows, Get&& get) {
  for (const SheetCells::Span& span : rows) {
    const size_t i = range.find(span, col);
    if (i == SIZE_MAX) {
      b.append_null();
    } else {
      b.append(get(i));
    }
  }
  return b.finish();
}

Result<DataFrame> assemble(std::vector<std::string> names, std::vector<ColumnPtr> columns) {
  if (columns.empty()) return DataFrame();
  return DataFrame::make(std::move(names), std::move(columns));
}

Error too_many_rows(uint64_t rows) {
  return make_error(fmt::format("the sheet's data range has more than {} rows ({} at least)", kMaxFrameRows, rows));
}

// Cells per column (below `ncols`) over the given rows; refuses frames whose null fill would dwarf
// their cells.
Result<std::vector<uint64_t>> filled_per_column(const SheetCells& range, const RowSpans& rows, size_t ncols) {
  std::vector<uint64_t> filled(std::min<uint64_t>(ncols, range.width()), 0);
  uint64_t cells = 0;
  for (const SheetCells::Span& span : rows) {
    for (size_t i = span.begin; i < span.end; ++i) {
      const uint32_t c = range.rel_col(i);
      if (c < filled.size()) {
        ++filled[c];
        ++cells;
      }
    }
  }
  const uint64_t columns = static_cast<uint64_t>(std::count_if(filled.begin(), filled.end(), [](uint64_t n) { return n > 0; }));
  const uint64_t dense = columns * rows.size();
  if (dense > std::max(kMinDenseCells, kMaxFillRatio * cells)) {
    return make_error(fmt::format("the sheet is too sparse to read as a table: {} rows × {} columns for {} cells",
                                  rows.size(), columns, cells));
  }
  return filled;
}

}  // namespace

Result<ColumnPtr> build_column(const SheetCells& range, uint32_t j, const RowSpans& rows) {
  uint8_t mask = 0;
  size_t text_bytes = 0;
  for (const SheetCells::Span& span : rows) {
    const size_t i = range.find(span, j);
    if (i == SIZE_MAX) continue;
    mask |= kind_bit(range.kind(i));
    if (kind_bit(range.kind(i)) == kText) text_bytes += range.text(i).size();
  }
  const size_t n = rows.size();
  switch (mask) {
    case 0:
      return Column::nulls(DType::Null, n);
    case kFloat:
    case kFloat | kInt:
      return fill(Float64ColumnBuilder(DType::Float64, n), range, j, rows, [&](size_t i) {
        return range.kind(i) == CellKind::Int ? static_cast<double>(range.integer(i)) : range.number(i);
      });
    case kInt:
      return fill(Int64ColumnBuilder(DType::Int64, n), range, j, rows, [&](size_t i) { return range.integer(i); });
    case kBool:
      return fill(BoolColumnBuilder(DType::Boolean, n), range, j, rows,
                  [&](size_t i) { return static_cast<uint8_t>(range.boolean(i)); });
    case kDate:
      return fill(Int64ColumnBuilder(DType::Datetime, n), range, j, rows,
                  [&](size_t i) { return serial_to_micros(range.number(i)); });
    case kText:
      return fill(StringColumnBuilder(n, text_bytes), range, j, rows, [&](size_t i) { return range.text(i); });
    default: {
      // Mixed kinds: the frame's own promotion picks the common type and the texts of the values.
      ValueColumnBuilder b;
      for (const SheetCells::Span& span : rows) {
        const size_t i = range.find(span, j);
        if (i == SIZE_MAX) {
          b.append_null();
        } else {
          b.append(range.value(i));
        }
      }
      ColumnPtr col = b.finish();
      if (!col) return make_error(fmt::format("Column {} build error: {}", j, "mixed values could not be combined"));
      return col;
    }
  }
}

Result<RangeFrame> get_range_data(const SheetCells& range, uint64_t skip, std::optional<uint64_t> limit,
                                  const std::vector<std::string>& names, bool skip_empty) {
  RangeFrame out;
  if (names.empty()) return out;
  const uint64_t height = range.height();
  const uint64_t width = range.width();
  const uint64_t named = std::min<uint64_t>(width, names.size());
  const uint64_t cap = limit && *limit > 0 ? *limit : std::numeric_limits<uint64_t>::max();
  const uint64_t expected = limit && *limit > 0 ? *limit : (height > skip ? height - skip : 0);

  RowSpans rows;
  rows.reserve(static_cast<size_t>(std::min<uint64_t>(expected, kReserveCap)));
  uint64_t too_many = 0;
  if (skip < height) {
    walk_rows(
        range, skip, height,
        [&](SheetCells::Span span) {
          if (rows.size() >= cap) return false;
          const SheetCells::Span named_cells = cut_span(range, span, named);
          if (skip_empty && named_cells.empty()) {
            ++out.empty_rows_skipped;
          } else {
            rows.push_back(named_cells);
          }
          return true;
        },
        [&](uint64_t count) {
          if (rows.size() >= cap) return false;
          if (skip_empty) {
            out.empty_rows_skipped += count;
            return true;
          }
          const uint64_t take = std::min<uint64_t>(count, cap - rows.size());
          if (rows.size() + take > kMaxFrameRows) {
            too_many = rows.size() + take;
            return false;
          }
          rows.insert(rows.end(), static_cast<size_t>(take), SheetCells::Span{});
          return true;
        });
  }
  if (too_many > 0) return too_many_rows(too_many);

  GW_ASSIGN_OR_RETURN(std::vector<uint64_t> filled, filled_per_column(range, rows, names.size()));
  std::vector<ColumnPtr> columns;
  columns.reserve(names.size());
  for (size_t c = 0; c < names.size(); ++c) {
    if (c >= filled.size() || filled[c] == 0) {
      columns.push_back(Column::nulls(DType::Null, rows.size()));
      continue;
    }
    auto col = build_column(range, static_cast<uint32_t>(c), rows);
    if (!col.ok()) return col.error();
    columns.push_back(std::move(col).value());
  }
  GW_ASSIGN_OR_RETURN(out.frame, assemble(names, std::move(columns)));
  return out;
}

Result<RangeFrame> get_range_data_fast(const SheetCells& range, uint64_t data_start_index,
                                       std::optional<uint64_t> max_read_rows,
                                       const std::vector<std::string>& column_names, bool skip_empty_rows) {
  RangeFrame out;
  const uint64_t height = range.height();
  if (range.empty() || data_start_index >= height) return out;
  uint64_t window = height - data_start_index;
  if (max_read_rows && *max_read_rows < window) window = *max_read_rows;
  if (window == 0) return out;
  if (!skip_empty_rows && window > kMaxFrameRows) return too_many_rows(window);

  RowSpans kept;
  kept.reserve(static_cast<size_t>(std::min<uint64_t>(window, kReserveCap)));
  walk_rows(
      range, data_start_index, data_start_index + window,
      [&](SheetCells::Span span) {
        kept.push_back(span);
        return true;
      },
      [&](uint64_t count) {
        if (!skip_empty_rows) kept.insert(kept.end(), static_cast<size_t>(count), SheetCells::Span{});
        return true;
      });
  if (kept.empty()) return out;
  const uint64_t removed = window - kept.size();

  // Every row of a range is as wide as the range.
  const uint64_t width = range.width();
  const size_t ncols = column_names.empty() ? static_cast<size_t>(width) : column_names.size();
  if (ncols == 0) return out;

  std::vector<std::string> names(ncols);
  for (size_t j = 0; j < ncols; ++j) names[j] = j < column_names.size() ? column_names[j] : fmt::format("column_{}", j);

  GW_ASSIGN_OR_RETURN(std::vector<uint64_t> filled, filled_per_column(range, kept, ncols));
  std::vector<ColumnPtr> columns(ncols);
  std::vector<std::optional<Error>> errors(ncols);
  auto build = [&](size_t j) {
    if (j >= filled.size() || filled[j] == 0) {
      columns[j] = Column::nulls(DType::Null, kept.size());
      return;
    }
    auto col = build_column(range, static_cast<uint32_t>(j), kept);
    if (col.ok()) {
      columns[j] = std::move(col).value();
    } else {
      errors[j] = col.error();
    }
  };
  const size_t threshold = settings::get_usize("performance.parallel_column_threshold", 20);
  if (ncols < threshold) {
    for (size_t j = 0; j < ncols; ++j) {
      build(j);
      if (errors[j]) return *errors[j];
    }
  } else {
    tbb::parallel_for(size_t{0}, ncols, build);
    for (size_t j = 0; j < ncols; ++j) {
      if (errors[j]) return *errors[j];
    }
  }
  GW_ASSIGN_OR_RETURN(out.frame, assemble(std::move(names), std::move(columns)));
  out.empty_rows_skipped = removed;
  return out;
}

}  // namespace gw::wb
