// Vectorised evaluation of compiled expressions over a DataFrame: every operator runs over whole
// columns (a literal or a whole-frame aggregate is one value broadcast to every row), never row by row
// through generic values. Semantics of the operators:
// - Nulls propagate through arithmetic, comparisons, abs and casts; and/or/not follow three-valued
//   logic (false and null = false, true or null = true); an if whose condition is null takes the else
//   branch; a filter keeps only the rows whose condition is true.
// - Integers compute in 64 bits. A result that does not fit (overflow, abs or negation of the smallest
//   value) and an integer division by zero give null; "/" on two integers divides and truncates toward
//   zero. With a float operand the operation is a 64-bit float one (division by zero gives ±inf or NaN).
// - Comparisons take numbers with numbers, texts with texts (byte order), booleans with booleans and a
//   date or date-time with one of its kind or with a text (read as an ISO date, else null).
// - Aggregates (sum, avg, min, max, median, first, last, count) reduce over the whole frame, or over
//   each group inside an aggregate step (an aggregate nested in such an argument reduces over the
//   row's own group). sum of no values is 0; count gives 0; the others give null.
// Any other combination of types fails with a message naming the operator and the types.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/dataframe.h"
#include "frame/value.h"
#include "plugins/expr_parser.h"
#include "base/result.h"

namespace gw::plugins {

// Rows partitioned into groups numbered 0..count-1 in order of first appearance.
struct Grouping {
  std::vector<uint32_t> ids;         // group of each row
  std::vector<size_t> first_rows;    // first row of each group (size count)
  size_t count() const { return first_rows.size(); }
};

// One value per row of `frame`.
Result<ColumnPtr> evaluate_rows(const Node& expr, const DataFrame& frame);
// One value per group; column references must stand inside an aggregation.
Result<ColumnPtr> evaluate_groups(const Node& expr, const DataFrame& frame, const Grouping& groups);
// The rows (ascending) where the condition is true.
Result<std::vector<size_t>> evaluate_filter(const Node& expr, const DataFrame& frame);

// The column with its nulls replaced by `value` (null changes nothing). The value must fit the
// column's type; an integer into a float column and a text into a date column are converted.
Result<ColumnPtr> fill_nulls(const ColumnPtr& column, const Value& value);

}  // namespace gw::plugins
