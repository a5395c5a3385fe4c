// The conversion driver behind the C interface: checks the input, parses the job configuration, runs
// the orchestrator and completes the run report with its status. Every call owns its report and
// configuration; only the report verbosity and the diagnostics values are process-wide. Nothing throws
// out of core_execute.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/report.h"
#include "pipeline/orchestrator.h"
#include "util/executor.h"
#include "util/run_context.h"

namespace gw {

// What a caller of core_execute hands over besides the two paths.
struct ConvertOptions {
  std::string config;                                          // the job configuration as JSON text
  std::string staging_dir = std::string(kDefaultStagingDir);  // archive staging directory
  ZipResultMode zip_mode = ZipResultMode::Never;
  // Set by the caller (from any thread) to stop the run: it ends at its next checkpoint with an error
  // naming the cancellation. Null: the run cannot be stopped from outside.
  CancelFlag cancel;
  // The threads the run's parallel work runs on, shared with whatever else the caller runs on it (the
  // queue worker's compute pool). Null: the library's default executor (Executor::default_threads()
  // helpers, shared by the process's conversions).
  std::shared_ptr<Executor> executor;

  static ConvertOptions make(std::string config);
  // Sets zip_mode; replaces staging_dir only with a non-empty text.
  ConvertOptions set_storage(ZipResultMode mode, std::optional<std::string_view> staging) &&;
};

// The two answers of core_execute, each one JSON text.
struct CoreOutcome {
  enum class Kind { Report, Refusal };
  Kind kind;
  std::string json;
};

// The one place a run's job configuration is read: the typed job options and the plugin steps, for
// the orchestrator that hands each stage its own options.
Orchestrator orchestrator_for_config(const nlohmann::ordered_json& config);

// Runs one conversion on the calling thread. `pool` (nullable) is the caller's shared writer pool.
CoreOutcome core_execute(const ConvertOptions& options, std::string input_path, std::string output_path,
                         WriterPool* pool = nullptr);
CoreOutcome core_execute_without_pool(const ConvertOptions& options, std::string input_path,
                                      std::string output_path);

// `{ "status": "error", "msg": "..." }` in its fixed layout.
std::string error_answer(std::string_view msg);

// Report verbosity as a LogLevel (above 4 reads as TRACE) and back.
LogLevel current_log_level();
void set_log_level(LogLevel level);

// Sets the report verbosity from the core setting logging.level (unknown names change nothing).
void apply_log_level_setting();
// Reads diagnostics.enabled / diagnostics.level into the process-wide diagnostics values.
void apply_diagnostics_settings();
bool diagnostics_enabled();
std::string diagnostics_level();

struct ReportErrors {
  size_t count = 0;
  std::optional<std::string> first_message;
};
// Counts the ERROR entries of every "global_logs"/"logs" array of a report, depth first.
ReportErrors count_report_errors(const nlohmann::ordered_json& report);

// Serialises the report of a run that took place and adds its status members: `status` "error" and
// `msg` when `run_result` failed (after the global ERROR "Processing failed: {}"); otherwise "Processing
// completed" and `status` "success", or "error" with `errors_count`/`first_error` when ERROR entries exist.
CoreOutcome complete_report(CoreReport report, const Status& run_result);

// Test seam: called on the conversion's thread just before the orchestrator runs (null: none).
void set_run_hook_for_testing(void (*hook)());

// The directory an output path stands for: its parent when the last component has an extension
// ("." without a parent), otherwise the path itself.
std::string output_dir_for(std::string_view output_path);

}  // namespace gw
