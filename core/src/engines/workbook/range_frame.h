// Cell ranges to data frames: the data rows of a sheet's cell range (after the header) become one
// column per name. Two parsers with the same inputs: the standard one walks the rows once and skips a
// row whose named cells are all empty; the fast one cuts the window first, keeps rows that are not
// wholly blank and builds the columns independently (in parallel from a setting's column count on).
// Column types: one kind of value keeps its type (Float64, Int64, Boolean, String, Datetime µs);
// integers with floats give Float64; any other mix gives String; no values gives Null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engines/workbook/sheet_cells.h"
#include "engines/workbook/sheet_columns.h"
#include "frame/dataframe.h"
#include "base/result.h"

namespace gw::wb {

struct RangeFrame {
  DataFrame frame;
  uint64_t empty_rows_skipped = 0;
};

// `skip`: leading rows before the data. `limit`: at most that many data rows (0 or none: no limit).
Result<RangeFrame> get_range_data(const SheetCells& range, uint64_t skip, std::optional<uint64_t> limit,
                                  const std::vector<std::string>& names, bool skip_empty);

// The standard parser over a sheet held column by column: the same frame, rows skipped and errors as
// get_range_data over the same cells without a limit. Each column's cells are released once its frame
// column is built.
// `threads`: columns built at once (each column in flight is held twice, as cells and as frame column).
Result<RangeFrame> get_range_data(SheetColumns& columns, uint64_t skip, const std::vector<std::string>& names,
                                  bool skip_empty, size_t threads = 1);

Result<RangeFrame> get_range_data_fast(const SheetCells& range, uint64_t data_start_index,
                                       std::optional<uint64_t> max_read_rows,
                                       const std::vector<std::string>& column_names, bool skip_empty_rows);

// The cells of one data row of the range that the column builders read.
using RowSpans = std::vector<SheetCells::Span>;

// Column j of the given rows (a row without a cell at j gives a null). Errors read
// "Column {j} build error: {message}".
Result<ColumnPtr> build_column(const SheetCells& range, uint32_t j, const RowSpans& rows);

}  // namespace gw::wb
