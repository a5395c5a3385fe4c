// Casts between dtypes. Lenient casts turn a value that does not convert into null; strict casts fail
// with an error naming the first offending value. Text to number uses '.' as decimal point and accepts
// surrounding blanks; text to date/datetime accepts ISO forms (YYYY-MM-DD, YYYY-MM-DD[T ]HH:MM[:SS[.f]]).
#pragma once

#include "frame/column.h"
#include "util/result.h"

namespace gw {

enum class CastMode { Lenient, Strict };

Result<ColumnPtr> cast(const ColumnPtr& column, DType to, CastMode mode = CastMode::Lenient);

}  // namespace gw
