// A1 reference parsing and formatting.
#include "engines/xlsx/cell_ref.h"

#include <algorithm>

namespace gw::xlsx {

// Converts between A1 text and 0-based positions, and gives the display text of cell errors.
// parse_range_ref builds on parse_cell_ref, which leaves the digits to parse_row_number; malformed
// or out-of-sheet input yields an empty optional.
std::string_view cell_error_text(CellError e) {
  switch (e) {
    case CellError::Null:
      return "#NULL!";
    case CellError::Div0:
      return "#DIV/0!";
    case CellError::Value:
      return "#VALUE!";
    case CellError::Ref:
      return "#REF!";
    case CellError::Name:
      return "#NAME?";
    case CellError::Num:
      return "#NUM!";
    case CellError::NA:
      return "#N/A";
    case CellError::GettingData:
      return "#DATA!";
    case CellError::Other:
      break;
  }
  return "#VALUE!";
}

std::optional<CellPos> parse_cell_ref(std::string_view ref) {
  size_t i = 0;
  uint32_t col = 0;
  // Letters count in base 26 with A as 1, so "XFD" gives 16384, the last column. Stopping after
  // four letters keeps the sum from overflowing, and a fifth then fails as a row digit.
  while (i < ref.size() && i < 4) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<uint32_t>(c - 'A' + 1);
    ++i;
  }
  if (i == 0 || col > kMaxCols) return std::nullopt;
  auto row = parse_row_number(ref.substr(i));
  if (!row) return std::nullopt;
  return CellPos{*row, col - 1};
}

std::optional<uint32_t> parse_row_number(std::string_view text) {
  // Seven digits suffice for the last row, 1048576, and cannot overflow 32 bits.
  if (text.empty() || text.size() > 7) return std::nullopt;
  uint32_t row = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    row = row * 10 + static_cast<uint32_t>(c - '0');
  }
  if (row == 0 || row > kMaxRows) return std::nullopt;
  return row - 1;
}

std::optional<CellRange> parse_range_ref(std::string_view ref) {
  size_t colon = ref.find(':');
  auto a = parse_cell_ref(ref.substr(0, colon));
  if (!a) return std::nullopt;
  CellPos b = *a;
  if (colon != std::string_view::npos) {
    auto pb = parse_cell_ref(ref.substr(colon + 1));
    if (!pb) return std::nullopt;
    b = *pb;
  }
  // Rows and columns are ordered separately, so "C1:A3" becomes A1 to C3.
  return CellRange{std::min(a->row, b.row), std::min(a->col, b.col), std::max(a->row, b.row),
                   std::max(a->col, b.col)};
}

std::string column_name(uint32_t col) {
  std::string s;
  uint32_t n = col + 1;
  while (n > 0) {
    // There is no zero digit, hence the minus one: column 27 gives 28, then B, then A, so "AB".
    uint32_t r = (n - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + r));
    n = (n - 1) / 26;
  }
  return s;
}

std::string cell_ref_text(uint32_t row, uint32_t col) { return column_name(col) + std::to_string(row + 1); }

}  // namespace gw::xlsx
