// ReaderOrchestrator: the reading half of a workbook run. It builds and configures the run's engine,
// parses the whole file once into the run's sheet cache, chooses the sheets to read and starts the
// reader threads, which deliver SheetReadResults on a bounded channel. The pipeline then evicts each
// sheet it is done with and finally waits for the reader threads within a time limit. Used by one
// thread (the conversion's); releasing it empties the cache even while reader threads still hold it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "logging/report.h"
#include "pipeline/reader_threads.h"
#include "settings/job_options.h"
#include "util/channel.h"
#include "base/result.h"

namespace gw {

// Test seams of a reader orchestrator; the defaults are those of a conversion.
struct ReaderSetup {
  const EngineMakers* makers = nullptr;  // null: the engines of this build
  size_t reader_workers = 0;             // 0: the available hardware threads
};

class ReaderOrchestrator {
 public:
  // What read_all_sheets hands to the pipeline.
  struct Started {
    Receiver<SheetReadResult> results;
    ReaderControlHandle control;
  };

  // Builds the engine for `input_path` (refusing the streaming engine) and configures it from the job
  // options (which may be null); `data` is the whole file.
  static Result<std::unique_ptr<ReaderOrchestrator>> create(const std::string& input_path, JobOptionsPtr options,
                                                           SharedBytes data, ReaderSetup setup = {});
  ~ReaderOrchestrator();
  ReaderOrchestrator(const ReaderOrchestrator&) = delete;
  ReaderOrchestrator& operator=(const ReaderOrchestrator&) = delete;

  // Loads the file into the cache, resolves the requested sheets and starts the reader threads. Once
  // per orchestrator: a second call fails with "Data already processed or missing".
  Result<Started> read_all_sheets(const std::string& input_path);

  // Removes one sheet from the cache (no change for an index it does not hold).
  void evict_sheet(uint64_t sheet_index);
  // Waits for the control thread (at most `limit` when given), then empties the cache. Errors:
  // "Cleanup timeout after <limit>", "Panic in cleanup: ..." (no limit, the thread ended abnormally).
  Status cleanup_with_timeout(ReaderControlHandle control, std::optional<std::chrono::milliseconds> limit);
  void clear_shared_cache();
  // Sheet names in the cache (0 when its lock was left broken).
  size_t cached_sheet_count() const;
  std::string_view engine_name() const;

  // Sheets handed to the reader threads by the last read_all_sheets.
  const std::vector<uint64_t>& sheet_ids() const { return sheet_ids_; }
  // The "file_load" section as read_all_sheets left it.
  std::optional<SheetReport>& file_load_report() { return file_load_report_; }
  // "sheet_names_detection" after a listing, or an empty "error_context" after a failed load.
  std::optional<ReportHandle>& last_section() { return last_section_; }

  Engine& engine() { return *engine_; }
  const SharedCacheHandle& shared_cache() const { return cache_; }
  const SheetReadOptionsMap& sheet_read_options() const { return sheet_read_options_; }
  size_t detect_window() const { return detect_window_; }
  size_t result_capacity() const { return result_capacity_; }

 private:
  ReaderOrchestrator() = default;
  Result<Started> spawn_readers_with_cache(std::vector<uint64_t> sheet_list, SheetNames names);

  std::unique_ptr<Engine> engine_;
  SharedCacheHandle cache_;
  JobOptionsPtr options_;
  SharedBytes shared_data_;
  std::vector<uint64_t> sheet_ids_;
  size_t result_capacity_ = kReaderResultCapacity;
  std::optional<SheetReport> file_load_report_;
  std::optional<SheetReport> engine_selection_report_;  // until read_all_sheets carries it with file_load
  std::optional<ReportHandle> last_section_;
  SheetReadOptionsMap sheet_read_options_;
  size_t detect_window_ = kDefaultDetectWindow;
  size_t reader_workers_ = 0;
};

// The refusal of the streaming engine, which the core does not offer.
inline constexpr std::string_view kStreamingEngineRefusal =
    "движок 'excelstream' не поддерживается: потоковое чтение в ядре не реализовано. Для Excel-файлов "
    "используйте 'calamine' (xls/xlsx/xlsm/xlsb/ods), для csv — 'csv' или 'polars', для json/jsonl/parquet — "
    "'polars'";

// Checksum of the first KiB of the input, for diagnostics: sum of b[i] << (i % 24), wrapping.
uint32_t leading_bytes_checksum(const std::vector<uint8_t>& data);

// A time limit as written in "Cleanup timeout after {}": "30s", "1.5s", "200ms".
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace gw
