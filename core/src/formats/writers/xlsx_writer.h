// XlsxWriter: the "xlsx" writer (also found as "excel"). One sheet becomes a workbook with one
// worksheet: a header row of column names, then one row per frame row with typed cells (numbers,
// booleans, dates, date-times and times as date serials with a number format, everything else as
// text), sized columns, an optional autofilter and frozen header, and a sheet name (write options
// `xlsx_sheet_name`, `xlsx_bold_header`, `xlsx_autofilter`, `xlsx_freeze_header`).
//
// Texts are always written as text cells, never as formulas, so "=cmd" stays the text "=cmd"; NaN
// and infinities, which a worksheet cannot hold as numbers, are written as the texts NaN, inf, -inf.
// The workbook is assembled by libxlsxwriter in a temporary file in the context's temp_dir (its
// working files too; big sheets use its constant-memory mode, which keeps one row in memory), then
// copied to the sink in chunks and removed. Stateless and shareable.
#pragma once

#include <cstdint>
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

// Sheets of more cells than this are written in constant-memory mode.
inline constexpr uint64_t kXlsxConstantMemoryCells = 100'000;

}  // namespace gw
