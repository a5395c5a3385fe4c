// The two range parsers and the typed column builder they share.
#include "engines/workbook/range_frame.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <limits>

#include <fmt/format.h>

#include "engines/workbook/column_fill.h"
#include "frame/builder.h"
#include "settings/core_options.h"
#include "util/task_run.h"
#include "util/run_context.h"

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
    const uint8_t bit = fill::kind_bit(range.kind(i));
    mask |= bit;
    if (bit == fill::kText) text_bytes += range.text(i).size();
  }
  auto visit = [&](auto&& emit) {
    for (size_t k = 0; k < rows.size(); ++k) {
      const size_t i = range.find(rows[k], j);
      if (i == SIZE_MAX) continue;
      const CellKind kind = range.kind(i);
      const bool text = fill::kind_bit(kind) == fill::kText;
      emit(k, fill::CellRead{kind, text ? 0 : range.payload(i), text ? range.text(i) : std::string_view()});
    }
  };
  return fill::typed_column(j, mask, rows.size(), text_bytes, visit, range.text_dictionary());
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
  const size_t threshold = settings::core_settings()->performance.parallel_column_threshold;
  if (ncols < threshold) {
    for (size_t j = 0; j < ncols; ++j) {
      build(j);
      if (errors[j]) return *errors[j];
    }
  } else {
    run_tasks(ncols, run_parallelism(), build);
    for (size_t j = 0; j < ncols; ++j) {
      if (errors[j]) return *errors[j];
    }
  }
  GW_ASSIGN_OR_RETURN(out.frame, assemble(std::move(names), std::move(columns)));
  out.empty_rows_skipped = removed;
  return out;
}

Result<RangeFrame> get_range_data(SheetColumns& columns, uint64_t skip, const std::vector<std::string>& names,
                                  bool skip_empty, size_t threads_wanted) {
  RangeFrame out;
  if (names.empty()) return out;
  const uint64_t height = columns.height();
  const uint64_t named = std::min<uint64_t>(columns.width(), names.size());
  const uint64_t start = uint64_t{columns.first_row()} + skip;  // sheet row of the first data row
  const std::vector<SheetColumns::StoredRow>& stored = columns.stored_rows();
  auto first_data = std::lower_bound(stored.begin(), stored.end(), start,
                                     [](const SheetColumns::StoredRow& r, uint64_t v) { return r.row < v; });

  // The frame's rows. Skipping empty rows, they are the stored rows with a cell in a named column;
  // otherwise every row from the first data row to the last stored one, a row without cells as nulls.
  std::vector<uint32_t> kept;
  uint64_t nrows = 0;
  if (skip < height) {
    if (skip_empty) {
      kept.reserve(static_cast<size_t>(stored.end() - first_data));
      for (auto it = first_data; it != stored.end(); ++it) {
        if (it->first_col - columns.first_col() < named) kept.push_back(it->row);
      }
      nrows = kept.size();
      out.empty_rows_skipped = height - skip - nrows;
    } else {
      uint64_t next = start;
      for (auto it = first_data; it != stored.end(); ++it) {
        const uint64_t gap = it->row - next;
        if (gap > 0 && nrows + gap > kMaxFrameRows) return too_many_rows(nrows + gap);
        nrows += gap + 1;
        next = uint64_t{it->row} + 1;
      }
    }
  }

  // Cells per named column over the data rows; the same refusal of frames whose null fill would dwarf
  // their cells as the row-by-row parser.
  std::vector<uint64_t> filled(static_cast<size_t>(named), 0);
  std::vector<uint64_t> text_bytes(filled.size(), 0);
  uint64_t cells = 0;
  if (nrows > 0) {
    for (size_t c = 0; c < filled.size(); ++c) {
      if (const ColumnCells* col = columns.column(c)) col->count_from(static_cast<uint32_t>(start), filled[c], text_bytes[c]);
      cells += filled[c];
    }
  }
  const uint64_t used = static_cast<uint64_t>(std::count_if(filled.begin(), filled.end(), [](uint64_t n) { return n > 0; }));
  if (used * nrows > std::max(kMinDenseCells, kMaxFillRatio * cells)) {
    return make_error(fmt::format("the sheet is too sparse to read as a table: {} rows × {} columns for {} cells",
                                  nrows, used, cells));
  }

  // Columns are built on a few threads, each column's cells given back once its frame column exists:
  // the cells and the frame overlap by as many columns as are built at once.
  std::vector<ColumnPtr> built(names.size());
  std::vector<std::optional<Error>> errors(names.size());
  auto build = [&](size_t c) {
    const ColumnCells* col = c < filled.size() && filled[c] > 0 ? columns.column(c) : nullptr;
    if (col == nullptr) {
      built[c] = Column::nulls(DType::Null, static_cast<size_t>(nrows));
      return;
    }
    uint8_t mask = 0;
    col->for_each_kind(static_cast<uint32_t>(start), [&](CellKind k) { mask |= fill::kind_bit(k); });
    auto visit = [&](auto&& emit) {
      size_t k = 0;  // position in `kept`
      col->for_each([&](uint32_t row, CellKind kind, uint64_t payload, std::string_view text) {
        if (row < start) return;
        size_t pos = 0;
        if (skip_empty) {
          while (kept[k] < row) ++k;  // the row holds a named cell, so it is kept
          pos = k;
        } else {
          pos = static_cast<size_t>(row - start);
        }
        emit(pos, fill::CellRead{kind, payload, text});
      });
    };
    auto column = fill::typed_column(static_cast<uint32_t>(c), mask, static_cast<size_t>(nrows),
                                     static_cast<size_t>(text_bytes[c]), visit, columns.text_dictionary());
    if (column.ok()) {
      built[c] = std::move(column).value();
    } else {
      errors[c] = column.error();
    }
    columns.release_column(c);
  };
  run_tasks(names.size(), std::min({threads_wanted, run_parallelism(), names.size()}), build);
  for (size_t c = 0; c < names.size(); ++c) {
    if (errors[c]) return *errors[c];
  }
  GW_ASSIGN_OR_RETURN(out.frame, assemble(names, std::move(built)));
  return out;
}

}  // namespace gw::wb
