// CalamineEngine loading, in phases: open the workbook over the shared file bytes, choose the sheets,
// choose sequential or parallel loading, then read and convert each sheet and store the frames in the
// sheet cache.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "engines/workbook/calamine_engine.h"
#include "engines/workbook/range_header.h"
#include "engines/workbook/sheet_cells.h"
#include "engines/workbook/sheet_columns.h"
#include "engines/workbook/workbook_source.h"
#include "base/zip/random_access_input.h"
#include "logging/diag_log.h"
#include "preprocessing/header_common.h"
#include "settings/core_options.h"
#include "util/run_context.h"
#include "util/task_run.h"

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;

std::string elapsed_text(Clock::time_point since) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since));
}

// The text after the last dot of the file name, lower-cased; none for "name" or ".name", and none when
// the extension is not valid UTF-8.
std::string path_extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(file.substr(dot + 1));
  for (char& c : ext) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return {};  // no workbook extension has other letters
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

std::optional<wb::WorkbookFormat> format_for_extension(const std::string& ext) {
  if (ext == "xls") return wb::WorkbookFormat::Xls;
  if (ext == "ods") return wb::WorkbookFormat::Ods;
  if (ext == "xlsx" || ext == "xlsm") return wb::WorkbookFormat::Xlsx;
  if (ext == "xlsb") return wb::WorkbookFormat::Xlsb;
  return std::nullopt;
}

template <typename T, typename F>
std::string joined(const std::vector<T>& items, F&& form) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += form(items[i]);
  }
  return out;
}

std::string ids_text(const std::vector<uint64_t>& ids) {
  return joined(ids, [](uint64_t v) { return std::to_string(v); });
}

// Threads that build the frame columns of a sheet loaded on its own: every column in flight is held
// twice (as cells and as its frame column), so only a few.
constexpr size_t kSoleSheetThreads = 4;
// ... and only from this many cells on.
constexpr size_t kParallelBuildCells = size_t{1} << 16;

struct LoadItem {
  uint64_t index;
  std::string name;
};

Result<wb::SheetCells> read_cells(const wb::WorkbookSourcePtr& source, uint64_t index) {
  wb::SheetCellsBuilder builder(source, source->text_dictionary());
  GW_RETURN_IF_ERROR(source->read_sheet(static_cast<size_t>(index), builder));
  return std::move(builder).finish();
}

// A sheet's cells as read for its conversion: column by column for the standard parser, so that they
// are given back while the frame is built; row by row for the fast parser, or when the cells did not
// come in row order (the sheet is then read a second time).
struct SheetRead {
  std::optional<wb::SheetColumns> columns;
  wb::SheetCells cells;

  uint64_t height() const { return columns ? columns->height() : cells.height(); }
  uint64_t width() const { return columns ? columns->width() : cells.width(); }
};

// `in_pieces`: the sheet may be read in row ranges on several threads (when it is the only sheet in
// flight; sheets loaded in parallel already use the cores).
Result<SheetRead> read_sheet_for_conversion(const wb::WorkbookSourcePtr& source, uint64_t index, bool by_columns,
                                            bool in_pieces) {
  SheetRead out;
  if (by_columns && in_pieces) {
    wb::SheetColumnsBuilder builder(source, wb::header_preview_rows(), source->text_dictionary());
    wb::SheetColumnsPieces pieces(builder, source);
    GW_ASSIGN_OR_RETURN(const bool read, source->read_sheet_in_pieces(static_cast<size_t>(index), pieces));
    if (!builder.usable()) {  // the cells are not in row order: the row store takes them
      GW_ASSIGN_OR_RETURN(out.cells, read_cells(source, index));
      return out;
    }
    if (read) {
      out.columns = std::move(builder).finish();
      return out;
    }
  }
  if (by_columns) {
    wb::SheetColumnsBuilder builder(source, wb::header_preview_rows(), source->text_dictionary());
    GW_RETURN_IF_ERROR(source->read_sheet(static_cast<size_t>(index), builder));
    if (builder.usable()) {
      out.columns = std::move(builder).finish();
      return out;
    }
  }
  GW_ASSIGN_OR_RETURN(out.cells, read_cells(source, index));
  return out;
}

// The engine's log lines, each starting with its tag.
struct TaggedLog {
  const ReportHandle& report;
  std::string tag;
  void operator()(LogLevel level, const std::string& msg) const { report.log(level, tag + msg); }
};

// ---- Phases of load_file_into_cache, in order -------------------------------------------------------

