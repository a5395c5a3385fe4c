// The cells a workbook sheet scan produces and the sink that receives them. Only cells that hold a
// value are delivered (styled empty cells and formulas without a cached value are not), in document
// order, which is row-major in files written by spreadsheet programs but not guaranteed.
#pragma once

#include <cstdint>
#include <string_view>

namespace gw::xlsx {

enum class CellKind : uint8_t {
  Number,    // number: a 64-bit float, as the file stores every number
  DateTime,  // number under a date or time format: days since 1899-12-30 (serial_days of the serial)
  String,    // text (shared, inline or a formula's text result); may be empty
  Bool,
  Error,    // a formula error such as #DIV/0!
  IsoDate,  // a date stored as ISO 8601 text (t="d"); `text` holds it unchanged
};

enum class CellError : uint8_t { Null, Div0, Value, Ref, Name, Num, NA, GettingData, Other };

// Excel's text for an error ("#DIV/0!", "#N/A", ...; "#DATA!" for data still being fetched).
std::string_view cell_error_text(CellError e);

struct Cell {
  uint32_t row = 0;  // 0-based
  uint32_t col = 0;  // 0-based
  CellKind kind = CellKind::Number;
  bool has_formula = false;
  bool boolean = false;
  CellError error = CellError::Other;
  double number = 0;      // Number and DateTime
  std::string_view text;  // String, IsoDate, and Error (the stored error text); valid during the call
};

struct CellRange {
  uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;  // 0-based, inclusive
  bool operator==(const CellRange&) const = default;
};

class CellSink {
 public:
  virtual ~CellSink() = default;
  // Answer false to stop the scan early (the scan then ends successfully); a sink that fails keeps
  // its own error and stops.
  virtual bool on_cell(const Cell& cell) = 0;
  // Merged ranges (from the sheet's mergeCells list) are delivered after the cells when wanted.
  virtual bool wants_merged_ranges() const { return false; }
  virtual void on_merged_range(const CellRange& range) { (void)range; }
};

}  // namespace gw::xlsx
