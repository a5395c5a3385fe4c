// Casts between dtypes. Lenient casts turn a value that does not convert into null; strict casts fail
// with an error naming the first offending value. Text to number uses '.' as decimal point and accepts
// surrounding blanks; text to date/datetime accepts ISO forms (YYYY-MM-DD, YYYY-MM-DD[T ]HH:MM[:SS[.f]]).
// Text to integer takes whole numbers only ("1.5" does not convert); float to integer truncates toward
// zero; values outside the target range, NaN and infinities do not convert. Text to bool takes
// true/false/1/0 in any case. Anything casts to String (its value_text form; List/Struct as JSON);
// List/Struct cast to nothing else. The strict error reads
// "cast from str to i64 failed at row 3: value "abc" does not convert" (rows counted from 1).
#pragma once

#include "frame/column.h"
#include "base/result.h"

namespace gw {

enum class CastMode { Lenient, Strict };

Result<ColumnPtr> cast(const ColumnPtr& column, DType to, CastMode mode = CastMode::Lenient);

}  // namespace gw
