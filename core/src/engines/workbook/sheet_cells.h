// SheetCells: the cells of one sheet as the workbook engine holds them between reading and conversion.
// Only cells with a value are stored, row-major, in flat arrays (13 bytes a cell plus the text bytes;
// texts of the workbook's string table are not copied at all), so memory follows the cells really
// present, never a declared dimension. The range is the bounding box of the stored cells; rows and
// columns are addressed relative to it (row 0 = first row holding a value). Immutable once built.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/cell_grid.h"
#include "engines/workbook/workbook_source.h"
#include "frame/value.h"
#include "util/run_context.h"

namespace gw::wb {

class SheetCells {
 public:
  SheetCells() = default;
  SheetCells(SheetCells&&) noexcept = default;
  SheetCells& operator=(SheetCells&&) noexcept = default;
  SheetCells(const SheetCells&) = delete;
  SheetCells& operator=(const SheetCells&) = delete;

  // A copy of a cached cell grid (texts copied).
  static SheetCells from_grid(const CellGrid& grid);

  bool empty() const { return kinds_.empty(); }
  size_t cell_count() const { return kinds_.size(); }
  // Bounding box in sheet coordinates (all 0 when empty).
  uint32_t first_row() const { return first_row_; }
  uint32_t first_col() const { return first_col_; }
  uint32_t last_row() const { return last_row_; }
  uint32_t last_col() const { return last_col_; }
  // Rows and columns of the range; 0 when empty.
  uint64_t height() const { return empty() ? 0 : uint64_t{last_row_} - first_row_ + 1; }
  uint64_t width() const { return empty() ? 0 : uint64_t{last_col_} - first_col_ + 1; }

  // Stored cells [begin, end) of one range row (relative index); begin == end for a row without cells.
  struct Span {
    size_t begin = 0;
    size_t end = 0;
    bool empty() const { return begin == end; }
    size_t size() const { return end - begin; }
  };
  Span row(uint64_t rel_row) const;
  // Rows that hold cells, ascending: relative row index and its cells.
  struct StoredRow {
    uint64_t rel_row;
    Span cells;
  };
  size_t stored_row_count() const { return row_starts_.size(); }
  StoredRow stored_row(size_t k) const;

  // Cell i of the stored cells.
  uint32_t rel_col(size_t i) const { return cols_[i] - first_col_; }
  CellKind kind(size_t i) const { return kinds_[i]; }
  double number(size_t i) const { return std::bit_cast<double>(vals_[i]); }  // Float, DateTime
  int64_t integer(size_t i) const { return static_cast<int64_t>(vals_[i]); }  // Int
  bool boolean(size_t i) const { return vals_[i] != 0; }                      // Bool
  std::string_view text(size_t i) const { return texts_[vals_[i]]; }          // text kinds
  uint64_t payload(size_t i) const { return vals_[i]; }  // the bits behind the three above (text: an index)
  // The cell in `span` at relative column `col`; SIZE_MAX when nothing is stored there.
  size_t find(Span span, uint32_t col) const;

  // The cell as a frame value (DateTime → Datetime in microseconds; text kinds → text).
  Value value(size_t i) const;

  // Bytes held by the store itself (text bytes of the workbook's string table excluded).
  size_t memory_bytes() const;

  // The workbook's string table as a dictionary for the text columns built from these cells (null: none).
  const TextDictionary* text_dictionary() const { return dictionary_; }

 private:
  friend class SheetCellsBuilder;

  struct RowStart {
    uint32_t row;  // sheet row
    size_t begin;  // first cell of the row
  };

  std::vector<uint32_t> cols_;  // sheet column
  std::vector<CellKind> kinds_;
  std::vector<uint64_t> vals_;  // double bits, int64, bool, or index into texts_
  std::vector<std::string_view> texts_;
  std::vector<RowStart> row_starts_;
  std::vector<std::unique_ptr<char[]>> arena_;  // copied text bytes
  size_t arena_bytes_ = 0;
  std::shared_ptr<const void> text_owner_;       // keeps stable texts alive
  const TextDictionary* dictionary_ = nullptr;   // kept alive by text_owner_
  uint32_t first_row_ = 0, first_col_ = 0, last_row_ = 0, last_col_ = 0;
};

// Collects a sheet's cells from a source. Cells may arrive in any order; the last of several cells at
// one position wins. `text_owner` keeps alive the texts a source marks as stable (null: copy them all)
// and `dictionary`, the owner's string table, if any.
class SheetCellsBuilder final : public SheetCellSink {
 public:
  explicit SheetCellsBuilder(std::shared_ptr<const void> text_owner = nullptr,
                             const TextDictionary* dictionary = nullptr);

  void on_cell(uint32_t row, uint32_t col, const SourceCell& cell) override;
  SheetCells finish() &&;
  // The cells with a bounding box that may be wider than theirs: the first rows of a sheet held apart
  // from the rest keep the whole sheet's box (a box narrower than the cells is widened to them).
  SheetCells finish_with_box(uint32_t first_row, uint32_t first_col, uint32_t last_row, uint32_t last_col) &&;

 private:
  std::string_view store_text(std::string_view t);
  void sort_cells();

  SheetCells cells_;
  WorkMeter work_;              // the cells' storage and copied texts, charged to the run
  std::vector<uint32_t> rows_;  // sheet row of each cell until finish()
  bool sorted_ = true;
  char* block_ = nullptr;
  size_t block_left_ = 0;
};

// Microseconds since 1970-01-01 of a date-time given as days since 1899-12-30 (a workbook serial goes
// through serial_days first), to the nearest microsecond; a time within the serial's own uncertainty
// (a few microseconds) of a whole millisecond is that millisecond. NaN reads as 0; results saturate at
// the 64-bit limits.
int64_t serial_to_micros(double days);

}  // namespace gw::wb
