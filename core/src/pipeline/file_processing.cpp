// process_file: the writer pool of a run, the choice of the input format, and the single-table road
// (CSV, JSON, JSON Lines, Parquet, 1C value-table text) done on the calling thread: read the whole file
// into a sheet cache of its own, read the one table, transform it, cut it to max_read_rows and write it
// (or render the demo outputs). Workbooks go to process_excel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "formats/writers/output_stream.h"
#include "pipeline/input_file.h"
#include "pipeline/orchestrator.h"
#include "pipeline/sheet_output.h"
#include "pipeline/spreadsheet_pipeline.h"
#include "pipeline/writer_pool.h"
#include "preprocessing/transformer/transformer.h"
#include "settings/core_options.h"
#include "settings/job_config.h"
#include "base/text/strings.h"
#include "util/task_run.h"

namespace gw {
namespace {

constexpr size_t kDefaultDetectWindow = 100;
// The sheets of a workbook are written side by side, up to this many at once (and never more than the
// run's parallelism): each write spreads its rows over the run's executor too, sharing its helpers with
// the writes beside it.
constexpr size_t kRunPoolMaxWorkers = 8;
constexpr size_t kRunPoolQueue = 10;

enum class Road { Workbook, SingleTable, Refused };

struct Routing {
  Road road = Road::Refused;
  EngineKind engine = EngineKind::Workbook;
};

Routing route(std::string_view format) {
  if (format == "xlsx" || format == "xlsm" || format == "xlsb" || format == "xls" || format == "ods") {
    return {Road::Workbook, EngineKind::Workbook};
  }
  if (format == "csv") return {Road::SingleTable, EngineKind::Csv};
  if (format == "json" || format == "jsonl" || format == "ndjson" || format == "parquet") {
    return {Road::SingleTable, EngineKind::DataFile};
  }
  if (format == "1c_vt") return {Road::SingleTable, EngineKind::Vt};
  return {};
}

std::string debug_option(std::optional<uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// The whole file, or the system's error text.
Result<SharedBytes> read_whole_file(const std::string& path) {
  int err = 0;
  SharedBytes bytes = read_input_file(path, err, run_parallelism());
  if (!bytes) return Error(os_error_text(err));
  return bytes;
}

// The staged transformation of the one table (no per-column rule hints on this road).
Result<DataFrame> transform_table(const JobOptions& options, DataFrame frame, const ColumnKinds& kinds,
                                  const ReportHandle& section) {
  const Transformer transformer = Transformer::from_options(options.transform);
  return transform_with_type_hints(transformer, std::move(frame), kinds, nullptr, nullptr, section);
}

class SingleTableRun {
 public:
  SingleTableRun(Orchestrator& o, const std::string& input_path, const std::string& output_dir,
                 CoreReport& run_report, const ReportHandle& file_processor, EngineKind engine, std::string_view format)
      : o_(o),
        input_path_(input_path),
        output_dir_(output_dir),
        run_report_(run_report),
        file_processor_(file_processor),
        engine_kind_(engine),
        fmt_(str::upper(format)) {}

  Status run() {
    o_.report.log(LogLevel::Info, fmt::format("Processing {} file: {}", fmt_, input_path_));
    std::unique_ptr<Engine> engine = make_engine(engine_kind_, o_.options);

    auto bytes = read_whole_file(input_path_);
    if (!bytes.ok()) return read_failure(fmt::format("{} file read error: {}", fmt_, bytes.error().message()));
    if (bytes.value()->empty()) return read_failure(fmt::format("{} input file is empty", fmt_));

    SharedCacheHandle cache;
    const JobOptions& job = options_or_defaults(o_.options);
    const size_t window = job.transform.sheets.for_sheet(0).sample_size.value_or(kDefaultDetectWindow);
    engine->set_detect_sample_rows(window);

    if (Status st = engine->load_file_into_cache(std::move(bytes).value(), input_path_, cache, data_reader_); !st.ok()) {
      return read_failure(fmt::format("{} cache load error: {}", fmt_, st.error().message()));
    }
    std::optional<CachedData> entry;
    {
      const auto guard = cache.read_recovering();
      entry = guard->get(0);
    }
    if (!entry) return read_failure(fmt::format("{} cache is empty after load", fmt_));

    const std::optional<uint64_t> data_start_row = job.read.sheets.for_sheet(0).data_start_row;
    const std::optional<uint64_t> max_read_rows = job.read.sheets.for_sheet(0).max_read_rows;
    const std::optional<uint64_t> read_limit =
        max_read_rows ? std::optional<uint64_t>(std::max<uint64_t>(*max_read_rows, window)) : std::nullopt;
    data_reader_.add_stat("detect_window_rows", static_cast<double>(window));
    data_reader_.add_stat("read_rows", static_cast<double>(read_limit.value_or(0)));
    data_reader_.log(LogLevel::Info,
                     fmt::format("Окно детекции: {} строк (типы колонок и разбор значений), чтение {} строк, вывод до {} строк",
                                 window, read_rows_label(read_limit), debug_option(max_read_rows)));

    auto read = engine->read_sheet_from_cached_data(*entry, 0, data_start_row, read_limit, data_reader_);
    entry.reset();
    // The table lives on in `frame` alone: a column the transformation replaces is freed then, not kept
    // by the cache until the run ends.
    cache.write()->clear();
    if (!read.ok()) return read_failure(fmt::format("{} read error: {}", fmt_, read.error().message()));
    DataFrame frame = std::move(read.value().frame);
    data_reader_.set_shape(frame.num_rows(), frame.num_columns());
    data_reader_.log(LogLevel::Info,
                     fmt::format("{} loaded: {} rows, {} columns", fmt_, frame.num_rows(), frame.num_columns()));
    const ColumnKinds kinds = engine->last_column_types().value_or(ColumnKinds{});

    auto transformed = transform_table(job, std::move(frame), kinds, data_reader_);
    if (!transformed.ok()) {
      const std::string& cause = transformed.error().message();
      const std::string line = fmt::format("{} transform error: {}", fmt_, cause);
      file_processor_.log_error(line);
      run_report_.add_error(line);
      enter_data_reader();
      return transformed.error();
    }
    frame = std::move(transformed).value();

    std::optional<ReportHandle> plugins_section;
    if (!o_.plugins.empty()) {
      plugins_section = data_reader_.child_report("plugins");
      auto reshaped = plugins::apply_plugins(std::move(frame), o_.plugins, *plugins_section);
      if (!reshaped.ok()) {
        file_processor_.log_error(reshaped.error().message());
        run_report_.add_error(reshaped.error().message());
        run_report_.add_section(std::move(*plugins_section).take_report());
        enter_data_reader();
        return reshaped.error();
      }
      frame = std::move(reshaped).value();
    }

    frame = truncate_to_max_read_rows(std::move(frame), max_read_rows, data_reader_);

    if (o_.is_demo) {
      auto outputs = generate_demo_outputs(&job.write, frame, data_reader_);
      if (!outputs.ok()) return outputs.error();
      data_reader_.set_payload(std::move(outputs).value());
    } else {
      GW_RETURN_IF_ERROR(write_sheet(&job.write, frame, output_dir_, 0, data_reader_));
    }
    if (plugins_section) run_report_.add_section(std::move(*plugins_section).take_report());
    enter_data_reader();
    return Status::success();
  }

 private:
  // A read-side failure: ERROR in "data_reader", "file_processor" and the global log.
  Status read_failure(std::string text) {
    data_reader_.log_error(text);
    file_processor_.log_error(text);
    run_report_.add_error(text);
    enter_data_reader();
    return Error(std::move(text));
  }

  // Called once, as the last step of every way out that reports the section.
  void enter_data_reader() { run_report_.add_section(std::move(data_reader_).take_report()); }

  Orchestrator& o_;
  const std::string& input_path_;
  const std::string& output_dir_;
  CoreReport& run_report_;
  const ReportHandle& file_processor_;
  EngineKind engine_kind_;
  std::string fmt_;
  ReportHandle data_reader_{"data_reader"};
};

// The pool a run makes for itself when the caller gives none.
std::unique_ptr<WriterPool> make_run_pool(bool direct_output, bool workbook) {
  if (direct_output) {
    // The single-table road writes on the calling thread: its pool only has to exist.
    const size_t workers = workbook ? std::clamp<size_t>(run_parallelism(), 1, kRunPoolMaxWorkers) : 1;
    return std::make_unique<WriterPool>(workers, kRunPoolQueue);
  }
  return std::make_unique<WriterPool>(settings::core_settings()->performance.writer_pool_size,
                                      settings::core_settings()->performance.writer_queue_size);
}

}  // namespace

Status Orchestrator::process_file(const std::string& input_path, const std::string& output_dir, CoreReport& run_report,
                                  WriterPool* writer_pool) {
  if (plugins_error) return Error("plugins config error: " + *plugins_error);
  ReportHandle file_processor("file_processor");

  const std::string format = resolve_input_format(options_or_defaults(options).read.configured_format(), input_path);
  const Routing routing = route(format);
  std::unique_ptr<WriterPool> own_pool;
  if (writer_pool == nullptr) {
    own_pool = make_run_pool(direct_output, routing.road == Road::Workbook);
    writer_pool = own_pool.get();
  }
  Status result;
  switch (routing.road) {
    case Road::Workbook:
      result = process_excel(*this, input_path, output_dir, run_report, file_processor, *writer_pool);
      break;
    case Road::SingleTable:
      result = SingleTableRun(*this, input_path, output_dir, run_report, file_processor, routing.engine, format).run();
      break;
    case Road::Refused:
      result = Error(fmt::format("Unsupported format: {}", format));
      break;
  }

  if (own_pool) {
    // A write still running (or a job dropped unwritten) when the pool stops means the run is not done.
    const size_t unfinished = own_pool->shutdown();
    if (unfinished > 0 && result.ok()) {
      result = Error(fmt::format("{} sheet write(s) did not finish", unfinished));
      file_processor.log_error(result.error().message());
    }
  }
  run_report.add_section(std::move(file_processor).take_report());
  return result;
}

}  // namespace gw
