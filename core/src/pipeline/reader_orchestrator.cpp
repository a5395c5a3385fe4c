// Reader orchestrator: engine set-up, the one load into the sheet cache, the sheet selection, the start
// of the reader threads, eviction and the timed clean-up.
#include "pipeline/reader_orchestrator.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/diag_log.h"
#include "settings/format_registry.h"
#include "base/text/strings.h"

namespace gw {
namespace {

// Takes a workbook from raw bytes to running reader threads, and at the end back to an empty
// cache. create configures the engine and keeps the bytes; read_all_sheets uses them up, has the
// engine fill cache_, picks the sheet indices and starts the control thread with a clone of the
// engine and a handle to the same cache. The caller then evicts finished sheets and calls
// cleanup_with_timeout with the control handle from read_all_sheets. Report sections are parked in
// members along the way, so the caller can collect them after a failed load too.
constexpr std::string_view kTarget = "gridwell_core::pipeline::reader_orchestrator";
constexpr std::string_view kDataGone = "Data already processed or missing";

bool is_streaming_engine_request(const std::optional<std::string>& engine) {
  // The length is compared first, so a lowercased copy is made only for a name that could match.
  return engine && engine->size() == kStreamingEngineName.size() && str::lower(*engine) == kStreamingEngineName;
}

std::string options_debug(const SheetReadOptionsMap& options) {
  std::string out = "{";
  bool first = true;
  for (const auto& [index, o] : options) {
    if (!first) out += ", ";
    first = false;
    // Doubled braces are fmt's escape for single ones: sheet 0 starting at row 5 prints as 0:
    // SheetReadOptions { data_start_row: Some(5), and so on.
    out += fmt::format("{}: SheetReadOptions {{ data_start_row: {}, skip_empty_rows: {} }}", index,
                       o.data_start_row ? fmt::format("Some({})", *o.data_start_row) : std::string("None"),
                       o.skip_empty_rows);
  }
  out += "}";
  return out;
}

std::string join_indices(const std::vector<uint64_t>& indices) { return fmt::format("{}", fmt::join(indices, ", ")); }

}  // namespace

uint32_t leading_bytes_checksum(const std::vector<uint8_t>& data) {
  uint32_t sum = 0;
  const size_t n = std::min<size_t>(data.size(), 1024);
  // The shift stays within 0 to 23, so one byte's term fits in 31 bits and only the sum can wrap.
  // Bytes 1, 2, 3 give 1 + (2 << 1) + (3 << 2) = 17; byte 24 is again added unshifted. Shorter
  // input is summed as far as it goes, and empty input gives 0.
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(data[i]) << (i % 24);
  return sum;
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms >= 1000) {
    // Whole seconds have already returned, so one of the three decimals is not zero and the
    // trimming below stops before the point: 1050 ms becomes "1.050", then "1.05s".
    std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
    while (s.back() == '0') s.pop_back();
    return s + "s";
  }
  return fmt::format("{}ms", ms);
}

Result<std::unique_ptr<ReaderOrchestrator>> ReaderOrchestrator::create(const std::string& input_path,
                                                                      JobOptionsPtr options, SharedBytes data,
                                                                      ReaderSetup setup) {
  ReportHandle engine_selection("engine_selection");
  const JobOptions& job = options_or_defaults(options);
  // Refused before an engine is built, so the caller gets this text rather than whatever the
  // engine choice would make of the name.
  if (is_streaming_engine_request(job.read.engine)) return Error(std::string(kStreamingEngineRefusal));

  std::unique_ptr<ReaderOrchestrator> o(new ReaderOrchestrator());
  const EngineMakers& makers = setup.makers ? *setup.makers : builtin_engine_makers();
  o->engine_ = create_engine(job.engine, data, input_path, options, engine_selection, makers);

  if (options) {
    std::vector<uint64_t> indices = job.read.sheet_option_indices;
    // Sheet 0 gets an entry even when the options name only other sheets: {2, 5} becomes {2, 5,
    // 0}. With null options the block is skipped and the map stays empty.
    if (std::find(indices.begin(), indices.end(), 0) == indices.end()) indices.push_back(0);
    for (const uint64_t index : indices) {
      const SheetReadSettings& read = job.read.sheets.for_sheet(index);
      SheetReadOptions sheet;
      sheet.data_start_row = read.data_start_row;
      sheet.skip_empty_rows = read.skip_empty_rows;
      o->sheet_read_options_[index] = sheet;
    }
    // The engine holds one window for the whole file, taken from the settings of sheet 0.
    // read_sheet_from_cache works out the window again for each sheet when it sets the row limit.
    o->detect_window_ = detection_window(job.transform.sheets.for_sheet(0));
  }
  if (!o->sheet_read_options_.empty()) {
    engine_selection.log(LogLevel::Debug,
                         fmt::format("[READER] Sheet read options: {}", options_debug(o->sheet_read_options_)));
  }
  // Both settings must be in place before read_all_sheets, which loads through this engine and
  // then clones it for the readers.
  o->engine_->set_detect_sample_rows(o->detect_window_);
  o->engine_->set_sheet_read_options(o->sheet_read_options_);

  o->options_ = std::move(options);
  o->shared_data_ = std::move(data);
  o->reader_workers_ = setup.reader_workers;
  // The lines logged so far wait in this member, because the file_load section that will carry
  // them does not exist until read_all_sheets.
  o->engine_selection_report_ = std::move(engine_selection).take_report();
  return o;
}

