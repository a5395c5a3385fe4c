// Joins the columns that the chunks of one CSV input built, in input order, into one column: the
// values are copied into one buffer per column (the parts are released as they are copied, so only one
// column is held twice at a time), copying chunks on several threads.
#pragma once

#include <cstddef>
#include <vector>

#include "frame/column.h"

namespace gw::csv {

// `parts` all have `dtype`, except that Int64 parts may be joined into a Float64 column (each value
// converted exactly as a widening integer column converts its values). Empties `parts`.
ColumnPtr join_columns(std::vector<ColumnPtr>& parts, DType dtype, size_t threads);

}  // namespace gw::csv
