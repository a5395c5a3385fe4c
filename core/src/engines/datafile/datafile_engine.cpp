// DataFileEngine: the extension table, the load (reader, stats, cache) and the read (limit, detection).
#include "engines/datafile/datafile_engine.h"

#include <chrono>

#include <fmt/format.h>

#include "engines/datafile/format_reader.h"
#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "logging/diag_log.h"
#include "logging/duration_text.h"
#include "base/text/utf8.h"
#include "preprocessing/type_detection.h"
#include "settings/core_options.h"

namespace gw {
namespace {

// Diagnostic lines go to this target, while lines for the job report go through ReportHandle. Many
// steps write to both with their own text, so a change of wording has to be made in both calls.
constexpr std::string_view kTarget = "gridwell_core::engines::datafile";
// "[POLARS]": the engine's name in capitals.
const std::string& engine_tag() {
  // Built once on first use and kept for the life of the program, so callers may hold the returned
  // reference. Subtracting 32 turns an ASCII lower-case letter into its capital: 'p' (112) becomes
  // 'P' (80).
  static const std::string kTag = [] {
    std::string t = "[";
    for (char c : kDataFileEngineName) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return t + "]";
  }();
  return kTag;
}

// One row per readable format. The views point at string literals and the reader is a plain
// function pointer, which lets the whole table be constexpr.
struct FormatSpec {
  std::string_view extension;
  std::string_view label;       // in the per-format messages and the tag
  std::string_view start_text;  // "Starting ... load"
  std::string_view sheet;
  std::string_view rows_stat;
  std::string_view cols_stat;
  datafile::FormatReader reader;
};

// A new format needs a row here and also an entry in the separate lists of sheet_names and
// supported_formats. The jsonl and ndjson rows share a reader and differ only in extension and
// label.
constexpr FormatSpec kFormats[] = {
    {"csv", "CSV", "Starting CSV load", "csv_data", "csv_rows", "csv_cols", &datafile::read_csv_file},
    {"json", "JSON", "Starting JSON load", "json_data", "json_rows", "json_cols", &datafile::read_json_document_file},
    {"jsonl", "JSONL", "Starting JSON load", "json_data", "json_rows", "json_cols", &datafile::read_json_lines_file},
    {"ndjson", "NDJSON", "Starting JSON load", "json_data", "json_rows", "json_cols", &datafile::read_json_lines_file},
    {"parquet", "PARQUET", "Starting Parquet load", "parquet_data", "parquet_rows", "parquet_cols",
     &datafile::read_parquet_file},
};

// The match is exact, so the extension must already be lower-cased, as data_file_extension does.
// The result points into the static table and stays valid; null means that no reader is
// registered.
const FormatSpec* format_for(std::string_view ext) {
  for (const FormatSpec& f : kFormats) {
    if (f.extension == ext) return &f;
  }
  return nullptr;
}

// These extensions get a refusal that names the workbook engine instead of the general
// unsupported-format message.
bool is_workbook_extension(std::string_view ext) {
  return ext == "xlsx" || ext == "xlsm" || ext == "xlsb" || ext == "xls" || ext == "ods";
}

// Inserts the label before the closing bracket: "[POLARS]" has 8 characters, so inserting "-JSON"
// at index 7 gives "[POLARS-JSON]".
std::string format_tag(const FormatSpec& f) {
  std::string tag = engine_tag();
  tag.insert(tag.size() - 1, "-" + std::string(f.label));
  return tag;
}

// The stored frame: parse, log, stats, cache.
Status load_format(const FormatSpec& f, const SharedBytes& data, const SharedCacheHandle& cache,
                   const ReportHandle& report) {
  const std::string tag = format_tag(f);
  diag::debug(kTarget, "📄 {} {}", tag, f.start_text);
  auto read = f.reader(data);
  // A failed parse returns before the cache is touched, so the cache keeps what it held. The
  // caller logs the failure.
  if (!read.ok()) {
    const std::string_view what = f.extension == "csv" ? "CSV" : f.extension == "parquet" ? "Parquet" : f.label;
    return make_error(fmt::format("{} {} read error: {}", kDataFileEngineDisplay, what, read.error().message()));
  }
  datafile::FormatTable table = std::move(read).value();
  for (const std::string& w : table.warnings) report.warn(fmt::format("{} {}", tag, w));
  // The counts must be taken before the frame is moved into the cache below.
  const size_t rows = table.frame.num_rows();
  const size_t cols = table.frame.num_columns();
  diag::debug(kTarget, "✅ {} Loaded: {} rows × {} cols", tag, rows, cols);
  report.info(fmt::format("{} Loaded: {} rows × {} cols", tag, rows, cols));
  report.add_stat(f.rows_stat, static_cast<double>(rows));
  report.add_stat(f.cols_stat, static_cast<double>(cols));
  {
    // The write guard lives only in this block. Parsing is finished before it is taken, which
    // keeps the lock short, and it is released before load_file_into_cache asks the same cache for
    // a read guard.
    auto guard = cache.write();
    guard->store_single_table(std::move(table.frame), std::string(f.sheet), std::string(kDataFileEngineName));
  }
  diag::debug(kTarget, "💾 {} Written to shared cache", tag);
  return Status::success();
}

// Prints the numeric kinds: a String and a Number column give "Some([1, 2])", an empty list gives
// "Some([])", and no record gives "None".
std::string kinds_text(const std::optional<ColumnKinds>& k) {
  if (!k) return "None";
  std::string s = "Some([";
  for (size_t i = 0; i < k->size(); ++i) s += (i ? ", " : "") + std::to_string(static_cast<int>((*k)[i]));
  return s + "])";
}

}  // namespace

// Strips trailing slashes, cuts the last path component and takes what follows its last full stop:
// "in/Data.CSV/" gives "csv" and "a.tar.gz" gives "gz".
std::string data_file_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = file.rfind('.');
  // A full stop at position 0 marks a hidden file, not an extension, so ".csv" yields an empty
  // result.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = file.substr(dot + 1);
  // Bytes that are not UTF-8 are turned away before the Unicode lower-casing. The empty result
  // then matches no format, and the load ends as an unsupported file format.
  if (!is_valid_utf8(ext)) return {};
  return lower_unicode(ext, /*special_casing=*/true);
}

