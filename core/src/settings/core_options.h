// CoreSettings: the core settings file (core_settings.h) read once into typed parts, one per concern,
// each handed to the stage that owns it; no stage looks up a key. Every field names its dotted key and
// its default. As with the key lookups, a missing key or a value of the wrong shape gives the default
// (integers must be >= 0; the 32-bit SQL filter figures keep the low 32 bits). The snapshot is built
// whenever the table is (first use, reload, the test hook) and never changes once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gw {

namespace settings {
struct SettingsTable;
}

// Column type detection.
struct TypeDetectionSettings {
  size_t sample_size = 200;           // type_detection.sample_size: rows sampled per column (every reader too)
  double date_threshold = 0.9;        // type_detection.date_threshold: share of dates that makes a date column
  double number_threshold = 0.95;     // type_detection.number_threshold
  double bool_threshold = 0.8;        // type_detection.bool_threshold
  double purity_threshold = 0.95;     // type_detection.auto.purity_threshold
  size_t sample_lines_for_auto = 100; // type_detection.auto.sample_lines_for_auto
  std::string strategy = "string_priority";  // type_detection.strategy (text as written; the stage parses it)
};

// Header row detection.
struct HeaderDetectorSettings {
  size_t max_rows_to_scan = 100;          // header_detection.max_rows_to_scan (also the readers' preview)
  size_t max_header_length = 50;          // header_detection.max_header_length
  size_t min_header_length = 2;           // header_detection.min_header_length
  float translit_ratio_threshold = 0.6f;  // header_detection.translit_ratio_threshold
  size_t max_empty_streak = 5;            // header_detection.max_empty_streak: empty rows that end the scan
  size_t fallback_max_rows = 50;          // header_detection.fallback_max_rows

  // The process's settings (CoreSettings::header_detection).
  static HeaderDetectorSettings from_core_settings();
};

// Weights of the SQL filter's plan complexity score.
struct ComplexityWeights {
  uint32_t join = 10;      // security.sql_filter.complexity_weights.join
  uint32_t groupby = 5;    // ….groupby
  uint32_t aggregate = 5;  // ….aggregate
  uint32_t sort = 3;       // ….sort
  uint32_t subquery = 2;   // ….subquery
  uint32_t function = 1;   // ….function
};

// The row filter's guard (security.sql_filter.*).
struct SqlFilterSettings {
  bool enabled = true;                // .enabled: validation checks on (the query guard is always on)
  uint64_t max_length = 2048;         // .max_length: characters
  uint32_t sample_size = 10;          // .sample_size: rows named in plan-building messages
  uint32_t max_plan_complexity = 100; // .max_plan_complexity
  // .blocked_functions / .blocked_tokens: comma-separated texts that replace the built-in lists (an
  // empty text blocks nothing); functions lower-case, tokens upper-case and matched as plain text.
  // Empty in a default-constructed value; from_table fills the built-in lists when the keys are absent.
  std::vector<std::string> blocked_functions;
  std::vector<std::string> blocked_tokens;
  bool allow_regex = false;           // .allow_regex
  ComplexityWeights weights;          // .complexity_weights.*
  uint64_t timeout_ms = 10000;        // .timeout_ms: time budget of all filters of one conversion

  static std::vector<std::string> default_blocked_functions();
  static std::vector<std::string> default_blocked_tokens();
};

// Parallel work and the writer pool.
struct PerformanceSettings {
  size_t parallel_column_threshold = 20;  // performance.parallel_column_threshold: columns before parsing in parallel
  size_t writer_pool_size = 2;            // performance.writer_pool_size: writer threads
  size_t writer_queue_size = 10;          // performance.writer_queue_size: sheets waiting for a writer
};

// The workbook reader engine (its name in keys: "calamine").
struct WorkbookEngineSettings {
  size_t parallel_loading_threshold = 3;  // engine.calamine.parallel_loading_threshold: sheets before loading in parallel
  bool use_fast_parser = false;           // engine.calamine.use_fast_parser
};

// Logging of runs and diagnostics.
struct LoggingSettings {
  std::string level = "debug";            // logging.level (text as written; the driver parses it)
  bool diagnostics_enabled = false;       // diagnostics.enabled
  std::string diagnostics_level = "normal";  // diagnostics.level
};

// What one run may take: work budget, output and expression text bounds.
struct LimitsSettings {
  uint64_t work_budget_input_multiple = 64;  // limits.work_budget_input_multiple: budget per input byte
  uint64_t work_budget_min_mb = 512;         // limits.work_budget_min_mb: the budget's floor
  uint64_t work_budget_max_mb = 4096;        // limits.work_budget_max_mb: the budget's ceiling
  uint64_t max_output_mb = 2048;             // limits.max_output_mb: all output files of a run together
  uint64_t expression_max_value_bytes = 4 << 20;  // limits.expression_max_value_bytes: one text result
  uint64_t expression_max_step_mb = 512;     // limits.expression_max_step_mb: text results of one evaluation
};

struct CoreSettings {
  TypeDetectionSettings type_detection;
  HeaderDetectorSettings header_detection;
  SqlFilterSettings sql_filter;
  PerformanceSettings performance;
  WorkbookEngineSettings workbook_engine;
  LoggingSettings logging;
  LimitsSettings limits;

  static CoreSettings from_table(const settings::SettingsTable& t);
};

namespace settings {
// The typed snapshot of the process-wide table (loads it on first use).
std::shared_ptr<const CoreSettings> core_settings();
}  // namespace settings

}  // namespace gw
