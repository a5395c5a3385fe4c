// The Transformer's construction, its small rule and column-list operations, and the frame of the
// staged transformation: stage order, timers, the sample, the closing figures.
#include "preprocessing/transformer/transformer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "logging/duration_text.h"
#include "preprocessing/transformer/frame_sql.h"
#include "preprocessing/transformer/stages.h"
#include "util/run_context.h"

namespace gw {
namespace {

// Kinds appear as their numeric codes, so a String column followed by a Number column reads "[1,
// 2]"; an empty list reads "[]".
std::string kinds_text(const std::vector<ColumnKind>& kinds) {
  std::string out = "[";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(kinds[i]));
  }
  out += ']';
  return out;
}

// Division by a zero duration yields infinity for a positive row count, which saturates, and NaN
// for zero rows, which becomes 0. In the normal case 1000 rows in 0.5 s give 2000.
uint64_t saturating_rate(double rows, double seconds) {
  const double v = rows / seconds;
  if (!(v > 0)) return 0;  // negative or NaN
  // The conversion to double rounds the maximum up to 2^64, so >= catches every value that does
  // not fit. Casting such a value to uint64_t would be undefined behaviour.
  if (v >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs one stage: a stopped run ends before it, and the columns it built (not those it handed
// through) are charged to the run's work budget.
template <typename Stage>
Result<DataFrame> charged_stage(Stage&& stage, DataFrame frame) {
  check_cancelled();
  // The column identities must be taken before the frame is moved into the stage. They are what
  // separates columns handed through from columns newly built.
  const std::vector<const Column*> earlier = frame.column_ids();
  // A failing stage returns here, so only a successful stage is charged.
  GW_ASSIGN_OR_RETURN(DataFrame out, stage(std::move(frame)));
  charge_work(out.memory_bytes_beyond(earlier));
  return out;
}

// The sample is copied when it holds at most this share of the rows.
constexpr size_t kSampleCopyShare = 8;

// Runs the stages in a fixed order over one frame that is moved from stage to stage. The first
// error ends the run and is returned as it is; transform_with_type_hints adds the prefix.
Result<DataFrame> transform_core(const Transformer& transformer, DataFrame frame, const std::vector<ColumnKind>& kinds,
                                 const RuleHints* number_hints, const RuleHints* date_hints,
                                 const ReportHandle& report) {
  report.info("Core transform started with type hints");
  report.debug(fmt::format("Using detector types: {}", kinds_text(kinds)));
  const auto start = std::chrono::steady_clock::now();
  StageTimer total(report, "Transform:Total");

  const uint32_t sample_size = transformer.options().sample_size;
  // The context holds references to the transformer, report and kinds, so it must not outlive this
  // call. Its sample starts empty and is filled just below, before any stage reads it.
  tf::StageContext ctx{transformer, report, kinds, number_hints, date_hints, DataFrame()};
  {
    StageTimer timer(report, "Transform:Sample collection");
    // A small sample is copied: a slice would keep every column that the stages replace alive until
    // the transformation ends.
    const size_t rows = frame.num_rows();
    // With a sample of 100, a sheet of 1000 rows is copied because 100 < 125, while one of 800
    // rows is sliced because 100 < 100 is false. Taking this branch also implies sample_size <
    // rows, so every index passed to take exists.
    if (sample_size < rows / kSampleCopyShare) {
      std::vector<size_t> first(sample_size);
      std::iota(first.begin(), first.end(), size_t{0});
      ctx.sample = frame.take(first);
    } else {
      ctx.sample = frame.head(sample_size);
    }
  }
  // Only the sample is examined, so a column whose first value comes later still counts as empty
  // here. The finding leads to warnings alone; no column is dropped.
  const auto empty = all_null_columns(ctx.sample);
  if (!empty.empty()) {
    report.warn(fmt::format("Found {} completely empty columns in sample", empty.size()));
    // The divisor cannot be zero, because at least one column was found. Four empty columns out of
    // ten give 0.4 and the second warning; three out of ten do not exceed the limit.
    const double ratio = static_cast<double>(empty.size()) / static_cast<double>(ctx.sample.num_columns());
    if (ratio > 0.3) report.warn(fmt::format("CRITICAL: {:.1f}% of columns are EMPTY!", ratio * 100.0));
  }

  // Binds the shared context to a stage function, giving the one-argument callable that
  // charged_stage expects. The function pointer is captured by value because the parameter is gone
  // by the time the inner lambda runs.
  auto stage = [&ctx](Result<DataFrame> (*run)(const tf::StageContext&, DataFrame)) {
    return [&ctx, run](DataFrame f) { return run(ctx, std::move(f)); };
  };
  GW_ASSIGN_OR_RETURN(frame, charged_stage(stage(tf::clean_number_columns), std::move(frame)));
  if (!transformer.date_rules().empty()) {
    GW_ASSIGN_OR_RETURN(frame, charged_stage(stage(tf::detect_date_columns), std::move(frame)));
  } else {
    report.debug("No date rules configured, skipping date detection");
  }
  GW_ASSIGN_OR_RETURN(frame, charged_stage(stage(tf::apply_column_types), std::move(frame)));
  // Renaming comes before the SQL filter, so the filter stage receives the frame under its new
  // column names. Swapping the two would change which names a filter can refer to.
  GW_ASSIGN_OR_RETURN(frame, charged_stage(stage(tf::rename_columns_stage), std::move(frame)));
  GW_ASSIGN_OR_RETURN(frame, charged_stage(stage(tf::sql_filter_stage), std::move(frame)));
  GW_ASSIGN_OR_RETURN(frame, charged_stage(stage(tf::truncate_strings_stage), std::move(frame)));
  {
    // Every stage above has already produced its columns; this stage only marks where a deferred
    // execution would run, so the report keeps the same stage list.
    StageTimer timer(report, "Transform:Logical plan execution");
    if (transformer.options().use_streaming) {
      report.info("Streaming mode enabled for execution");
    }
  }
  // This step returns a plain frame and not a Result, so it bypasses charged_stage: no
  // cancellation check precedes it and its columns are not charged.
  frame = tf::consolidate_errors(report, std::move(frame));

  report.record_memory("after_transform");
  if (frame.num_rows() > 0) {
    // The rate here counts the rows left after filtering. transform_with_type_hints reports the
    // same statistic name again, from the incoming row count.
    const uint64_t rate = saturating_rate(static_cast<double>(frame.num_rows()), seconds_since(start));
    report.add_stat("transform_rows_per_sec", static_cast<double>(rate));
    report.info(fmt::format("[PERF] Transform complete: {} rows/sec", rate));
  }
  return frame;
}

}  // namespace

// ---- Rules -------------------------------------------------------------------------------------------

FloatRule default_float_rule() {
  FloatRule r;
  r.pattern = R"(^[\s\u00A0]*[\d\s.,]+[\s\u00A0]*$)";
  // The text "1 234,5" loses its space to become "1234,5", then its comma turns into a point:
  // "1234.5".
  r.replaces = {{" ", ""}, {",", "."}};
  return r;
}

FloatRules float_rules_or_default(const FloatRules& configured) {
  // The default stands in only for a wholly empty list; it is not added to configured rules.
  if (configured.empty()) return {default_float_rule()};
  return configured;
}

Transformer Transformer::from_options(TransformOptions options) {
  Transformer t;
  // Both rule lists are derived from the options first, because the options are moved away two
  // lines below.
  t.float_rules_ = float_rules_or_default(options.float_rules);
  t.date_rules_ = date_rules_from_formats(options.date_formats);
  t.options_ = std::make_shared<const TransformOptions>(std::move(options));
  t.filter_settings_ = std::make_shared<const SqlFilterSettings>(load_sql_filter_settings());
  // Copies of the Transformer share this pointer, so they draw on one budget; a second
  // from_options call starts a new one.
  t.filter_budget_ = std::make_shared<FilterTimeBudget>();
  return t;
}

Result<Transformer> Transformer::create(std::string_view config_text) {
  auto options = parse_job_options_text(config_text);
  if (!options.ok()) return Error(fmt::format("Failed to parse config JSON: {}", options.error().message()));
  // Only the transform part of the parsed configuration is kept.
  return from_options(std::move(options->transform));
}

std::optional<ReplacementPairs> ordered_replacements(const FloatRules& rules, size_t index) {
  if (index >= rules.size()) return std::nullopt;
  ReplacementPairs pairs(rules[index].replaces.begin(), rules[index].replaces.end());
  // Removals go first so that they cannot delete what another pair has just inserted. With "."
  // removed and "," turned into ".", the text "1.234,5" becomes "1234,5" and then "1234.5"; the
  // reverse order would end in "12345".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    const bool ra = a.second.empty();
    const bool rb = b.second.empty();
    if (ra != rb) return ra;
    return a.first < b.first;
  });
  return pairs;
}

