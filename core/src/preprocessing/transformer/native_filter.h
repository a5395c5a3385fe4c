// The row filter evaluated on the frame's columns without SQLite, for the conditions most filters are:
// comparisons of a column with a literal, IN lists, LIKE, BETWEEN and IS [NOT] NULL, joined by AND, OR,
// NOT and parentheses. The parser accepts only that grammar and refuses anything else (functions,
// arithmetic, two columns, ESCAPE, COLLATE, subqueries, keywords it does not know), and so does it when
// SQLite's answer for some row could differ or be an error; a refused condition stays on SQLite. An
// accepted one keeps exactly the rows SQLite keeps: the table's storage classes (integers and reals,
// NaN as NULL, dates as ISO texts), the comparison affinity of the column's declared type, literals as
// SQLite reads them, BINARY text order, three-valued logic and the filters' own LIKE.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "frame/dataframe.h"
#include "preprocessing/transformer/frame_sql.h"
#include "preprocessing/transformer/row_blocks.h"

namespace gw::frame_sql {

enum class NativeOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// A literal as the comparison sees it, once the column's affinity has been applied.
struct NativeValue {
  enum class Kind : uint8_t { Null, Integer, Real, Text };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  std::string text;
};

// How SQLite sees a column's values: numbers (INTEGER and REAL affinity), texts (TEXT affinity: texts,
// dates, date-times, times) or nothing but NULL.
enum class NativeClass : uint8_t { Number, Text, Null };

struct NativeNode {
  enum class Kind : uint8_t { And, Or, Not, Compare, In, Like, IsNull, IsNotNull, AlwaysNull };
  Kind kind = Kind::AlwaysNull;
  std::vector<NativeNode> children;  // And, Or: two or more; Not: one
  size_t column = 0;                 // the frame column of a leaf
  NativeClass column_class = NativeClass::Null;
  NativeOp op = NativeOp::Eq;        // Compare
  std::vector<NativeValue> values;   // Compare: one; In: the list without its NULLs; Like: the pattern
  bool in_has_null = false;          // In: the list holds a NULL
};

// A column as the table declares it: its name (lower-cased) and its frame column.
struct NativeColumnName {
  std::string name;
  size_t frame_column = 0;
};

// The condition (as normalize_filter_condition gives it, already accepted by SQLite) as a tree, or none
// when it is not of the supported grammar or SQLite might answer differently for some row of `frame`.
std::optional<NativeNode> parse_native_filter(std::string_view normalized, const std::vector<NativeColumnName>& columns,
                                              const DataFrame& frame);

struct NativeRunOptions {
  std::shared_ptr<FilterTimeBudget> budget;  // charged with the time spent; never null
  std::chrono::milliseconds time_limit{10000};
  tf::RowBlockOptions row_blocks;
};

// The rows of `frame` for which the condition is true, ascending. Stops with an error once the budget
// reaches its limit.
Result<std::vector<size_t>> run_native_filter(const NativeNode& root, const DataFrame& frame,
                                              const NativeRunOptions& options);

}  // namespace gw::frame_sql
