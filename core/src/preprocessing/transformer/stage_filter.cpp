// SQL filter stage: validates the job's condition and runs it as one guarded SELECT over the frame,
// keeping the matching rows. A condition that is refused, cannot be planned or fails while running
// fails the sheet: unfiltered rows must never pass for filtered ones. All filters of a conversion draw
// on one time budget (the Transformer's), so once it is spent the remaining sheets fail at once.
#include <fmt/format.h>

#include "preprocessing/transformer/frame_sql.h"
#include "preprocessing/transformer/row_blocks.h"
#include "preprocessing/transformer/sql_filter.h"
#include "preprocessing/transformer/stages.h"
#include "base/text/utf8.h"

namespace gw::tf {
namespace {

// The condition as shown in log lines: long ones are cut.
std::string shown(std::string_view condition) {
  constexpr size_t kMaxShown = 500;
  const std::string_view head = first_chars(condition, kMaxShown);
  if (head.size() == condition.size()) return std::string(condition);
  return fmt::format("{}… ({} bytes)", head, condition.size());
}

// The kept rows of every column. Columns are copied at the same time when there is much to copy; a
// text column of nulls only (an "_errors" column without entries) stays one without reading its rows.
Result<DataFrame> take_rows(const DataFrame& frame, const std::vector<size_t>& rows) {
  if (frame.num_columns() == 0) return frame.take(rows);
  constexpr size_t kParallelCells = 256 * 1024;
  std::vector<ColumnPtr> columns(frame.num_columns());
  RowBlockOptions per_column;
  per_column.block_rows = 1;
  if (rows.size() * frame.num_columns() < kParallelCells) per_column.threads = 1;
  for_each_row_block(frame.num_columns(), per_column, [&](size_t c, size_t, size_t) {
    const Column& col = *frame.column(c);
    const bool all_null = col.dtype() == DType::String && col.null_count() == col.size();
    columns[c] = all_null ? null_text_column(rows.size()) : col.take(rows);
  });
  return DataFrame::make(frame.names(), std::move(columns));
}

}  // namespace

Result<DataFrame> sql_filter_stage(const StageContext& ctx, DataFrame frame) {
  StageTimer timer(ctx.report, "Transform:SQL filter");
  const ReportHandle& report = ctx.report;
  const std::optional<std::string>& condition = ctx.transformer.options().filter;
  if (!condition || condition->empty()) return frame;

  const SqlFilterSettings& settings = ctx.transformer.filter_settings();
  FrameQueryOptions options;
  options.time_limit = std::chrono::milliseconds(settings.timeout_ms);
  options.budget = ctx.transformer.filter_budget();
  options.allow_regex = settings.allow_regex;
  if (settings.enabled) options.blocked_functions = settings.blocked_functions;

  auto rejected = [&](const std::string& reason) -> Result<DataFrame> {
    const std::string line = fmt::format("SQL filter REJECTED: '{}' — Reason: {}", shown(*condition), reason);
    report.log(LogLevel::Error, "⚠️ " + line);
    report.add_stat("filter_rejected_by_validation", 1.0);
    return Error(line);
  };

  if (options.budget && options.budget->exhausted(options.time_limit)) {
    return Error(fmt::format("SQL filter not run: {}", budget_spent_text(options.time_limit)));
  }

  // The text checks come first, so an oversized condition is refused before anything is built for it.
  if (settings.enabled) {
    if (auto refusal = check_filter_text(settings, *condition)) return rejected(*refusal);
  }
  auto query = FrameQuery::open(frame, *condition, std::move(options));
  if (!query.ok()) return rejected(query.error().message());
  if (auto refusal = validate_sql_filter(settings, *condition, frame, **query, report)) return rejected(*refusal);
  if (!(*query)->prepared()) {
    const Status st = (*query)->prepare(*condition);
    if (!st.ok()) {
      const std::string line =
          fmt::format("SQL filter EXECUTION failed: '{}' — Error: {}", shown(*condition), st.error().message());
      report.log(LogLevel::Error, "⚠️ " + line);
      report.add_stat("filter_execution_error", 1.0);
      return Error(line);
    }
  }
  auto rows = (*query)->run();
  if (!rows.ok()) return rows.error().wrap("Core execution error during final collect");
  report.info(fmt::format("✅ Lazy SQL filter applied: {}", shown(*condition)));
  report.add_stat("filter_applied_successfully", 1.0);
  if (rows->size() == frame.num_rows()) return frame;
  return take_rows(frame, *rows);
}

}  // namespace gw::tf
