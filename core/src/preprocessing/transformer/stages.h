// Internal interface of the staged transformation: the state the stages share for one sheet and the
// stage operations, each taking the current frame and returning the next one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "preprocessing/transformer/row_blocks.h"
#include "preprocessing/transformer/transformer.h"

namespace gw::tf {

struct StageContext {
  const Transformer& transformer;
  const ReportHandle& report;
  const std::vector<ColumnKind>& kinds;
  const RuleHints* number_hints;  // nullptr: absent
  const RuleHints* date_hints;    // nullptr: absent
  DataFrame sample;               // the first rows of the incoming sheet
};

// Kind code of a column position; positions outside `kinds` count as String.
ColumnKind kind_at(const std::vector<ColumnKind>& kinds, size_t position);

Result<DataFrame> clean_number_columns(const StageContext& ctx, DataFrame frame);
Result<DataFrame> detect_date_columns(const StageContext& ctx, DataFrame frame);
Result<DataFrame> apply_column_types(const StageContext& ctx, DataFrame frame);
Result<DataFrame> rename_columns_stage(const StageContext& ctx, DataFrame frame);
Result<DataFrame> sql_filter_stage(const StageContext& ctx, DataFrame frame);
Result<DataFrame> truncate_strings_stage(const StageContext& ctx, DataFrame frame);
DataFrame consolidate_errors(const ReportHandle& report, DataFrame frame);

// The lenient cast of a column (frame/cast.h). A lenient cast treats every row alone, so a large column
// is cast slice by slice on several threads and the slices joined: the same column as one cast of the
// whole. Targets other than Int64, Float64, Date and Boolean, small columns and any failure take the
// one cast of the whole column.
Result<ColumnPtr> lenient_cast(const ColumnPtr& source, DType target, const RowBlockOptions& blocks);

// Adds or replaces columns in one step: a column of an existing name is replaced in place, a new name
// is appended, in list order.
Result<DataFrame> with_columns(const DataFrame& frame, std::vector<std::pair<std::string, ColumnPtr>> columns);

inline constexpr std::string_view kErrorSuffix = "_errors";
inline bool is_error_column(std::string_view name) {
  return name.size() >= kErrorSuffix.size() && name.substr(name.size() - kErrorSuffix.size()) == kErrorSuffix;
}

}  // namespace gw::tf
