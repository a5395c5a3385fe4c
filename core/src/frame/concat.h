// Columns of the same shape joined end to end (the parts of one table read side by side).
#pragma once

#include <span>

#include "frame/column.h"
#include "base/result.h"

namespace gw {

// True when `a` and `b` have the same dtype and, for nested columns, the same item and field shapes
// and field names: the shapes `concat_columns` joins.
bool same_shape(const Column& a, const Column& b);

// The rows of `parts` in order as one column. Every part must have the shape of the first; an empty
// span gives an error.
Result<ColumnPtr> concat_columns(std::span<const ColumnPtr> parts);

}  // namespace gw
