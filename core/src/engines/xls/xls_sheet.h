// The cells of one worksheet substream: NUMBER, RK, MULRK, LABEL, RSTRING, LABELSST, BOOLERR and
// FORMULA cached results (a text result arrives in the STRING record after its FORMULA). RK integers
// arrive as integers, numbers under date formats as date-times (1904 workbooks moved to the 1900
// system). Embedded substreams (charts inside a sheet) are passed over.
#pragma once

#include <cstdint>
#include <span>

#include "engines/workbook/workbook_source.h"
#include "engines/xls/xls_globals.h"

namespace gw::xls {

// An RK number: an integer when it holds one unscaled, else a float.
struct RkValue {
  bool is_integer = false;
  int64_t integer = 0;
  double number = 0;
};
RkValue decode_rk(uint32_t rk);

// Delivers the cells of the substream that starts at `offset` in `stream`. A record that runs past the
// stream, or an offset outside it, is an error.
Status read_sheet_cells(const WorkbookGlobals& globals, std::span<const uint8_t> stream, uint64_t offset,
                        wb::SheetCellSink& sink);

}  // namespace gw::xls