DataFileEngine::DataFileEngine(const JobOptionsPtr& options) {
  diag::debug(kTarget, "🔧 {} Creating new {}Engine instance", engine_tag(), kDataFileEngineDisplay);
  const TransformOptions& transform = options_or_defaults(options).transform;
  // A copy of the list, because it is moved into shared ownership below. The comparison with the
  // default rule has to come before that move.
  FloatRules rules = float_rules_or_default(transform.float_rules);
  compiled_date_rules_ = std::make_shared<const DateRules>(date_rules_from_formats(transform.date_formats));
  if (rules.size() == 1 && rules[0] == default_float_rule()) {
    diag::debug(kTarget, "📋 {} No float rules in config, using defaults", engine_tag());
  }
  compiled_float_rules_ = std::make_shared<const FloatRules>(std::move(rules));
  diag::debug(kTarget, "✅ {} Compiled {} float rules and {} date rules", engine_tag(), compiled_float_rules_->size(),
              compiled_date_rules_->size());
  // Must exist before the first read, which locks its mutex without a null check. Copies of the
  // engine share this object through the pointer.
  detect_sample_rows_ = std::make_shared<SampleRows>();
}

std::string DataFileEngine::debug_string() const {
  return fmt::format(
      "DataFileEngine {{ last_column_types: {}, compiled_float_rules: {} rules, compiled_date_rules: {} rules, "
      "detect_sample_rows: None }}",
      kinds_text(last_column_types_.column_types()), compiled_float_rules_->size(), compiled_date_rules_->size());
}