ReaderOrchestrator::~ReaderOrchestrator() { clear_shared_cache(); }

Result<ReaderOrchestrator::Started> ReaderOrchestrator::read_all_sheets(const std::string& input_path) {
  std::string format;
  if (const auto& configured = options_or_defaults(options_).read.format) {
    format = *configured;
  } else {
    format = extension_lowercase(input_path);
  }
  format = str::lower(format);  // only "csv" is looked for

  ReportHandle file_load("file_load");
  // The engine choice's lines reach the run report with the load.
  if (engine_selection_report_) {
    file_load.carry(std::move(*engine_selection_report_));
    engine_selection_report_.reset();
  }
  // Emptying the member makes the load a one-time step. It also lets data.reset() below give up
  // this object's last reference to the input, so that the raw file need not stay in memory beside
  // the parsed cache unless something else still holds it.
  SharedBytes data = std::move(shared_data_);
  shared_data_.reset();
  if (!data) {
    file_load.log(LogLevel::Error, fmt::format("read_all_sheets failed: {}", kDataGone));
    file_load_report_ = std::move(file_load).take_report();
    return Error(std::string(kDataGone));
  }

  diag::trace(kTarget, "🔬 [READER] Data before engine:");
  diag::trace(kTarget, "   Size: {}", data->size());
  diag::trace(kTarget, "   Ptr: {}", static_cast<const void*>(data->data()));
  diag::trace(kTarget, "   Checksum (first 1KB): 0x{:08X}", leading_bytes_checksum(*data));

  Status loaded;
  try {
    loaded = engine_->load_file_into_cache(data, input_path, cache_, file_load);
  } catch (...) {
    // An exception from the engine becomes an ordinary error here and takes the same path as a
    // returned one, so the report is still saved.
    loaded = Error(diag::panic_message(std::current_exception()));
  }
  data.reset();
  file_load.debug("[READ_ALL_SHEETS] shared_data dropped after cache population");
  if (!loaded.ok()) {
    const std::string& e = loaded.error().message();
    file_load.log(LogLevel::Error, fmt::format("Failed to load file into cache: {}", e));
    diag::error(kTarget, "❌ [READ_ALL_SHEETS] Load failed, saving error report");
    file_load.log(LogLevel::Error, fmt::format("read_all_sheets failed: {}", e));
    file_load_report_ = std::move(file_load).take_report();
    last_section_.reset();
    last_section_.emplace("error_context");
    return loaded.error();
  }

  ReportHandle names_section("sheet_names_detection");
  SheetNames names;
  if (format == "csv") {
    // The name is fixed for index 0, and readers find it by that index. The list of sheets to read
    // still comes from the cache below.
    names.emplace_back(0, "csv_data");
  } else {
    auto guard = cache_.read();
    if (!guard.ok()) return guard.error();
    names = (*guard)->sheets_in_order();
    names_section.log(LogLevel::Info, fmt::format("Found {} sheets in shared cache", names.size()));
  }
  last_section_.reset();
  last_section_.emplace(names_section);
  if (names.empty()) return Error("No sheets");

  std::vector<uint64_t> sheet_list;
  {
    // The lock is held for this block only and is released before the readers start; the cache
    // reference below is valid no longer than the guard.
    auto guard = cache_.read();
    if (!guard.ok()) return guard.error();
    const SharedCache& cache = **guard;
    if (const auto& requested_ids = options_or_defaults(options_).read.sheet_ids) {
      const std::vector<uint64_t>& requested = *requested_ids;
      // An empty list is an error, unlike an absent one, which selects every sheet in the cache.
      if (requested.empty()) return Error("Empty sheet_ids");
      // A repeated index would be read twice and meet its own eviction the second time: read it once.
      std::vector<uint64_t> found;
      std::vector<uint64_t> missing;
      std::set<uint64_t> seen;
      for (const uint64_t index : requested) {
        // The order of the request is kept. For {3, 1, 3, 9} in a book with sheets 0 to 3, found
        // becomes {3, 1} and missing {9}.
        if (!seen.insert(index).second) continue;
        (cache.contains(index) ? found : missing).push_back(index);
      }
      // Missing sheets cost only a warning as long as one requested sheet exists; with none there
      // is nothing to read and the run fails.
      if (found.empty()) {
        return Error(fmt::format("Ни один из запрошенных листов не найден: запрошены [{}], в книге {} шт. (индексы: {})",
                                 join_indices(requested), cache.sheet_count(), join_indices(cache.sheet_indices())));
      }
      sheet_list = std::move(found);
      if (!missing.empty()) {
        const std::string available = join_indices(cache.sheet_indices());
        for (const uint64_t index : missing) {
          file_load.log(LogLevel::Warn,
                        fmt::format("Лист {} отсутствует в книге (доступны: [{}]); лист пропущен, остальные обработаны",
                                    index, available));
        }
      }
    } else {
      for (const auto& [index, name] : cache.sheets_in_order()) sheet_list.push_back(index);
    }
  }

  auto started = spawn_readers_with_cache(std::move(sheet_list), std::move(names));
  if (!started.ok()) return started.error();
  file_load_report_ = std::move(file_load).take_report();
  diag::debug(kTarget, "✅ [READ_ALL_SHEETS] Saved file_load report");
  return started;
}

