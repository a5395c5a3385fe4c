// CsvWriter: the "csv" writer. One sheet becomes delimited text: a header line of column names (write
// option `csv_has_header`, default true), then one line per row, every line ended by LF, no byte-order
// mark. The separator is the first character of `csv_delimiter` when it is ASCII (default ';'); a
// double quote, CR or LF cannot separate fields, so such a choice falls back to ';' with a WARN line.
// Fields holding the separator, a double quote, CR or LF are enclosed in double quotes with inner
// quotes doubled; an empty text is written as "" so that it differs from a missing value (an empty
// field). Values are written in the frame's text forms (date-times as 2024-03-01T08:05:00.000000).
//
// A text is written as its own bytes, also when it starts like a formula ("+7 (495) 123-45-67", "-",
// "@home"): accounting loaders import the field as it is. A frame without columns has no header line.
// Stateless and shareable.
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

}  // namespace gw