// The extension alone selects the path; the content is not examined here. Workbook and unknown
// extensions return early, while the other branches set a result and go on to the common ending,
// which records memory, logs the outcome and adds the load time.
Status DataFileEngine::load_file_into_cache(SharedBytes data, std::string_view path, const SharedCacheHandle& cache,
                                            const ReportHandle& report) {
  const std::string& tag = engine_tag();
  StageTimer timer(report, "Read:Open workbook");
  report.info(fmt::format("{} Starting load_file_into_cache", tag));
  report.record_memory("workbook_load_before");
  diag::debug(kTarget, "🚀 {} load_file_into_cache START", tag);
  diag::trace(kTarget, "{}    Path: {}", tag, path);
  diag::trace(kTarget, "{}    Data size: {} bytes", tag, data ? data->size() : 0);
  const auto start = std::chrono::steady_clock::now();

  const std::string ext = data_file_extension(path);
  diag::debug(kTarget, "📋 {} File extension: '{}'", tag, ext);
  report.info(fmt::format("{} File extension: '{}'", tag, ext));

  if (is_workbook_extension(ext)) {
    diag::error(kTarget, "❌ {} Format '{}' is NOT supported by {}Engine. Use {}Engine.", tag, ext,
                kDataFileEngineDisplay, kWorkbookEngineDisplay);
    report.warn(fmt::format("{} Format '{}' not supported. Use {}Engine for Excel files.", tag, ext,
                            kWorkbookEngineDisplay));
    return make_error(fmt::format("{}Engine does not support '{}' format. Use {}Engine for Excel files.",
                                  kDataFileEngineDisplay, ext, kWorkbookEngineDisplay));
  }
  Status result;
  if (const FormatSpec* f = format_for(ext)) {
    result = load_format(*f, data, cache, report);
  } else if (ext == "ipc" || ext == "arrow") {
    // Sets the result instead of returning, so this refusal also passes through the failure
    // logging and the load_time_ms statistic below.
    result = make_error(fmt::format("Unsupported format: {}", ext));
  } else {
    diag::error(kTarget, "❌ {} Unsupported format: '{}'", tag, ext);
    report.log_error(fmt::format("{} Unsupported format: '{}'", tag, ext));
    return make_error(fmt::format("Unsupported file format: {}", ext));
  }
  // Drops this call's reference before the memory reading that follows. The buffer is freed only
  // if no other holder remains.
  data.reset();

  report.record_memory("workbook_load_after");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Neither branch returns, so load_time_ms is recorded for failed loads as well.
  if (!result.ok()) {
    diag::error(kTarget, "❌ {} Load failed: {}", tag, result.error().message());
    report.log_error(fmt::format("{} Load failed: {}", tag, result.error().message()));
  } else {
    size_t sheets = 0;
    // If the read guard cannot be had, the logged sheet count stays 0 and the load still counts as
    // successful.
    if (auto guard = cache.read(); guard.ok()) sheets = (*guard)->sheet_count();
    const std::string took = format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    diag::debug(kTarget, "✅ {} Load complete: {} sheets in cache, time: {}", tag, sheets, took);
    report.info(fmt::format("{} Load complete: {} sheets in cache, time: {}", tag, sheets, took));
  }
  report.add_stat("load_time_ms", std::chrono::duration<double, std::milli>(elapsed).count());
  return result;
}

