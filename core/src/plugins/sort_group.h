// Row orders and row groups for the sort and aggregate steps, computed as index vectors over the key
// columns (the frame's rows are gathered once afterwards, never moved while ordering).
#pragma once

#include <cstddef>
#include <vector>

#include "frame/column.h"
#include "frame/dataframe.h"
#include "plugins/expr_eval.h"
#include "base/result.h"

namespace gw::plugins {

// A stable order of the rows by the keys in list order, each ascending (or each descending when
// `descending`), nulls last in both directions; texts by bytes, NaN above every number.
Result<std::vector<size_t>> sort_order(const std::vector<ColumnPtr>& keys, bool descending);

// The rows at `rows` of every column, in that order (typed copies, one pass per column).
Result<DataFrame> gather_rows(const DataFrame& frame, const std::vector<size_t>& rows);

// Groups of equal key combinations (nulls equal each other, -0.0 equals 0.0) numbered in order of
// their first row.
Result<Grouping> group_rows(const std::vector<ColumnPtr>& keys, size_t rows);

}  // namespace gw::plugins
