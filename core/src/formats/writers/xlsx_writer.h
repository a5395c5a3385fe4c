// XlsxWriter: the "xlsx" writer (also found as "excel"). One sheet becomes a workbook with one
// worksheet: a header row of column names, then one row per frame row with typed cells (numbers,
// booleans, dates, date-times and times as date serials with a number format, everything else as
// text), sized columns, an optional autofilter and frozen header, and a sheet name (write options
// `xlsx_sheet_name`, `xlsx_bold_header`, `xlsx_autofilter`, `xlsx_freeze_header`).
//
// Texts are always written as text cells, never as formulas, so "=cmd" stays the text "=cmd"; NaN
// and infinities, which a worksheet cannot hold as numbers, are written as the texts NaN, inf, -inf.
// The writer produces the package itself: the worksheet's rows are encoded and deflated in blocks on
// several threads and streamed into the sink as one ZIP entry, beside small fixed parts (workbook,
// styles, relationships, properties). Everything that could refuse a cell (the worksheet's limits, a
// text over 32,767 characters, the sheet name) is checked before the first byte, so a refused write
// leaves the sink empty. Stateless and shareable.
#pragma once

#include <memory>
#include <string_view>

#include "formats/writers/writer.h"

namespace gw {

class XlsxWriter final : public FormatWriter {
 public:
  static constexpr std::string_view kName = "xlsx";

  std::string_view name() const override { return kName; }
  std::span<const std::string_view> aliases() const override;
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const override;
};

std::unique_ptr<FormatWriter> make_xlsx_writer();

}  // namespace gw