// Opens the workbook by its extension, then by its content.
Result<wb::WorkbookSourcePtr> open_source(const std::shared_ptr<const zip::RandomAccessInput>& input,
                                          std::string_view path, const wb::OpenOptions& open_options,
                                          const TaggedLog& log) {
  const std::string ext = path_extension(path);
  if (auto format = format_for_extension(ext)) {
    auto opened = wb::open_workbook(*format, input, open_options);
    if (opened.ok()) return std::move(opened).value();
    log(LogLevel::Warn, fmt::format("Direct {} open failed ({}), trying auto-detection",
                                    wb::workbook_format_name(*format), opened.error().message()));
  } else {
    log(LogLevel::Debug, "Unknown extension, using auto-detection");
  }
  return wb::open_workbook_auto(input, open_options);
}

// The sheets to load: those the job's sheet_ids name (out-of-range ids are warned about), or all.
Result<std::vector<LoadItem>> choose_sheets(const std::vector<std::string>& names,
                                            const std::optional<std::vector<uint64_t>>& sheet_ids,
                                            const TaggedLog& log) {
  std::vector<LoadItem> load;
  if (sheet_ids && !sheet_ids->empty()) {
    log(LogLevel::Info, fmt::format("sheet_ids from config: [{}], filtering sheets", ids_text(*sheet_ids)));
    for (size_t pos = 0; pos < sheet_ids->size(); ++pos) {
      const uint64_t id = (*sheet_ids)[pos];
      if (id < names.size()) {
        load.push_back({id, names[id]});
        log(LogLevel::Debug, fmt::format("Including sheet {} '{}'", id, names[id]));
      } else {
        log(LogLevel::Warn, fmt::format("sheet_ids[{}] = {} is out of range (max: {})", pos, id,
                                        static_cast<int64_t>(names.size()) - 1));
      }
    }
    log(LogLevel::Info, fmt::format("Filtered {} sheets from {} total", load.size(), names.size()));
  } else {
    log(LogLevel::Info, "No sheet_ids in config, loading all sheets");
    for (size_t i = 0; i < names.size(); ++i) load.push_back({i, names[i]});
  }
  if (load.empty()) {
    log(LogLevel::Error, "No sheets to load after filtering!");
    std::vector<uint64_t> all(names.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return make_error(fmt::format("Ни один из запрошенных листов не найден: запрошены [{}], в книге {} шт. (индексы: {})",
                                  sheet_ids ? ids_text(*sheet_ids) : std::string(), names.size(),
                                  all.empty() ? std::string("—") : ids_text(all)));
  }
  return load;
}

// Parallel loading from the engine's threshold (a core setting) on.
bool choose_parallel(size_t sheet_count, const TaggedLog& log) {
  const size_t threshold = settings::core_settings()->workbook_engine.parallel_loading_threshold;
  log(LogLevel::Debug, fmt::format("Parallel loading threshold from config: {} sheets", threshold));
  const bool parallel = sheet_count >= threshold;
  if (parallel) {
    log(LogLevel::Info, fmt::format("Parallel loading ENABLED ({} sheets >= {} threshold)", sheet_count, threshold));
  } else {
    log(LogLevel::Info, fmt::format("Parallel loading DISABLED ({} sheets < {} threshold)", sheet_count, threshold));
  }
  log(LogLevel::Info, fmt::format("Loading strategy: {} ({} sheets to load)", parallel ? "PARALLEL" : "SEQUENTIAL",
                                  sheet_count));
  return parallel;
}

// Reads the chosen sheets and converts them into the cache, one after another or in parallel.
class SheetLoader {
 public:
  SheetLoader(const CalamineEngine& engine, const wb::WorkbookSourcePtr& source, const SheetReadOptionsMap& options,
              const TaggedLog& log)
      : engine_(engine), source_(source), options_(options), log_(log) {}

  // Returns the number of sheets stored.
  size_t load_sequentially(const std::vector<LoadItem>& load, const SharedCacheHandle& cache) const {
    size_t stored = 0;
    const auto mode_start = Clock::now();
    for (size_t k = 0; k < load.size(); ++k) {
      const LoadItem& item = load[k];
      log_(LogLevel::Info, fmt::format("Processing sheet '{}' (idx {})...", item.name, item.index));
      auto read = read_sheet_for_conversion(source_, item.index, by_columns_, /*in_pieces=*/true);
      if (!read.ok()) {
        log_(LogLevel::Error, fmt::format("❌ Failed to read sheet '{}': {}", item.name, read.error().message()));
        note_failure(k, fmt::format("Failed to read sheet '{}': {}", item.name, read.error().message()));
        continue;
      }
      log_(LogLevel::Debug, fmt::format("Sheet '{}': {}x{} cells, converting to DataFrame...", item.name,
                                        read->height(), read->width()));
      const SheetReadOptions options = options_for(item.index, log_.report);
      auto converted = convert(std::move(read).value(), options, log_.report, kSoleSheetThreads);
      if (!converted.ok()) {
        log_(LogLevel::Error,
             fmt::format("❌ Sheet '{}' conversion failed: {}", item.name, converted.error().message()));
        note_failure(k, fmt::format("Sheet '{}' conversion failed: {}", item.name, converted.error().message()));
        continue;
      }
      DataFrame frame = std::move(converted).value().frame;
      log_(LogLevel::Info, fmt::format("✅ Sheet '{}' converted: {} rows × {} cols", item.name, frame.num_rows(),
                                       frame.num_columns()));
      auto guard = cache.write();
      guard->insert(item.index, item.name, CachedData::frame(std::move(frame)));
      ++stored;
    }
    log_(LogLevel::Info, fmt::format("Sequential load: {} sheets in {}", stored, elapsed_text(mode_start)));
    return stored;
  }

  // Each task reads its sheet and converts it at once, so that only the sheets in flight hold their
  // cells (reading every sheet first would hold the cells of the whole workbook beside the frames).
  // The workbook source serves several sheets at a time.
  size_t load_in_parallel(const std::vector<LoadItem>& load, const SharedCacheHandle& cache) const {
    size_t stored = 0;
    const auto mode_start = Clock::now();
    std::vector<std::optional<DataFrame>> frames(load.size());
    // Each sheet's conversion lines and statistics go to a section of its own, entered into the run
    // report with this one.
    std::vector<std::optional<ReportHandle>> sections(load.size());
    run_tasks(load.size(), run_parallelism(), [&](size_t k) {
      const LoadItem& item = load[k];
      auto read = read_sheet_for_conversion(source_, item.index, by_columns_, /*in_pieces=*/false);
      if (!read.ok()) {
        log_(LogLevel::Error, fmt::format("Failed to read sheet '{}': {}", item.name, read.error().message()));
        note_failure(k, fmt::format("Failed to read sheet '{}': {}", item.name, read.error().message()));
        return;
      }
      log_(LogLevel::Debug, fmt::format("Sheet '{}': {}x{} cells", item.name, read->height(), read->width()));
      const ReportHandle child = log_.report.child_report(fmt::format("sheet_{}_convert", item.index));
      sections[k] = child;
      const SheetReadOptions options = options_for(item.index, child);
      auto converted = convert(std::move(read).value(), options, child, 1);
      if (!converted.ok()) {
        log_(LogLevel::Error,
             fmt::format("Sheet '{}' conversion failed: {}", item.name, converted.error().message()));
        note_failure(k, fmt::format("Sheet '{}' conversion failed: {}", item.name, converted.error().message()));
        return;
      }
      frames[k] = std::move(converted).value().frame;
    });
    for (auto& section : sections) {
      if (section) log_.report.carry(std::move(*section).take_report());
    }
    {
      auto guard = cache.write();
      guard->clear();
      for (size_t k = 0; k < load.size(); ++k) {
        if (!frames[k]) continue;
        guard->insert(load[k].index, load[k].name, CachedData::frame(std::move(*frames[k])));
        ++stored;
      }
      guard->set_engine_name(std::string(kWorkbookEngineName));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - mode_start).count();
    log_(LogLevel::Info, fmt::format("Parallel load: {} sheets in {} ({:.1f} sheets/sec)", stored,
                                     elapsed_text(mode_start), secs > 0 ? static_cast<double>(stored) / secs : 0.0));
    return stored;
  }

  // The failure of the first sheet (in load order) that failed, if any.
  std::optional<std::string> first_failure() const {
    std::vector<std::string> all = failures();
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
  }

  // Every sheet's failure, in load order.
  std::vector<std::string> failures() const {
    std::lock_guard lock(failure_mu_);
    std::vector<std::pair<size_t, std::string>> sorted = failures_;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(sorted.size());
    for (auto& f : sorted) out.push_back(std::move(f.second));
    return out;
  }

 private:
  void note_failure(size_t order, std::string text) const {
    std::lock_guard lock(failure_mu_);
    failures_.emplace_back(order, std::move(text));
  }

  SheetReadOptions options_for(uint64_t index, const ReportHandle& into) const {
    SheetReadOptions o = CalamineEngine::sheet_read_options_for(options_, index);
    into.log(LogLevel::Debug,
             log_.tag + fmt::format("Sheet {} read options: data_start_row={}, skip_empty_rows={}", index,
                                    o.data_start_row ? fmt::format("Some({})", *o.data_start_row) : "None",
                                    o.skip_empty_rows));
    return o;
  }

  // One sheet's conversion: the standard parser takes the cells column by column.
  Result<SheetFrame> convert(SheetRead&& read, const SheetReadOptions& options, const ReportHandle& into,
                             size_t threads) const {
    if (read.columns) {
      if (read.columns->cell_count() < kParallelBuildCells) threads = 1;
      return engine_.convert_sheet_columns(std::move(*read.columns), options, into, threads);
    }
    auto converted = engine_.convert_sheet_range(read.cells, options, into);
    read.cells = wb::SheetCells();  // the cells are not needed past the conversion
    return converted;
  }

  const CalamineEngine& engine_;
  const wb::WorkbookSourcePtr& source_;
  const SheetReadOptionsMap& options_;
  const TaggedLog& log_;
  const bool by_columns_ = !CalamineEngine::fast_parser_enabled();
  mutable std::mutex failure_mu_;
  mutable std::vector<std::pair<size_t, std::string>> failures_;  // (load order, text)
};

}  // namespace