Result<ReaderOrchestrator::Started> ReaderOrchestrator::spawn_readers_with_cache(std::vector<uint64_t> sheet_list,
                                                                                SheetNames names) {
  // Copied for sheet_ids(), since the list itself moves into the inputs below.
  sheet_ids_ = sheet_list;
  // The sending end moves into the inputs, so this object keeps none and cannot hold the results
  // channel open once the readers are done.
  auto [tx, rx] = make_channel<SheetReadResult>(result_capacity_);
  diag::trace(kTarget, "[ORCH] 🔷 spawn_readers_with_cache: START");
  ReaderControlInputs inputs{
      std::move(tx),
      std::make_shared<const std::vector<uint64_t>>(std::move(sheet_list)),
      std::make_shared<const SheetNames>(std::move(names)),
      engine_->clone_box(),
      cache_,
      options_,
      reader_workers_,
  };
  ReaderControlHandle control;
  try {
    // std::function needs a copyable callable, and the inputs own an engine through a unique_ptr,
    // so they are wrapped in a shared_ptr. Starting a thread can throw; the catch turns that into
    // an error.
    control = ReaderControlHandle::spawn(
        [in = std::make_shared<ReaderControlInputs>(std::move(inputs))]() mutable {
          reader_control_thread(std::move(*in));
        });
  } catch (...) {
    return Error(fmt::format("Cannot start the reader control thread: {}",
                             diag::panic_message(std::current_exception())));
  }
  diag::trace(kTarget, "[ORCH] 🔷 spawn_readers_with_cache: RETURN OK");
  return Started{std::move(rx), std::move(control)};
}

void ReaderOrchestrator::evict_sheet(uint64_t sheet_index) {
  bool removed = false;
  {
    auto guard = cache_.write();
    if (guard->contains(sheet_index)) {
      guard->remove_sheet(sheet_index);
      removed = true;
    }
  }
  // Logged after the block so that the write lock is not held during the trace.
  if (removed) diag::trace(kTarget, "[ORCHESTRATOR] Evicted sheet {} from shared cache", sheet_index);
}

void ReaderOrchestrator::clear_shared_cache() {
  {
    auto guard = cache_.write();
    guard->clear();
  }
  diag::trace(kTarget, "[ORCHESTRATOR] Shared cache cleared successfully.");
}

size_t ReaderOrchestrator::cached_sheet_count() const {
  auto guard = cache_.read();
  return guard.ok() ? (*guard)->sheet_count() : 0;
}

std::string_view ReaderOrchestrator::engine_name() const { return engine_->name(); }

Status ReaderOrchestrator::cleanup_with_timeout(ReaderControlHandle control,
                                                std::optional<std::chrono::milliseconds> limit) {
  if (!limit) {
    // Without a limit this blocks until the control thread ends, and only this branch reports an
    // abnormal end.
    const bool normal = control.join();
    clear_shared_cache();
    if (!normal) return Error(fmt::format("Panic in cleanup: {}", kOpaquePanic));
    return Status::success();
  }
  // Room for one signal lets the waiter leave its message without blocking, even when nobody is
  // receiving any more.
  auto [done_tx, done_rx] = make_channel<bool>(1);
  bool waiting = true;
  try {
    // The waiter is detached: when the limit passes it goes on waiting and finishes on its own.
    std::thread([control = std::move(control), tx = std::move(done_tx)]() mutable {
      // The outcome of the join is not passed on: under a limit, what counts is whether the thread
      // ended in time.
      control.join();
      bool signal = true;
      tx.try_send(signal);
    }).detach();
  } catch (...) {
    // No waiter could be started. The handle captured for it is destroyed, which detaches the
    // control thread, and the function reports the timeout error without having waited.
    waiting = false;
  }
  const bool completed = waiting && done_rx.recv_timeout(*limit).ok();
  // Done on timeout too, so the sheets do not stay cached for a slow reader. A worker that looks
  // up a sheet after this gets "not found in cache" and sends a failure.
  clear_shared_cache();
  if (completed) return Status::success();
  return Error(fmt::format("Cleanup timeout after {}", limit_text(*limit)));
}

}  // namespace gw
