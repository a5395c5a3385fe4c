// WorkbookSource: the one interface through which the workbook engine reads a workbook file, whatever
// its format: the sheet list in workbook order, the date system, and a sheet's cells delivered one by one
// to a SheetCellSink. Each format's reader plugs in behind it (XLSX/XLSM now; XLS, XLSB and ODS next).
// A source is read-only once opened; several threads may read different sheets at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/cell_grid.h"
#include "engines/workbook/text_dictionary.h"
#include "base/zip/random_access_input.h"
#include "base/result.h"

namespace gw::wb {

// One cell as a source delivers it. The field that holds the value depends on `kind`:
// Float / DateTime → number (DateTime: days since 1899-12-30, see serial_days),
// Int → integer, Bool → boolean, Text / DateTimeIso / DurationIso / Error → text.
struct SourceCell {
  CellKind kind = CellKind::Empty;
  double number = 0;
  int64_t integer = 0;
  bool boolean = false;
  std::string_view text;  // valid during the call only, unless `text_is_stable`
  // The text lives as long as the source itself (a shared-string table): a sink that keeps the source
  // alive may keep the view instead of copying the bytes.
  bool text_is_stable = false;

  static SourceCell of_number(double v) { return {CellKind::Float, v, 0, false, {}, false}; }
  static SourceCell of_integer(int64_t v) { return {CellKind::Int, 0, v, false, {}, false}; }
  static SourceCell of_bool(bool v) { return {CellKind::Bool, 0, 0, v, {}, false}; }
  // `days` counts from 1899-12-30: a workbook serial goes through serial_days first.
  // A count outside the calendar becomes an error cell.
  static SourceCell of_datetime_days(double days) {
    if (!serial_day_in_range(days)) return {CellKind::Error, 0, 0, false, kSerialOutOfRangeText, true};
    return {CellKind::DateTime, days, 0, false, {}, false};
  }
  static SourceCell of_text(std::string_view t, CellKind kind = CellKind::Text, bool stable = false) {
    return {kind, 0, 0, false, t, stable};
  }
};

// Receives the cells of one sheet: only cells that hold a value, usually row by row (not guaranteed).
class SheetCellSink {
 public:
  virtual ~SheetCellSink() = default;
  // 0-based sheet coordinates.
  virtual void on_cell(uint32_t row, uint32_t col, const SourceCell& cell) = 0;
};

// Receives a sheet read in pieces: consecutive row ranges, each collected by a sink of its own.
class SheetPieces {
 public:
  virtual ~SheetPieces() = default;
  // A sink for the cells of one more piece; called from several threads at once.
  virtual std::unique_ptr<SheetCellSink> open_piece() = 0;
  // The piece's cells are all delivered; called on the thread that read them, before close_piece.
  virtual void seal_piece(SheetCellSink& piece) { (void)piece; }
  // The piece's cells are complete; called on the reading thread, in sheet order. False: abandon.
  virtual bool close_piece(std::unique_ptr<SheetCellSink> piece) = 0;
};

enum class WorkbookFormat : uint8_t { Xlsx, Xlsb, Xls, Ods };

// "Xlsx", "Xlsb", "Xls", "Ods".
std::string_view workbook_format_name(WorkbookFormat format);

class WorkbookSource {
 public:
  virtual ~WorkbookSource() = default;

  virtual WorkbookFormat format() const = 0;
  // Every sheet's name, in workbook order (whatever the sheet's kind or visibility).
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // True for workbooks in the 1904 date system (date-time cells are delivered as days all the same).
  virtual bool date1904() const = 0;
  // Delivers the cells of sheet `index` to `sink`; the reader's message on failure.
  virtual Status read_sheet(size_t index, SheetCellSink& sink) const = 0;
  // Delivers the cells of sheet `index` in pieces read on several threads, the same cells as read_sheet
  // gives. False when the source cannot or gave up: the pieces closed so far are then to be thrown away
  // and the sheet read with read_sheet.
  virtual Result<bool> read_sheet_in_pieces(size_t index, SheetPieces& pieces) const {
    (void)index;
    (void)pieces;
    return false;
  }
  // The workbook's shared-string table as a frame dictionary, when the source has one whose texts it
  // delivers as stable views (null otherwise); it lives as long as the source.
  virtual const TextDictionary* text_dictionary() const { return nullptr; }
};
using WorkbookSourcePtr = std::shared_ptr<const WorkbookSource>;

// What a reader may need from the job beyond the bytes.
struct OpenOptions {
  // Legacy 8-bit text without a usable code page reads as windows-1251 (else windows-1252).
  bool windows_cyrillic_fallback = true;
};

// Opens the input as a workbook of the given format.
Result<WorkbookSourcePtr> open_workbook(WorkbookFormat format, std::shared_ptr<const zip::RandomAccessInput> input,
                                        const OpenOptions& options = {});
// Recognises the format from the content (ZIP package or compound document) and opens it.
Result<WorkbookSourcePtr> open_workbook_auto(std::shared_ptr<const zip::RandomAccessInput> input,
                                             const OpenOptions& options = {});

}  // namespace gw::wb