// Works on its own DataFrame value: takes it from the cache, cuts it to the row limit, detects
// types on a sample, stores the kinds in the last-read record and returns the frame. The sheet
// index appears only in messages, since the cache holds one table.
Result<SheetFrame> DataFileEngine::read_sheet_from_cached_data(const CachedData& cached, uint64_t sheet_index,
                                                               std::optional<uint64_t> data_start_row,
                                                               std::optional<uint64_t> max_read_rows,
                                                               const ReportHandle& report) {
  const std::string& tag = engine_tag();
  diag::debug(kTarget, "📖 {} read_sheet_from_cached_data: sheet_idx={}, forced_start={}", tag, sheet_index,
              data_start_row ? fmt::format("Some({})", *data_start_row) : "None");
  report.info(fmt::format("{} Reading sheet {} from cached data", tag, sheet_index));
  const DataFrame* cached_frame = cached.as_frame();
  if (cached_frame == nullptr) {
    diag::error(kTarget, "❌ {} Invalid cache type (expected {} DataFrame)", tag, kDataFileEngineDisplay);
    return make_error(fmt::format("Invalid cache type for {} engine (expected {} DataFrame)", kDataFileEngineDisplay,
                                  kDataFileEngineDisplay));
  }
  DataFrame frame = *cached_frame;
  diag::trace(kTarget, "📊 {} DataFrame from cache: {} rows × {} cols", tag, frame.num_rows(), frame.num_columns());
  // The value is only logged. The reader has already taken the names from the file, so the header
  // index stays 0 and no rows are skipped.
  if (data_start_row) {
    diag::debug(kTarget, "{} read.data_start_row is not applicable to parquet/json/ipc input (headers are native)",
                tag);
  }
  diag::debug(kTarget, "📋 {} header_idx={}, data_start={}", tag, 0, 0);
  std::vector<std::string> names = frame.names();
  report.add_stat("header_row_index", 0);
  report.add_stat("column_count", static_cast<double>(names.size()));
  report.info(fmt::format("Header from config: row={}, columns={}", 0, names.size()));

  // With 1000 rows, a limit of 50 keeps 50, a limit of 1000 or more cuts nothing, and an absent
  // limit means all rows. The cast cannot lose bits because the value is below num_rows.
  if (max_read_rows && *max_read_rows < frame.num_rows()) {
    diag::trace(kTarget, "✂️ {} Applying max_rows limit: {} → {}", tag, frame.num_rows(), *max_read_rows);
    frame = frame.head(static_cast<size_t>(*max_read_rows));
  }
  diag::debug(kTarget, "🔍 {} Starting column type detection", tag);
  std::optional<size_t> configured;
  {
    // The lock covers only the copy of the value, so settings lookup and type detection run
    // outside it.
    std::lock_guard<std::mutex> lock(detect_sample_rows_->mu);
    configured = detect_sample_rows_->rows;
  }
  const size_t sample = configured.value_or(settings::core_settings()->type_detection.sample_size);
  diag::debug(kTarget, "🔍 {} Detecting column types for DataFrame: {} rows × {} cols", tag, frame.num_rows(),
              frame.num_columns());
  // The sample comes from the frame already cut to the row limit, so a limit of 50 with a sample
  // size of 100 leaves at most 50 rows to judge by. Later rows may hold values that the detected
  // type does not fit.
  ColumnTypeDetection detection =
      detect_column_types(frame.head(sample), report, *compiled_float_rules_, *compiled_date_rules_);
  // Indexed by the numeric kind, with the remainder keeping the index inside the array. Index 0
  // counts undetermined columns and is not reported: kinds 1, 2, 2, 0 give String=1 and Number=2
  // but a column_types_count of 4.
  size_t counts[5] = {0, 0, 0, 0, 0};
  for (ColumnKind k : detection.kinds) ++counts[static_cast<size_t>(k) % 5];
  report.add_stat("column_types_count", static_cast<double>(detection.kinds.size()));
  report.add_stat("string_columns", static_cast<double>(counts[1]));
  report.add_stat("number_columns", static_cast<double>(counts[2]));
  report.add_stat("date_columns", static_cast<double>(counts[3]));
  report.add_stat("boolean_columns", static_cast<double>(counts[4]));
  const std::string types_line =
      fmt::format("Column types: String={}, Number={}, Date={}, Boolean={}", counts[1], counts[2], counts[3], counts[4]);
  diag::debug(kTarget, "✅ {} {}", tag, types_line);
  report.info(fmt::format("{} {}", tag, types_line));
  // Moves the kinds out, so the counting above must come first. No rule indices are passed, which
  // leaves that part of the record absent.
  last_column_types_.store(std::move(detection.kinds));

  report.set_shape(frame.num_rows(), frame.num_columns());
  report.info(fmt::format("{} Sheet {} read from DataFrame cache: {} rows", tag, sheet_index, frame.num_rows()));
  diag::debug(kTarget, "✅ {} Sheet {} complete: {} rows × {} cols", tag, sheet_index, frame.num_rows(),
              frame.num_columns());
  // Frame and names are moved out here, so the shape and log lines above have to read them
  // earlier.
  return SheetFrame{std::move(frame), 0, std::move(names)};
}

// Both direct reads ignore their arguments and fail; data is reached by loading into the cache and
// reading from there.
Result<SheetFrame> DataFileEngine::read_sheet(std::string_view, uint64_t) { return make_error("Use cache"); }

Status DataFileEngine::load_file(std::string_view) { return make_error("Use cache"); }

// Does not open the file: the name is built from the extension alone, so "sales.CSV" gives
// "csv_data".
Result<std::vector<std::string>> DataFileEngine::sheet_names(std::string_view path) {
  const std::string ext = data_file_extension(path);
  static constexpr std::string_view kNamed[] = {"json", "jsonl", "arrow", "ndjson", "parquet", "csv", "ipc"};
  for (std::string_view e : kNamed) {
    if (e == ext) return std::vector<std::string>{ext + "_data"};
  }
  return make_error(fmt::format("{}Engine doesn't support '{}' format", kDataFileEngineDisplay, ext));
}

// Relies on the implicit copy constructor: the record is snapshotted under its lock and the shared
// pointers are copied. A new member must be copyable, and fit for use from several threads if it
// is shared.
std::unique_ptr<Engine> DataFileEngine::clone_box() const { return std::make_unique<DataFileEngine>(*this); }

std::span<const std::string_view> DataFileEngine::supported_formats() const {
  // Static because the returned span only refers to the array and must outlive the call.
  static constexpr std::string_view kFormatsList[] = {"csv", "json", "jsonl", "ndjson", "parquet", "ipc", "arrow"};
  return kFormatsList;
}

std::string_view DataFileEngine::name() const { return kDataFileEngineName; }

std::unique_ptr<Engine> make_data_file_engine(const JobOptionsPtr& options) {
  return std::make_unique<DataFileEngine>(options);
}

}  // namespace gw
