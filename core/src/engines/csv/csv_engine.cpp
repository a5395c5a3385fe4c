// CsvEngine: load (parse, clean, cache) and read (limit, detect types).
#include "engines/csv/csv_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "engines/cleanup.h"
#include "engines/csv/csv_reader.h"
#include "engines/csv/dialect.h"
#include "engines/csv/input_pages.h"
#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "preprocessing/type_detection.h"
#include "settings/core_options.h"
#include "base/text/strings.h"

namespace gw {
namespace {

// Used both as the reader's inference window and in the retyping warning, so the message names the
// number that was really applied.
constexpr size_t kInferRecords = 100;

Error read_error(const std::string& m) {
  // The search runs on a lower-cased copy, so "UTF-8" and "utf-8" both match, while the message is
  // passed on in its own letter case.
  if (str::lower(m).find("utf-8") != std::string::npos) {
    return Error("файл CSV не в кодировке UTF-8 (перекодируйте файл в UTF-8): " + m);
  }
  return Error(fmt::format("{} CSV read error: {}", kDataFileEngineDisplay, m));
}

// Warnings about records that did not fit the table's shape or its inferred types.
void report_read_stats(const csv::CsvReadStats& st, const ReportHandle& report) {
  if (st.short_rows > 0) {
    report.warn(fmt::format("[CSV] {} records have fewer fields than the table has columns; the missing "
                            "values are empty",
                            st.short_rows));
  }
  if (st.added_columns > 0) {
    report.warn(fmt::format("[CSV] {} records have more fields than the header; {} columns added", st.long_rows,
                            st.added_columns));
  }
  // One warning for each retyped column, unlike the two above, which sum up the whole input in a
  // single line.
  for (const auto& name : st.retyped_columns) {
    report.warn(fmt::format("[CSV] column '{}' has values after the first {} records that do not fit its "
                            "inferred type; the column is read as text",
                            name, kInferRecords));
  }
}

// read.skip_empty_rows: the frame without its empty rows, counted in the report.
DataFrame without_empty_rows(DataFrame frame, const ReportHandle& report) {
  auto [kept, removed] = drop_empty_rows(frame);
  // A count of 0 also covers a filter that failed inside drop_empty_rows; either way the input
  // goes on unchanged and nothing is reported.
  if (removed == 0) return frame;
  report.add_stat("empty_rows_skipped", static_cast<double>(removed));
  report.info(fmt::format("[CSV] read.skip_empty_rows=true: dropped {} empty rows", removed));
  // A structured binding is not moved implicitly on return, so without std::move the frame would
  // be copied.
  return std::move(kept);
}

// Whether `path` names a regular file of `size` bytes (the file the bytes were read from).
bool same_size_file(std::string_view path, size_t size) {
  struct stat st {};
  // An empty path, a failed stat or something other than a regular file gives false, and the load
  // then runs without giving pages back.
  return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == size;
}

}  // namespace

CsvEngine::CsvEngine(const JobOptionsPtr& options) {
  const JobOptions& job = options_or_defaults(options);
  // The rule lists are built once here and held as pointers to const, so the reads and the copies
  // of this engine can use them without locking.
  compiled_float_rules_ = std::make_shared<const FloatRules>(float_rules_or_default(job.transform.float_rules));
  compiled_date_rules_ = std::make_shared<const DateRules>(date_rules_from_formats(job.transform.date_formats));
  if (const auto& text = job.read.csv.delimiter) {
    csv_delimiter_ = csv::parse_delimiter_option(*text);
    // There is no report to write to in the constructor, so the rejected text is kept and
    // choose_separator warns about it at load time.
    if (csv::is_unusable_delimiter_option(*text)) unusable_delimiter_ = *text;
  }
  // When the job says nothing about a header, the member's default of true stands.
  if (job.read.csv.has_header) csv_has_header_ = *job.read.csv.has_header;
  skip_empty_rows_ = job.read.skip_empty_rows;
}

std::string CsvEngine::debug_string() const {
  std::string kinds = "None";
  if (auto k = last_column_types_.column_types()) {
    kinds = "Some([";
    // Kinds are printed as their enum numbers: values 2 and 0 give "Some([2, 0])".
    for (size_t i = 0; i < k->size(); ++i) kinds += (i ? ", " : "") + std::to_string(static_cast<int>((*k)[i]));
    kinds += "])";
  }
  std::string delim = "None";
  // The {:?} format quotes and escapes the character, so a tab shows as an escape sequence and not
  // as blank space.
  if (csv_delimiter_) delim = fmt::format("Some({:?})", std::string(1, *csv_delimiter_));
  return fmt::format(
      "CsvEngine {{ last_column_types: {}, compiled_float_rules: {} rules, compiled_date_rules: {} rules, "
      "csv_delimiter: {}, csv_has_header: {}, skip_empty_rows: {} }}",
      kinds, compiled_float_rules_->size(), compiled_date_rules_->size(), delim, csv_has_header_, skip_empty_rows_);
}

// The job's separator, or the one detected from the text (a separator the job gives that cannot
// separate fields is warned about and detected instead).
char CsvEngine::choose_separator(std::string_view text, const ReportHandle& report) const {
  if (unusable_delimiter_) {
    report.warn(fmt::format("[CSV] csv_delimiter '{}' cannot separate fields (a quote, a line end or a "
                            "character outside ASCII); the separator is detected from the file",
                            *unusable_delimiter_));
  }
  // A configured separator wins without the text being looked at, and the separator log line is
  // written only for a detected one.
  if (csv_delimiter_) return *csv_delimiter_;
  const char separator = csv::detect_csv_separator(text);
  report.info(csv::separator_log_line(separator));
  return separator;
}

// Chooses the separator, parses the whole text, reports the reader's statistics, drops empty rows
// if asked and stores the table last. A read error returns before the store, so a failed load
// leaves the cache as it was.
Status CsvEngine::load_file_into_cache(SharedBytes data, std::string_view path, const SharedCacheHandle& cache,
                                       const ReportHandle& report) {
  StageTimer timer(report, "Read:Open workbook");
  report.record_memory("workbook_load_before");
  report.info(fmt::format("[CSV] Loading file: {}", path));
  // Static, so the reference below stays valid when data is null; a null buffer is then read as an
  // empty text. The text view points into these bytes without copying them.
  static const std::vector<uint8_t> kEmpty;
  const std::vector<uint8_t>& bytes = data ? *data : kEmpty;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  csv::CsvReadOptions options;
  options.separator = choose_separator(text, report);
  options.has_header = csv_has_header_;
  options.infer_rows = kInferRecords;
  // The bytes are this load's own copy of the file (nothing reads them after it): ranges already in
  // the columns are given back as the read goes, and read from the file again should it need them.
  std::optional<csv::FileInputPages> pages;
  // The optional is declared outside this block because options.pages points into it and must stay
  // valid until read_csv returns. Without a matching file there is nothing to read a released
  // range from again, so pages stays unset.
  if (data && same_size_file(path, bytes.size())) {
    pages.emplace(bytes.data(), bytes.size(), std::string(path));
    options.pages = &*pages;
  }
  auto parsed = csv::read_csv(text, options);
  if (!parsed.ok()) return read_error(parsed.error().message());
  csv::CsvTable table = std::move(parsed).value();
  report_read_stats(table.stats, report);

  DataFrame frame = std::move(table.frame);
  if (skip_empty_rows_) frame = without_empty_rows(std::move(frame), report);
  {
    // The inner braces end the write guard right after the store, and it is taken only once
    // parsing is done, so the cache is not held during the slow part.
    auto guard = cache.write();
    guard->store_single_table(std::move(frame), "csv_data", "csv");
  }
  return Status::success();
}

// Works on its own copy of the cached frame, so the row limit does not shorten what the cache
// holds and a later read may use another limit. The sheet index and start row are ignored, as the
// cache holds a single table.
Result<SheetFrame> CsvEngine::read_sheet_from_cached_data(const CachedData& cached, uint64_t /*sheet_index*/,
                                                          std::optional<uint64_t> /*data_start_row*/,
                                                          std::optional<uint64_t> max_read_rows,
                                                          const ReportHandle& report) {
  const DataFrame* cached_frame = cached.as_frame();
  if (cached_frame == nullptr) return make_error("Invalid cache type for CSV engine");
  DataFrame table = *cached_frame;
  // A limit of 1000 on 2500 rows keeps the first 1000, a limit equal to or above the row count
  // changes nothing, and 0 leaves no rows. Inside the branch the limit is below num_rows(), so the
  // cast to size_t cannot lose digits.
  if (max_read_rows && table.num_rows() > *max_read_rows) {
    report.info(fmt::format("CSV read limit applied: {} rows of {} (read.max_read_rows)", *max_read_rows,
                            table.num_rows()));
    table = table.head(static_cast<size_t>(*max_read_rows));
  }
  const size_t window = settings::core_settings()->type_detection.sample_size;
  // Detection sees only the first rows of the already limited table, at most sample_size of them,
  // whereas the shape reported below is that of the whole limited table.
  ColumnTypeDetection detection =
      detect_column_types(table.head(window), report, *compiled_float_rules_, *compiled_date_rules_);
  // Kept for last_column_types(), which answers from this record after the read.
  last_column_types_.store(std::move(detection.kinds));
  report.set_shape(table.num_rows(), table.num_columns());
  // Taken before the return moves the table: the braces are evaluated left to right, so calling
  // names() there would read a moved-from frame.
  std::vector<std::string> names = table.names();
  return SheetFrame{std::move(table), 0, std::move(names)};
}

// Always an error: this engine delivers rows only from a table that load_file_into_cache has
// stored, and load_file below refuses for the same reason.
Result<SheetFrame> CsvEngine::read_sheet(std::string_view, uint64_t) {
  return make_error("CSV Engine requires read_sheet_from_cached_data");
}

Status CsvEngine::load_file(std::string_view) {
  return make_error("CSV Engine requires load_file_into_cache with SharedCache");
}

Result<std::vector<std::string>> CsvEngine::sheet_names(std::string_view) {
  // The path is not opened, and the name must stay equal to the one given to store_single_table.
  return std::vector<std::string>{"csv_data"};
}

std::unique_ptr<Engine> CsvEngine::clone_box() const { return std::make_unique<CsvEngine>(*this); }

std::span<const std::string_view> CsvEngine::supported_formats() const {
  // Static, because the returned span only points at the array and must outlive the call.
  static constexpr std::string_view kFormats[] = {"csv"};
  return kFormats;
}

std::unique_ptr<Engine> make_csv_engine(const JobOptionsPtr& options) { return std::make_unique<CsvEngine>(options); }

}  // namespace gw
