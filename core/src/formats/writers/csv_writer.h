// CsvWriter: the "csv" writer. One sheet becomes delimited text: a header line of column names (write
// option `csv_has_header`, default true), then one line per row, every line ended by LF, no byte-order
// mark. The separator is the first character of `csv_delimiter` when it is ASCII (default ';'); a
// double quote, CR or LF cannot separate fields, so such a choice falls back to ';' with a WARN line.
// Fields holding the separator, a double quote, CR or LF are enclosed in double quotes with inner
// quotes doubled; an empty text is written as "" so that it differs from a missing value (an empty
// field). Values are written in the frame's text forms (date-times as 2024-03-01T08:05:00.000000).
//
// Text that a spreadsheet program would run as a formula (a text starting with '=', '@', a tab or a
// CR, or with '+' or '-' when it is not a plain number) is written with an apostrophe in front, which
// such programs take as "this cell is text" (header names included; number, date and other typed
// columns never need it). A frame without columns has no header line. Stateless and shareable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "formats/writers/writer.h"

namespace gw {

class CsvWriter final : public FormatWriter {
 public:
  static constexpr std::string_view kName = "csv";

  std::string_view name() const override { return kName; }
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const override;
};

std::unique_ptr<FormatWriter> make_csv_writer();

// True when a spreadsheet program would take `text` for a formula (see above).
bool looks_like_formula(std::string_view text);

}  // namespace gw
