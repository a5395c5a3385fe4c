// RowConverter: a sheet's rows, pushed in order, turned into a frame. The first rows are held as the
// header detection window; once it is full (or the rows end) the header row or block is placed and the
// rows below it go straight into typed columns, so only the window is held besides the frame being
// built. Used by the streaming workbook engine for row lists and for rows straight from the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "engines/cell_grid.h"
#include "engines/engine.h"
#include "logging/report.h"
#include "preprocessing/header_detection.h"

namespace gw {

// Every filled column of a frame holds a value or a null for every row, so a few cells spread over many
// rows and columns would make the nulls, not the cells, cost the memory: a read refuses a sheet whose
// filled columns × rows pass `max_fill_ratio` times its filled cells beyond a floor that every ordinary
// sheet stays under (the workbook engine's bound).
struct FillLimits {
  uint64_t min_positions = uint64_t{1} << 26;
  uint64_t max_fill_ratio = 256;
};

// Microseconds since 1970-01-01 of a serial date-time (days since 1899-12-30, the fraction the time of
// day); the fraction is rounded to the nearest microsecond, halves away from zero.
int64_t row_serial_to_micros(double serial);

class RowConverter {
 public:
  // `data_start_row`: the configured 1-based first data row (the header is placed just above it), or
  // none to detect the header. `max_read_rows`: a cap on the data rows kept (0: none). `report` and
  // `patterns` must outlive the converter.
  RowConverter(std::optional<uint64_t> data_start_row, std::optional<uint64_t> max_read_rows, bool skip_empty_rows,
               const ReportHandle& report, const HeaderPatterns& patterns, const FillLimits& limits = {});
  ~RowConverter();
  RowConverter(const RowConverter&) = delete;
  RowConverter& operator=(const RowConverter&) = delete;

  // Takes the sheet's next row; false once no further row can change the result.
  bool push(std::span<const CellValue> row);
  // The frame with its column names and header row index (column types are the caller's step).
  Result<SheetFrame> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace gw
