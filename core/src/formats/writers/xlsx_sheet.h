// The cells of the XLSX writer's worksheet as XML: how each column's cells are written (chosen once per
// column by cell_kind), the text of a cell as the sheet stores it, and the rows of cells. Texts are
// written inline in their cells (t="inlineStr"), never as formulas, so rows can be encoded in blocks on
// any number of threads with nothing shared between them. Stateless apart from the frame it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/column.h"
#include "frame/text_form.h"

namespace gw::xlsx {

// Worksheet limits: rows (the header's included), columns, characters of one text.
inline constexpr size_t kMaxRows = 1'048'576;
inline constexpr size_t kMaxColumns = 16'384;
inline constexpr size_t kMaxTextChars = 32'767;

// The cell formats of the writer's styles part, by their index there.
enum class Style : uint8_t { None = 0, Bold = 1, Date = 2, Datetime = 3, Time = 4 };

// How the cells of a column are written.
enum class CellKind : uint8_t {
  Boolean,   // t="b", 1 or 0
  Number,    // the value as a double; NaN and infinities as the texts NaN, inf, -inf
  Date,      // date serial (days + 25569) under the date format
  Datetime,  // date serial with the day's fraction under the date-time format (a naive date-time)
  Time,      // fraction of a day under the time format
  Text,      // the column's text form in an inline text cell (zoned date-times among them)
};

// The one place that decides the form of a column's cells.
CellKind cell_kind(const Column& column);

// The name of a column's type in write errors ("текст", "дата", ...).
const char* cell_label(const Column& column);

// "A", "B", ... "Z", "AA", ... of the 0-based column index.
std::string column_letters(size_t index);

// Appends `text` as it is stored inside <t>: bytes that are not UTF-8 and the characters a worksheet
// cannot hold at all (NUL, U+FFFE, U+FFFF) become U+FFFD; the other control characters except tab and
// line feed are written as _xHHHH_ escapes, and a literal text of that shape gets its underscore
// escaped (_x005F_), so that readers give back exactly the text; & < > are entity references.
void append_text_content(std::string& out, std::string_view text);

// Characters (Unicode scalar values) of `text` as a cell stores it, the count the 32,767 limit is on.
size_t stored_text_chars(std::string_view text);

// Appends a whole inline text cell at `ref` ("B7") with an optional style; nothing for an empty text,
// which stays a blank cell.
void append_text_cell(std::string& out, std::string_view ref, std::string_view text, Style style = Style::None);

// The encoder of one column's cells, chosen once.
class SheetColumn {
 public:
  // `column` (the frame's column at `index`) must outlive the encoder.
  SheetColumn(const Column& column, size_t index);

  // Appends the cell of `row` at reference letters + row_number; nothing for a null.
  void append_cell(std::string& out, size_t row, std::string_view row_number, std::string& scratch) const;
  // The first row whose cell cannot be written (a text over the character limit), or SIZE_MAX.
  size_t first_overlong_text(size_t rows) const;

  const ColumnTextForm& form() const { return form_; }

 private:
  using CellFn = void (*)(const SheetColumn& self, std::string& out, size_t row, std::string& scratch);

  void open_cell(std::string& out, std::string_view row_number) const;

  ColumnTextForm form_;
  CellFn fn_;
  std::string open_;   // `<c r="` and the column's letters
  bool utf8_ = true;   // a String column whose values are all UTF-8
  bool skips_empty_ = false;  // a String column, whose empty texts stay blank cells
};

// Appends the <row> elements of rows [begin, end) of the frame's columns (sheet row = frame row + 2);
// a row without any value is left out.
void append_rows(std::string& out, const std::vector<SheetColumn>& columns, size_t begin, size_t end);

}  // namespace gw::xlsx
