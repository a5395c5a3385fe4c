// Row and column clean-up applied by engines to a freshly read sheet: dropping rows in which no cell
// holds a value, and dropping columns that have only a generated name ("column_" + digits) and no value.
// Neither step fails; on any trouble the input comes back unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/dataframe.h"
#include "logging/report.h"

namespace gw {

// True for "column_" followed by one or more ASCII digits and nothing else.
bool is_technical_column_name(std::string_view name);

// Rows whose cells are all null or empty texts are removed; answers the frame (sharing the column
// data when nothing is removed) and the number of rows removed.
std::pair<DataFrame, size_t> drop_empty_rows(const DataFrame& frame);

// Columns with a technical name and only nulls are removed. `names` are the caller's column names, one
// per column; a list of another length disables the step. Logs the removal into `report` and sets the
// "columns_dropped_empty" statistic.
std::pair<DataFrame, std::vector<std::string>> drop_empty_technical_columns(const DataFrame& frame,
                                                                            std::vector<std::string> names,
                                                                            const ReportHandle& report);

}  // namespace gw
