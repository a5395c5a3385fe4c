// CalamineEngine: construction from the job configuration, copies, the sheet conversion run while
// loading, the column-type step, and the read of a cached sheet (frame or cell range).
#include "engines/workbook/calamine_engine.h"

#include <chrono>

#include <fmt/format.h>

#include "engines/cleanup.h"
#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "engines/workbook/range_frame.h"
#include "engines/workbook/range_header.h"
#include "preprocessing/header_common.h"
#include "settings/core_options.h"
#include "base/text/strings.h"

namespace gw {
namespace {

// Only names the setting in log lines; the value itself comes from core_settings().
std::string fast_parser_key() { return fmt::format("engine.{}.use_fast_parser", kWorkbookEngineName); }

// A value of 0 prints as "Some(0)", so a row set to zero can be told from one that was not set
// ("None").
std::string opt_text(std::optional<uint64_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

// The callback turns one item into text that can be appended to a string. Items 1 and 2 give "[1,
// 2]", and an empty vector gives "[]".
template <typename T, typename F>
std::string debug_list(const std::vector<T>& items, F&& form) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += form(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string calamine_tag() { return "[" + str::upper(kWorkbookEngineName) + "]"; }

// The pattern is anchored at both ends, so one letter anywhere keeps a text from matching. "1
// 234,5" matches, and the two replacements turn it into "1 234.5"; the single space that remains
// is not removed by this rule.
FloatRule default_workbook_float_rule() {
  FloatRule rule;
  rule.pattern = "^[\\s\\u00A0]*[\\d\\s.,]+[\\s\\u00A0]*$";
  rule.replaces = {{"  ", " "}, {",", "."}};
  return rule;
}

// Rules are prepared once here and put behind pointers to const, so copies of the engine can share
// them without locking.
CalamineEngine::CalamineEngine(const JobOptionsPtr& options) {
  const JobOptions& job = options_or_defaults(options);
  header_patterns_ = compile_header_patterns(job.read.header_patterns);
  FloatRules rules = job.transform.float_rules;
  // The default applies only when the job lists no number rules at all; a single configured rule
  // replaces it rather than adding to it. Date rules get no such fallback here.
  if (rules.empty()) rules.push_back(default_workbook_float_rule());
  float_rules_ = std::make_shared<const FloatRules>(std::move(rules));
  date_rules_ = std::make_shared<const DateRules>(date_rules_from_formats(job.transform.date_formats));
  sheet_ids_ = job.read.sheet_ids;
  open_options_.windows_cyrillic_fallback = job.engine.windows_cyrillic_fallback;
  // An empty map instead of a null pointer, because the accessors and debug_string dereference it
  // without a check.
  sheet_read_options_ = std::make_shared<const SheetReadOptionsMap>();
  // The setter and getter lock through this pointer, so it must exist before either is called.
  // Copies take over the pointer, not the number behind it.
  detect_sample_rows_ = std::make_shared<SampleRows>();
}

std::string CalamineEngine::debug_string() const {
  auto kinds = record_.column_types();
  auto rules = record_.rule_indices();
  auto opt_index = [](const std::optional<size_t>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  // Kinds print as their enum numbers, so reordering ColumnKind changes this text.
  std::string kinds_text = kinds ? "Some(" + debug_list(*kinds, [](ColumnKind k) { return std::to_string(static_cast<int>(k)); }) + ")"
                                 : std::string("None");
  std::string rules_text = rules ? fmt::format("Some(RuleIndices {{ number_rules: {}, date_rules: {} }})",
                                               debug_list(rules->number_rules, opt_index),
                                               debug_list(rules->date_rules, opt_index))
                                 : std::string("None");
  std::string float_text = debug_list(*float_rules_, [](const FloatRule& r) {
    std::string reps;
    for (const auto& [from, to] : r.replaces) reps += (reps.empty() ? "" : ", ") + debug_quoted(from) + ": " + debug_quoted(to);
    return fmt::format("FloatRule {{ pattern: {}, replaces: {{{}}} }}", debug_quoted(r.pattern), reps);
  });
  std::string date_text = debug_list(*date_rules_, [](const DateRule& r) {
    return fmt::format("DateRule {{ format: {}, regex: {} }}", debug_quoted(r.format), debug_quoted(r.regex));
  });
  std::string ids_text = sheet_ids_ ? "Some(" + debug_list(*sheet_ids_, [](uint64_t v) { return std::to_string(v); }) + ")"
                                    : std::string("None");
  std::string options_text = "{";
  for (const auto& [index, o] : *sheet_read_options_) {
    // The text starts as "{", length 1, so only the first entry goes without a separator.
    if (options_text.size() > 1) options_text += ", ";
    options_text += fmt::format("{}: SheetReadOptions {{ data_start_row: {}, skip_empty_rows: {} }}", index,
                                opt_text(o.data_start_row), o.skip_empty_rows);
  }
  options_text += "}";
  // The getter takes the lock, so the value is fetched once and both the test and the printed
  // number below use the same copy.
  auto sample = detect_sample_rows();
  return fmt::format(
      "CalamineEngine {{ last_column_types: {}, last_rule_indices: {}, compiled_float_rules: {}, "
      "compiled_date_rules: {}, sheet_ids: {}, sheet_read_options: {}, detect_sample_rows: {} }}",
      kinds_text, rules_text, float_text, date_text, ids_text, options_text,
      sample ? fmt::format("Some({})", *sample) : std::string("None"));
}

// Replaces the whole map instead of editing it. Copies made earlier still point to the old map and
// keep their options, unlike the sample row count, which all copies see change.
void CalamineEngine::set_sheet_read_options(SheetReadOptionsMap options) {
  sheet_read_options_ = std::make_shared<const SheetReadOptionsMap>(std::move(options));
}

// Writes through the shared object, so every copy of this engine sees the new number at its next
// detection, including copies made before the call. An empty value brings back the configured
// sample size.
void CalamineEngine::set_detect_sample_rows(std::optional<size_t> rows) {
  std::lock_guard lock(detect_sample_rows_->mu);
  detect_sample_rows_->rows = rows;
}

// Returns the value by copy while the lock is held, so callers never hold a reference to the
// shared field.
std::optional<size_t> CalamineEngine::detect_sample_rows() const {
  std::lock_guard lock(detect_sample_rows_->mu);
  return detect_sample_rows_->rows;
}

SheetReadOptions CalamineEngine::sheet_read_options_for(const SheetReadOptionsMap& options, uint64_t sheet_index) {
  auto it = options.find(sheet_index);
  return it == options.end() ? SheetReadOptions{} : it->second;
}

std::unique_ptr<Engine> CalamineEngine::clone_box() const { return std::make_unique<CalamineEngine>(*this); }

std::span<const std::string_view> CalamineEngine::supported_formats() const {
  static constexpr std::string_view kFormats[] = {"xls", "xlsx", "xlsb", "xlsm", "ods"};
  return kFormats;
}

std::string_view CalamineEngine::name() const { return kWorkbookEngineName; }

// Fails whatever the arguments: sheets are read only from data that load_file_into_cache has put
// in the cache.
Result<SheetFrame> CalamineEngine::read_sheet(std::string_view, uint64_t) {
  return make_error("Direct read_sheet not supported. Use read_sheet_from_cached_data via Orchestrator.");
}

Status CalamineEngine::load_file(std::string_view) {
  return make_error("Direct load_file not supported. Use load_file_into_cache via Orchestrator.");
}

// ---- Column types ----------------------------------------------------------------------------------------

Result<ColumnKinds> CalamineEngine::detect_sheet_column_types(const DataFrame& frame, const ReportHandle& report) const {
  // A number set on the engine wins over the configured sample size. Only that many leading rows
  // are examined: with 100, a text value in row 101 has no effect on the column's kind.
  const size_t window = detect_sample_rows().value_or(settings::core_settings()->type_detection.sample_size);
  ColumnTypeDetection detection = detect_column_types(frame.head(window), report, *float_rules_, *date_rules_);
  // Only the two index vectors are moved out; detection.kinds stays intact for the counts, the
  // record and the return value below.
  RuleIndices rules{std::move(detection.number_rules), std::move(detection.date_rules)};
  size_t strings = 0, numbers = 0, dates = 0, booleans = 0;
  for (ColumnKind k : detection.kinds) {
    // Each comparison adds 0 or 1, so a column raises the counter of its own kind and no other.
    strings += k == ColumnKind::String;
    numbers += k == ColumnKind::Number;
    dates += k == ColumnKind::Date;
    booleans += k == ColumnKind::Boolean;
  }
  report.add_stat("column_types_count", static_cast<double>(detection.kinds.size()));
  report.add_stat("string_columns", static_cast<double>(strings));
  report.add_stat("number_columns", static_cast<double>(numbers));
  report.add_stat("date_columns", static_cast<double>(dates));
  report.add_stat("boolean_columns", static_cast<double>(booleans));
  report.info(fmt::format("{} Column types: String={}, Number={}, Date={}, Boolean={}", calamine_tag(), strings, numbers,
                          dates, booleans));
  // The record is mutable, which lets this const method update it. When several sheets are
  // converted through one engine, the record describes the one stored last, not a particular
  // sheet.
  record_.store(detection.kinds, std::move(rules));
  return detection.kinds;
}

// ---- Conversion of one sheet -----------------------------------------------------------------------------

namespace {

// The steps after the range parser: statistics, the column types, the shape.
Result<SheetFrame> finish_sheet_conversion(const CalamineEngine& engine, wb::RangeFrame result,
                                           wb::HeaderPlacement placement, const ReportHandle& report) {
  const std::string tag = calamine_tag();
  report.add_stat("empty_rows_skipped", static_cast<double>(result.empty_rows_skipped));
  // A reference into result, so every use of it must come before the move in the return statement.
  const DataFrame& frame = result.frame;
  if (frame.num_rows() > 0) {
    report.info(fmt::format("{} Converted to DataFrame: {} rows × {} cols", tag, frame.num_rows(), frame.num_columns()));
  }
  // The kinds themselves are dropped here; the call is made for the record and statistics it
  // writes. It also runs for a frame without rows, where only the log line above is left out.
  GW_RETURN_IF_ERROR(engine.detect_sheet_column_types(frame, report));
  report.set_shape(frame.num_rows(), frame.num_columns());
  return SheetFrame{std::move(result.frame), placement.header_row_index, std::move(placement.column_names)};
}

}  // namespace

Result<SheetFrame> CalamineEngine::convert_sheet_range(const wb::SheetCells& range, const SheetReadOptions& options,
                                                       const ReportHandle& report) const {
  StageTimer timer(report, "Read:Data parsing");
  const std::string tag = calamine_tag();
  // Header placement comes first because the parser needs both of its results: the index of the
  // first data row and the column names.
  wb::HeaderPlacement placement = wb::detect_range_header(range, options.data_start_row, report, tag, header_patterns_);

  const std::string key = fast_parser_key();
  const bool fast = settings::core_settings()->workbook_engine.use_fast_parser;
  report.info(fmt::format("{} Using {} parser ({}={})", tag, fast ? "FAST" : "STANDARD", key, fast));
  // A placeholder that either branch overwrites, so the error check after them can be shared.
  Result<wb::RangeFrame> parsed = wb::RangeFrame{};
  if (fast) {
    report.debug(tag + " Using get_range_data_fast (experimental)");
    // No row limit is passed while loading, so the cached frame holds the full data and a later
    // read can cut it to any limit.
    parsed = wb::get_range_data_fast(range, placement.data_start_index, std::nullopt, placement.column_names,
                                     options.skip_empty_rows);
  } else {
    report.debug(tag + " Using get_range_data (standard)");
    parsed = wb::get_range_data(range, placement.data_start_index, std::nullopt, placement.column_names,
                                options.skip_empty_rows);
  }
  // The result must be checked before value() is taken from it below.
  if (!parsed.ok()) return make_error(fmt::format("{} parsing error: {}", kWorkbookEngineDisplay, parsed.error().message()));
  return finish_sheet_conversion(*this, std::move(parsed).value(), std::move(placement), report);
}

// Looks the setting up at each call, as the conversions do for themselves, so no copy of it is
// kept in the engine.
bool CalamineEngine::fast_parser_enabled() { return settings::core_settings()->workbook_engine.use_fast_parser; }

Result<SheetFrame> CalamineEngine::convert_sheet_columns(wb::SheetColumns columns, const SheetReadOptions& options,
                                                         const ReportHandle& report, size_t threads) const {
  StageTimer timer(report, "Read:Data parsing");
  const std::string tag = calamine_tag();
  // The header is searched for in the preview, which needs the columns, so this has to come before
  // the parser starts giving cells back.
  wb::HeaderPlacement placement =
      wb::detect_range_header(columns.preview(), options.data_start_row, report, tag, header_patterns_);
  // The parser name and the false are fixed text: this path runs the standard parser whatever the
  // setting says. The choice between this method and convert_sheet_range is left to the caller.
  report.info(fmt::format("{} Using {} parser ({}={})", tag, "STANDARD", fast_parser_key(), false));
  report.debug(tag + " Using get_range_data (standard)");
  Result<wb::RangeFrame> parsed =
      wb::get_range_data(columns, placement.data_start_index, placement.column_names, options.skip_empty_rows, threads);
  columns = wb::SheetColumns();  // whatever the frame did not take is given back before the type step
  if (!parsed.ok()) return make_error(fmt::format("{} parsing error: {}", kWorkbookEngineDisplay, parsed.error().message()));
  return finish_sheet_conversion(*this, std::move(parsed).value(), std::move(placement), report);
}

// ---- Reading a cached sheet ------------------------------------------------------------------------------

Result<SheetFrame> CalamineEngine::read_sheet_from_cached_data(const CachedData& cached, uint64_t sheet_index,
                                                               std::optional<uint64_t> data_start_row,
                                                               std::optional<uint64_t> max_read_rows,
                                                               const ReportHandle& report) {
  const std::string tag = calamine_tag();
  report.info(fmt::format("{} Reading sheet {} from cached data ", tag, sheet_index));

  // A cached frame already has its header placed and its rows parsed, so this path only cuts,
  // drops columns and detects types. The grid path further down has to do the whole conversion.
  if (const DataFrame* cached_frame = cached.as_frame()) {
    report.debug(tag + " Using cached DataFrame (fast path)");
    DataFrame frame = *cached_frame;
    // The start row only sets the reported header index here; it does not move any data. Counting
    // rows from one, a start row of 5 has its header in row 4, index 3. The test for 2 or more
    // keeps the unsigned subtraction from wrapping, so 0, 1 or no value all give 0.
    const uint64_t header_row = data_start_row && *data_start_row >= 2 ? *data_start_row - 2 : 0;
    std::vector<std::string> names = frame.names();
    report.add_stat("header_row_index", static_cast<double>(header_row));
    report.add_stat("column_count", static_cast<double>(names.size()));
    report.info(fmt::format("Header from config: row={}, columns={}", header_row, names.size()));
    // The cut comes before the column cleanup and type detection, so both judge only the rows that
    // are handed out. The cached frame itself is not shortened.
    if (max_read_rows && frame.num_rows() > *max_read_rows) frame = frame.head(static_cast<size_t>(*max_read_rows));
    // The names go in with the frame and come back reduced with it, so that the two stay matched
    // by position.
    auto [kept, kept_names] = drop_empty_technical_columns(frame, std::move(names), report);
    // Types are detected again after columns were dropped, because kinds and rule indices are held
    // by column position and must fit the frame that is returned.
    GW_RETURN_IF_ERROR(detect_sheet_column_types(kept, report));
    report.set_shape(kept.num_rows(), kept.num_columns());
    report.info(fmt::format("{} Sheet {} read from DataFrame cache: {} rows", tag, sheet_index, kept.num_rows()));
    return SheetFrame{std::move(kept), header_row, std::move(kept_names)};
  }

  // Anything that is neither a frame nor a cell grid ends in an error.
  const CellGrid* grid = cached.as_cell_range();
  if (grid == nullptr) return make_error(fmt::format("Invalid cache type for {} engine", kWorkbookEngineDisplay));

  report.debug(tag + " Using cached Range (fallback path - slower)");
  // Two clocks run on this path: this one covers everything up to the final log line, while
  // parse_start covers only the parser.
  const auto total_start = std::chrono::steady_clock::now();
  const SheetReadOptions options = sheet_read_options_for(*sheet_read_options_, sheet_index);
  report.record_memory("before_read");
  report.info(fmt::format("{} Reading sheet {} from shared cache ", tag, sheet_index));
  report.debug(fmt::format("{} Params: forced_start={}, max_rows={}, skip_empty_rows={}", tag, opt_text(data_start_row),
                           opt_text(max_read_rows), options.skip_empty_rows));
  // The caller's row wins over the one stored for the sheet: with 3 passed in and 7 stored, 3 is
  // used. If both are absent, header placement gets no forced row.
  const std::optional<uint64_t> forced = data_start_row ? data_start_row : options.data_start_row;
  const wb::SheetCells range = wb::SheetCells::from_grid(*grid);
  wb::HeaderPlacement placement = wb::detect_range_header(range, forced, report, tag, header_patterns_);

  // Started after header placement, so the rows-per-second figure leaves that work out.
  const auto parse_start = std::chrono::steady_clock::now();
  const std::string key = fast_parser_key();
  const bool fast = settings::core_settings()->workbook_engine.use_fast_parser;
  const char* mode = fast ? "FAST" : "STANDARD";
  report.info(fmt::format("{} Using {} parser ({}={})", tag, mode, key, fast));
  Result<wb::RangeFrame> parsed = wb::RangeFrame{};
  if (fast) {
    report.debug(tag + " Using get_range_data_fast (experimental)");
    // Here the row limit goes into the parser itself, unlike the cached-frame path, which cuts a
    // finished frame.
    parsed = wb::get_range_data_fast(range, placement.data_start_index, max_read_rows, placement.column_names,
                                     options.skip_empty_rows);
    // Each branch checks its own result, so that the message tells which parser failed; past this
    // point the value can be taken.
    if (!parsed.ok()) {
      return make_error(fmt::format("{} fast parsing error: {}", kWorkbookEngineDisplay, parsed.error().message()));
    }
  } else {
    report.debug(tag + " Using get_range_data (standard)");
    parsed = wb::get_range_data(range, placement.data_start_index, max_read_rows, placement.column_names,
                                options.skip_empty_rows);
    if (!parsed.ok()) return make_error(fmt::format("{} parsing error: {}", kWorkbookEngineDisplay, parsed.error().message()));
  }
  wb::RangeFrame result = std::move(parsed).value();
  const auto parse_time = std::chrono::steady_clock::now() - parse_start;
  const uint64_t rows = result.frame.num_rows();
  // Without rows there is no speed to report, so the line is left out.
  if (rows > 0) {
    // A floating-point duration keeps fractions of a millisecond: a parse of 1.5 ms counts as 1.5,
    // where an integer count would give 1.
    const double ms = std::chrono::duration<double, std::milli>(parse_time).count();
    report.info(fmt::format("[PERF] {} Parsed {} rows in {} ({} rows/sec) [{}]", tag, rows,
                            format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(parse_time)),
                            rows_per_second(rows, ms), mode));
  }
  report.add_stat("empty_rows_skipped", static_cast<double>(result.empty_rows_skipped));
  // Only the names are moved out of placement; its header_row_index is still read in the return
  // statement.
  auto [frame, names] = drop_empty_technical_columns(result.frame, std::move(placement.column_names), report);
  GW_RETURN_IF_ERROR(detect_sheet_column_types(frame, report));
  // The shape is reported after empty technical columns were dropped, so it can be narrower than
  // what the parser produced.
  report.set_shape(frame.num_rows(), frame.num_columns());
  report.record_memory("after_read");
  const auto total = std::chrono::steady_clock::now() - total_start;
  report.info(fmt::format("✅ {} Sheet {} complete: {} rows, {} cols, {} total", tag, sheet_index, frame.num_rows(),
                          frame.num_columns(), format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(total))));
  return SheetFrame{std::move(frame), placement.header_row_index, std::move(names)};
}

std::unique_ptr<Engine> make_calamine_engine(const JobOptionsPtr& options) {
  return std::make_unique<CalamineEngine>(options);
}

}  // namespace gw
