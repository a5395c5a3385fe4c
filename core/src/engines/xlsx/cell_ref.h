// A1-style cell references: parsing "AB12" into 0-based row and column within the sheet limits
// (1,048,576 rows, 16,384 columns), and formatting them back for messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engines/xlsx/cell_sink.h"

namespace gw::xlsx {

constexpr uint32_t kMaxRows = 1048576;
constexpr uint32_t kMaxCols = 16384;

struct CellPos {
  uint32_t row = 0, col = 0;
};

// Parses a reference such as "B7" (letters then digits; lower case accepted, no '$').
std::optional<CellPos> parse_cell_ref(std::string_view ref);
// Parses "A1:C3" or a single "B2"; the corners are ordered.
std::optional<CellRange> parse_range_ref(std::string_view ref);
// Parses a 1-based row number; answers it 0-based.
std::optional<uint32_t> parse_row_number(std::string_view text);

std::string column_name(uint32_t col);
std::string cell_ref_text(uint32_t row, uint32_t col);

}  // namespace gw::xlsx
