// parse_value_table: the first half of the value-table load. Checks the document's structure, reads
// the column descriptions and the display block (which orders the values of a record), then feeds
// every value of every record to the column builders and finishes them. Common value forms are read
// straight from the lexer's window (no token, no allocation for numbers, booleans and dates); the
// rest goes through tokens. Every failure is a Russian "VT: ..." message and drops what was parsed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/vt/frame_builder.h"
#include "engines/vt/lexer.h"
#include "logging/report.h"
#include "base/result.h"

namespace gw::vt {

inline constexpr std::string_view kNestedLabel = "(вложенное значение не поддерживается)";

struct ParsedTable {
  std::vector<VtTypedColumn> columns;
  uint64_t rows = 0;
  // Columns that held nested values: name and count.
  std::vector<std::pair<std::string, uint64_t>> nested;
};

// `window` is the lexer's window (tests make it small to move values across its end).
Result<ParsedTable> parse_value_table(std::string_view data, std::string_view path, const ReportHandle& report,
                                      size_t window = kLexerWindow);

}  // namespace gw::vt