std::vector<std::pair<size_t, std::string>> all_null_columns(const DataFrame& frame) {
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t i = 0; i < frame.num_columns(); ++i) {
    if (frame.column(i)->null_count() == frame.column(i)->size()) out.emplace_back(i, frame.name(i));
  }
  return out;
}

std::vector<std::string> error_column_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    // The number 14 is the length of "parsing_errors", and the size test keeps the subtraction
    // from wrapping on shorter names. "price_errors" is listed, "row_parsing_errors" is not.
    if (tf::is_error_column(n) && !(n.size() >= 14 && n.compare(n.size() - 14, 14, "parsing_errors") == 0)) {
      out.push_back(n);
    }
  }
  return out;
}

Result<DataFrame> rename_columns(const DataFrame& frame, const std::map<std::string, std::string>& rename_map) {
  std::vector<std::string> names;
  names.reserve(frame.num_columns());
  for (const std::string& n : frame.names()) {
    // Each name is looked up once, by its original text, so a map that swaps "a" and "b" works and
    // renames do not chain.
    auto it = rename_map.find(n);
    names.push_back(it == rename_map.end() ? n : it->second);
  }
  return frame.with_names(std::move(names));
}

// ---- Entry points --------------------------------------------------------------------------------

Result<DataFrame> transform_with_type_hints(const Transformer& transformer, DataFrame table,
                                            const std::vector<ColumnKind>& kinds, const RuleHints* number_rule_hints,
                                            const RuleHints* date_rule_hints, const ReportHandle& report) {
  // The dimensions are read now because the table is moved into transform_core, yet they are
  // needed later for the mismatch check and the closing figures.
  const size_t rows_before = table.num_rows();
  const size_t cols_before = table.num_columns();
  const auto start = std::chrono::steady_clock::now();
  report.info("Starting transformation with type hints from engine");
  report.debug(fmt::format("Column types from engine: {}", kinds_text(kinds)));
  report.record_memory("before_transform");
  // A mismatch is reported but does not stop the run: kind_at treats positions beyond the list as
  // String.
  if (cols_before != kinds.size()) {
    report.warn(fmt::format("Column count mismatch: DataFrame has {} columns, engine provided {} types", cols_before,
                            kinds.size()));
  }
  Result<DataFrame> result =
      transform_core(transformer, std::move(table), kinds, number_rule_hints, date_rule_hints, report);
  if (!result.ok()) return Error("Transformation pipeline failed: " + result.error().message());
  // The time is fixed before the memory record and the closing messages, so these do not count
  // towards the rate.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  report.record_memory("after_transform");
  if (rows_before != 0) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const uint64_t rate = saturating_rate(static_cast<double>(rows_before), seconds);
    report.add_stat("transform_rows_per_sec", static_cast<double>(rate));
    report.add_stat("transform_time_ms", seconds * 1000.0);
    report.info(fmt::format("[PERF] Transform: {}×{} → {}×{} rows in {} ({} rows/sec)", rows_before, cols_before,
                            result->num_rows(), result->num_columns(),
                            format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)), rate));
  }
  report.info("Transformation with type hints completed");
  return result;
}

Result<DataFrame> transform_with_kinds(const Transformer& transformer, DataFrame table, const ReportHandle& report,
                                       const std::vector<ColumnKind>& kinds) {
  return transform_with_type_hints(transformer, std::move(table), kinds, nullptr, nullptr, report);
}

}  // namespace gw