Status CalamineEngine::load_file_into_cache(SharedBytes data, std::string_view path, const SharedCacheHandle& cache,
                                            const ReportHandle& report) {
  StageTimer timer(report, "Read:Open workbook");
  const TaggedLog log{report, calamine_tag() + " "};

  log(LogLevel::Info, "Starting load_file_into_cache");
  report.record_memory("workbook_load_before");
  const auto load_start = Clock::now();

  static const std::vector<uint8_t> kNoBytes;
  const std::vector<uint8_t>& bytes = data ? *data : kNoBytes;
  std::shared_ptr<const zip::RandomAccessInput> input =
      std::make_shared<zip::MemoryInput>(data, bytes.data(), bytes.size());
  log(LogLevel::Debug, "Created Cursor with shared slice (no file data copy)");

  GW_ASSIGN_OR_RETURN(wb::WorkbookSourcePtr source, open_source(input, path, open_options_, log));
  const std::vector<std::string>& names = source->sheet_names();
  log(LogLevel::Debug, fmt::format("Found {} sheets: {}", names.size(), debug_quoted_list(names)));
  GW_ASSIGN_OR_RETURN(const std::vector<LoadItem> load, choose_sheets(names, sheet_ids_, log));

  const bool parallel = choose_parallel(load.size(), log);
  const SheetLoader loader(*this, source, *sheet_read_options_, log);
  const size_t stored = parallel ? loader.load_in_parallel(load, cache) : loader.load_sequentially(load, cache);

  size_t in_cache = 0;
  if (auto guard = cache.read(); guard.ok()) in_cache = (*guard)->sheet_count();
  log(LogLevel::Info, fmt::format("Load complete: {} sheets converted, {} in cache, time: {}", stored, in_cache,
                                  elapsed_text(load_start)));
  if (in_cache == 0) {
    // The refusal names what went wrong (the part, the cell or byte, the reason), not only its outcome.
    const std::optional<std::string> failure = loader.first_failure();
    return make_error(log.tag + "Cache is empty after loading!" + (failure ? " " + *failure : std::string()));
  }
  // The run goes on with the other sheets: each sheet left out is also a warning, where the run's
  // warnings are shown, naming the part, the cell or byte and the reason as the refusal would.
  for (const std::string& failure : loader.failures()) log(LogLevel::Warn, "Sheet left out of the result: " + failure);

  report.record_memory("workbook_load_after");
  source.reset();
  input.reset();
  log(LogLevel::Debug, fmt::format("Shared file buffer references after closing the workbook: {}", data.use_count()));
  return Status::success();
}

Result<std::vector<std::string>> CalamineEngine::sheet_names(std::string_view path) {
  diag::trace("gridwell_core::engines::calamine", "{} DEBUG sheet_names: opening workbook with auto-detection",
              calamine_tag());
  GW_ASSIGN_OR_RETURN(auto file, zip::MappedFileInput::open(std::string(path)));
  GW_ASSIGN_OR_RETURN(auto source, wb::open_workbook_auto(std::move(file)));
  return source->sheet_names();
}

}  // namespace gw
