// CellGrid: the cells of one workbook sheet as read from the file, stored sparsely in row-major order
// (only cells that hold something). Its range is the bounding box of the stored cells; nothing is ever
// allocated from a sheet's declared dimension. RowList: a sheet as a list of rows of cells, for readers
// that stream rows. Both are immutable once built and shared read-only through the sheet cache.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engines/serial_date.h"
#include "frame/value.h"

namespace gw {

// What a workbook cell holds. The value's alternative by kind: Empty → monostate, Bool → bool,
// Int → int64_t, Float → double, DateTime → double (days since 1899-12-30, see serial_days; the
// fraction being the time of day), Text / DateTimeIso / DurationIso / Error → std::string (an error cell holds its display
// text such as "#N/A").
enum class CellKind : uint8_t { Empty, Bool, Int, Float, Text, DateTime, DateTimeIso, DurationIso, Error };

struct CellValue {
  CellKind kind = CellKind::Empty;
  Value value;

  static CellValue empty() { return {}; }
  static CellValue boolean(bool b) { return {CellKind::Bool, Value(b)}; }
  static CellValue integer(int64_t v) { return {CellKind::Int, Value(v)}; }
  static CellValue number(double v) { return {CellKind::Float, Value(v)}; }
  static CellValue text(std::string s) { return {CellKind::Text, Value(std::move(s))}; }
  // A count outside the calendar becomes an error cell.
  static CellValue datetime_serial(double days) {
    if (!serial_day_in_range(days)) return error(std::string(kSerialOutOfRangeText));
    return {CellKind::DateTime, Value(days)};
  }
  static CellValue datetime_iso(std::string s) { return {CellKind::DateTimeIso, Value(std::move(s))}; }
  static CellValue duration_iso(std::string s) { return {CellKind::DurationIso, Value(std::move(s))}; }
  static CellValue error(std::string s) { return {CellKind::Error, Value(std::move(s))}; }

  bool is_empty() const { return kind == CellKind::Empty; }
  bool operator==(const CellValue&) const = default;
};

struct GridCell {
  uint32_t row = 0;  // absolute 0-based sheet coordinates
  uint32_t col = 0;
  CellValue value;
};

class CellGrid {
 public:
  CellGrid() = default;

  // Adds a cell. Empty cells are not stored. Cells may come in any order; finish() sorts them (a reader
  // that streams in row-major order pays nothing) and keeps the last of duplicates.
  void add(uint32_t row, uint32_t col, CellValue value);
  // Must be called once after the last add() and before any query.
  void finish();

  bool empty() const { return cells_.empty(); }
  size_t cell_count() const { return cells_.size(); }
  // Bounding box of the stored cells (all 0 when empty).
  uint32_t first_row() const { return first_row_; }
  uint32_t first_col() const { return first_col_; }
  uint32_t last_row() const { return last_row_; }
  uint32_t last_col() const { return last_col_; }
  // Rows and columns of the bounding box; 0 when empty.
  uint64_t height() const { return empty() ? 0 : uint64_t{last_row_} - first_row_ + 1; }
  uint64_t width() const { return empty() ? 0 : uint64_t{last_col_} - first_col_ + 1; }

  // The cell at absolute (row, col), or null when nothing is stored there.
  const CellValue* get(uint32_t row, uint32_t col) const;
  // The stored cells of absolute row `row`, in column order (empty span for a row without cells).
  std::span<const GridCell> row_cells(uint32_t row) const;
  // All stored cells, row-major.
  std::span<const GridCell> cells() const { return cells_; }

 private:
  std::vector<GridCell> cells_;
  bool sorted_ = true;
  uint32_t first_row_ = 0, first_col_ = 0, last_row_ = 0, last_col_ = 0;
};

// A sheet as rows of cells; rows may differ in length.
using RowList = std::vector<std::vector<CellValue>>;

}  // namespace gw
