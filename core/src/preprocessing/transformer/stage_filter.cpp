// SQL filter stage: validates the job's condition and runs it as one guarded SELECT over the frame,
// keeping the matching rows. A refused or unplannable condition keeps every row and is logged as an
// error (so the run's status shows it); a condition that fails while running fails the sheet.
#include <fmt/format.h>

#include "preprocessing/transformer/frame_sql.h"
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

}  // namespace

Result<DataFrame> sql_filter_stage(const StageContext& ctx, DataFrame frame) {
  StageTimer timer(ctx.report, "Transform:SQL filter");
  const ReportHandle& report = ctx.report;
  const std::optional<std::string> condition = json_string_at(ctx.transformer.config_ptr(), "/transform/filter");
  if (!condition || condition->empty()) return frame;

  const SqlFilterSettings settings = load_sql_filter_settings();
  FrameQueryOptions options;
  options.time_limit = std::chrono::milliseconds(settings.timeout_ms);
  options.allow_regex = settings.allow_regex;
  if (settings.enabled) options.blocked_functions = settings.blocked_functions;

  auto rejected = [&](const std::string& reason) {
    report.log(LogLevel::Error, fmt::format("⚠️ SQL filter REJECTED: '{}' — Reason: {}", shown(*condition), reason));
    report.add_stat("filter_rejected_by_validation", 1.0);
    return frame;
  };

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
      report.log(LogLevel::Error, fmt::format("⚠️ SQL filter EXECUTION failed: '{}' — Error: {}", shown(*condition),
                                              st.error().message()));
      report.add_stat("filter_execution_error", 1.0);
      return frame;
    }
  }
  auto rows = (*query)->run();
  if (!rows.ok()) return rows.error().wrap("Core execution error during final collect");
  report.info(fmt::format("✅ Lazy SQL filter applied: {}", shown(*condition)));
  report.add_stat("filter_applied_successfully", 1.0);
  if (rows->size() == frame.num_rows()) return frame;
  return frame.take(*rows);
}

}  // namespace gw::tf
