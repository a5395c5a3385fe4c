// Header confirmation: after the detector has chosen a row, decides whether that row really is a
// header or whether the sheet is headerless data, by comparing the row's mix of numbers and texts with
// the rows below it. Stateless; decisions are logged to the given report section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "logging/report.h"
#include "preprocessing/header_common.h"
#include "preprocessing/header_detection.h"

namespace gw {

// One code per cell: 0 empty, 1 text, 2 number, 3 any other filled cell (boolean, date-time, error...).
std::vector<uint8_t> row_type_profile(const HeaderRow& row);

// Over the non-empty cells: (share of numeric cells, share of text cells); (0, 0) for a row without
// non-empty cells. Blank texts count as texts here.
std::pair<float, float> row_ratio_profile(const HeaderRow& row);

// True when two text cells hold the same text after trimming white space (blank texts ignored).
bool row_has_duplicate_texts(const HeaderRow& row);

// True when the header row `h` (with its features) stands; false when the sheet is to be read as
// headerless data. `h` must be a row of `rows`.
bool confirm_header_row(const HeaderRows& rows, size_t h, const RowFeatures& features, const ReportHandle& report);

}  // namespace gw
