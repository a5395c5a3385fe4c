// Multi-level headers and column names: extends a confirmed header row to the block of rows that
// together form the header (a grouping row over a leaf row, a title split over several lines), and
// derives one unique, cleaned name per column from the block's texts. Stateless; decisions are logged
// to the given report section.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "logging/report.h"
#include "preprocessing/header_common.h"

namespace gw {

// A block of header rows, 0-based and inclusive (top <= bottom).
struct HeaderBlock {
  size_t top = 0;
  size_t bottom = 0;
  size_t levels() const { return bottom - top + 1; }
  bool operator==(const HeaderBlock&) const = default;
};

// True when the row has an empty cell directly followed by a filled one, or repeats a text.
bool row_is_grouping_like(const HeaderRow& row);

// The last row of the simple header block that starts at row d: the block runs down until a row
// without filled cells (included), the row above the first row holding a number or date-time, or four
// rows below d, whichever comes first. A sheet without any number or date-time has a one-row header.
size_t header_block_end(const HeaderRows& rows, size_t d, const ReportHandle& report);

// The header block around the chosen header row h: the simple block, extended down by a leaf row under
// a grouping row and up by grouping rows above.
HeaderBlock detect_multi_level_header(const HeaderRows& rows, size_t h, const ReportHandle& report);

// The cleaned form of a header text: trimmed, line feeds as two spaces, carriage returns as one space,
// points as underscores.
std::string clean_header_name(std::string_view text);

// Makes names unique in order: a repeated name becomes "name_1", "name_2", ... skipping any name
// already in use, so the result never repeats.
std::vector<std::string> make_unique_column_names(std::vector<std::string> names);

// Names of a multi-row header: per column the cleaned texts of the block's rows joined with "_"
// ("column_{c}" when the column has none), made unique.
std::vector<std::string> merge_header_rows(const HeaderRows& rows, size_t top, size_t bottom, size_t columns,
                                           const ReportHandle& report);

// Names of a one-row header: the cleaned text of each cell ("column_{c}" for cells without text),
// made unique.
std::vector<std::string> header_names_from_row(const HeaderRow& row, size_t columns);

}  // namespace gw
