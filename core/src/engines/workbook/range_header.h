// Header placement for a sheet's cell range: where the header block is (detected, or placed just above
// a configured first data row), what the columns are called, and where the data starts. Runs the header
// detector, confirmation and multi-level steps on the range's first rows; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/workbook/sheet_cells.h"
#include "logging/report.h"
#include "preprocessing/header_common.h"
#include "preprocessing/header_detection.h"

namespace gw::wb {

struct HeaderPlacement {
  std::vector<std::string> column_names;  // one per column
  uint64_t header_row_index = 0;          // first row of the header block (0-based, in the range)
  uint64_t actual_header_row_index = 0;   // last row of the header block
  uint64_t data_start_index = 0;          // first data row
};

// How many of a range's first rows header placement looks at (a setting, 100 by default).
size_t header_preview_rows();

// The first `max_rows` rows of the range as header rows (cells borrow their texts from `cells`).
HeaderRows preview_rows(const SheetCells& cells, uint64_t max_rows);

// "column_0", "column_1", ... for `count` columns.
std::vector<std::string> synthetic_column_names(size_t count);

// `forced`: the configured 1-based first data row, if any. `tag` starts the engine's own log lines
// ("[CALAMINE]"). `patterns`: the run's custom header patterns.
HeaderPlacement detect_range_header(const SheetCells& cells, std::optional<uint64_t> forced, const ReportHandle& report,
                                    std::string_view tag, const HeaderPatterns& patterns);

}  // namespace gw::wb
