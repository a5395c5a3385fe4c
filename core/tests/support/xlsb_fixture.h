// Test helpers for binary workbooks: a small writer of BIFF12 records (record headers, cells, wide
// strings) and a builder of XLSB packages from them (workbook, shared strings, styles, sheets and the
// relationships and content types that tie them together).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::test {

// One record: its type and size as 7-bit groups, then the payload.
std::string biff_record(uint32_t type, std::string_view payload);
std::string le_u16(uint16_t v);
std::string le_u32(uint32_t v);
std::string le_f64(double v);
// A length-prefixed UTF-16LE string from UTF-8 text.
std::string wide_string(std::string_view utf8);

// Row header and cell records (column, style index, then the value).
std::string xlsb_row(uint32_t row);
std::string xlsb_cell(uint32_t type, uint32_t col, std::string_view value, uint32_t style = 0);
std::string xlsb_real(uint32_t col, double v, uint32_t style = 0);
std::string xlsb_rk_int(uint32_t col, int32_t v, uint32_t style = 0, bool x100 = false);
std::string xlsb_rk_float(uint32_t col, double v, uint32_t style = 0, bool x100 = false);  // keeps the high 30 bits
std::string xlsb_text(uint32_t col, std::string_view utf8, uint32_t style = 0);
std::string xlsb_isst(uint32_t col, uint32_t index, uint32_t style = 0);
std::string xlsb_bool(uint32_t col, bool v, uint32_t style = 0);
std::string xlsb_error(uint32_t col, uint8_t code, uint32_t style = 0);
// Formulas with their cached value; the formula itself is a constant stub.
std::string xlsb_fmla_num(uint32_t col, double v, uint32_t style = 0);
std::string xlsb_fmla_text(uint32_t col, std::string_view utf8, uint32_t style = 0);
std::string xlsb_fmla_bool(uint32_t col, bool v, uint32_t style = 0);
std::string xlsb_fmla_error(uint32_t col, uint8_t code, uint32_t style = 0);

struct XlsbSheetSpec {
  std::string name;
  std::string records;  // row and cell records inside the sheet data
  uint32_t state = 0;   // 0 visible, 1 hidden, 2 very hidden
  // The declared used range (rows, then columns, inclusive); informational to readers.
  uint32_t dim[4] = {0, 0, 0, 0};
};

struct XlsbParts {
  std::vector<XlsbSheetSpec> sheets;
  std::vector<std::string> shared_strings;  // no shared strings part when empty
  // Custom number formats (id, code) and the number format id of each cell format; no styles part
  // when both are empty.
  std::vector<std::pair<uint16_t, std::string>> formats;
  std::vector<uint16_t> cell_xf_formats;
  bool date1904 = false;
};

std::string build_xlsb(const XlsbParts& parts);

}  // namespace gw::test
