// The per-run orchestrator: the record core_execute builds for one conversion (shared job
// configuration, demo and staging switches, its own report section) with `run` and `process_file`,
// and the small helpers file processing and the spreadsheet pipeline share. One thread uses an
// Orchestrator at a time; reader and writer threads receive only the shared `config`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/dataframe.h"
#include "logging/duration_text.h"
#include "logging/report.h"
#include "base/result.h"
#include "plugins/steps.h"
#include "settings/job_options.h"

namespace gw {

class WriterPool;  // the pool of writer threads (pipeline/writer_pool.h)

// Result-archive mode of the worker's storage settings.
enum class ZipResultMode : uint8_t { Auto = 0, Always = 1, Never = 2 };


inline constexpr std::string_view kDefaultStagingDir = "/tmp/excel-staging";

struct Orchestrator {
  JobOptionsPtr options;  // the run's job options, parsed once and shared read-only
  std::vector<plugins::PluginSpec> plugins;  // the validated `plugins` section; empty when absent or invalid
  std::optional<std::string> plugins_error;   // kept so that process_file fails with it
  ReportHandle report{"orchestrator"};       // own section; never entered into the run report
  bool is_demo = false;                      // /read/is_demo is the JSON boolean true
  bool direct_output = true;                 // nothing clears it
  ZipResultMode zip_mode = ZipResultMode::Never;
  std::string staging_dir = std::string(kDefaultStagingDir);

  // From the run's job options (null: every default) and its parsed `plugins` section. Never fails:
  // an invalid `plugins` section is kept in plugins_error.
  static Orchestrator create(JobOptionsPtr options,
                             Result<std::vector<plugins::PluginSpec>> plugins = std::vector<plugins::PluginSpec>{});

  // Sets zip_mode; replaces staging_dir only with a non-empty text.
  void configure_staging(ZipResultMode mode, std::optional<std::string_view> staging);

  // process_file without an external pool, with progress lines and memory probes around it.
  Status run(const std::string& input_path, const std::string& output_dir, CoreReport& run_report);

  // Reads, transforms and writes every requested sheet of `input_path` into `output_dir`, entering its
  // sections into `run_report`. `writer_pool` (nullable) is a caller's pool that stays running.
  Status process_file(const std::string& input_path, const std::string& output_dir, CoreReport& run_report,
                      WriterPool* writer_pool);
};

// Cuts `frame` to `max_read_rows` rows (logging the cut in `section`) when it is longer.
DataFrame truncate_to_max_read_rows(DataFrame frame, std::optional<size_t> max_read_rows, const ReportHandle& section);

// The read limit in decimal digits, or "все" when unlimited.
std::string read_rows_label(std::optional<size_t> rows);

// `staging_dir` joined with `output_dir` flattened into one component: slashes trimmed at both ends,
// every character other than an ASCII letter or digit replaced by '_'.
std::filesystem::path staging_path_for(std::string_view staging_dir, std::string_view output_dir);

// True when the nearest existing ancestor of `path` (itself first) is on NFS, 9P, FUSE, SMB2 or CIFS.
bool is_network_filesystem(std::string_view path);
// The test itself on a file-system magic number from statfs().
bool is_network_filesystem_type(int64_t fs_type);


}  // namespace gw
