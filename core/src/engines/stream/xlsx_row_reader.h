// XlsxRowReader: an XLSX or XLSM workbook read row by row. A sheet is scanned once, straight from the
// archive, and each row is handed to a RowSink as soon as the scan has passed it, so memory holds the
// row in flight, never the sheet. Rows come in document order (row-major in files written by
// spreadsheet programs, but not guaranteed); read_row_list gathers them into a RowList when a caller
// needs the whole sheet. Read-only after open: several threads may read different sheets at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engines/cell_grid.h"
#include "engines/xlsx/cell_sink.h"
#include "engines/xlsx/xlsx_reader.h"
#include "base/zip/random_access_input.h"
#include "base/result.h"

namespace gw::stream {

// Receives a sheet's rows. `cells` run from column A to the row's last filled cell (empty cells in
// between) and are valid during the call only. Answer false to stop the read early.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool on_row(uint32_t row, std::span<const CellValue> cells) = 0;
};

// A workbook cell as a row holds it: numbers stay floats (XLSX stores every number as one), dates
// under a date format are serial date-times, error cells hold their display text ("#N/A").
CellValue row_cell_value(const xlsx::Cell& cell);

class XlsxRowReader {
 public:
  static Result<std::unique_ptr<XlsxRowReader>> open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                     const xlsx::XlsxOptions& options = {});
  static Result<std::unique_ptr<XlsxRowReader>> open_file(const std::string& path,
                                                          const xlsx::XlsxOptions& options = {});

  // Every sheet's name, in workbook order.
  const std::vector<std::string>& sheet_names() const { return names_; }

  // Scans sheet `index`, delivering each row once the scan has left it. Cells of one row that the
  // file lists out of column order are put in place; a row the file lists twice in a row is one row.
  Status read_rows(size_t index, RowSink& sink) const;

 private:
  explicit XlsxRowReader(std::unique_ptr<xlsx::XlsxWorkbook> wb);

  std::unique_ptr<xlsx::XlsxWorkbook> wb_;
  std::vector<std::string> names_;
};

// Limits of read_row_list. A row list holds every position from column A to a row's last cell, so a
// few cells far apart would cost more than the cells themselves: the positions may be at most
// `max_fill_ratio` times the filled cells beyond a floor every ordinary sheet stays under.
struct RowListLimits {
  uint64_t min_positions = uint64_t{1} << 24;
  uint64_t max_fill_ratio = 64;
};

// The rows of sheet `index`'s used range (the bounding box of its filled cells) as a RowList: row 0 is
// the range's first row, position 0 its first column; rows the file skips are rows without cells, rows
// it lists out of order are put in place. Each row ends at its last filled cell, except the first,
// which spans the whole width of the range so that the list carries it. A sheet without cells gives an
// empty list.
Result<RowList> read_row_list(const XlsxRowReader& reader, size_t index, const RowListLimits& limits = {});

}  // namespace gw::stream
