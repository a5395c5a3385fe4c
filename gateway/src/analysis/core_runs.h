// The agent's runs of the conversion core on one small uploaded file: an analysis with a fixed
// demo configuration that ends in a recommended job configuration (analyze_bytes), a limited run
// of the caller's own configuration (sample_bytes), a run of a saved configuration on the same
// sample inside an analysis (compare_bytes) and a small full conversion answered with result.zip
// inline (convert_bytes). Each run owns a work directory under the temporary root for its whole
// length and removes it on every way out. Errors are plain texts that reach the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/agent_frame.h"
#include "base/result.h"
#include "jobopts/job_config.h"

namespace gw::analysis {

using Json = nlohmann::ordered_json;

// The optional inputs of an analysis.
struct AnalyzeHints {
  std::string write_format;
  std::vector<std::string> expected_columns;
  std::optional<jobopts::FullJobConfig> compare_config;
  int64_t max_preview_rows = 0;
};

// The lower-cased extension when it names a readable format, else "unsupported file format: %s".
Result<std::string> input_format_of(const std::string& file_name);

// `settings` gives the row and size bounds (app.analyze_*, app.sample_*, mcp.convert_max_result_mb)
// and the bound of an unpacked upload.
Result<Json> analyze_bytes(const AgentSettings& settings, const std::string& request_id, const std::string& bytes,
                           const std::string& file_name, const AnalyzeHints& hints);
Result<Json> sample_bytes(const AgentSettings& settings, const std::string& request_id, const std::string& bytes,
                          jobopts::FullJobConfig& cfg, const std::string& file_name);
Result<Json> convert_bytes(const AgentSettings& settings, const std::string& request_id, const std::string& bytes,
                           jobopts::FullJobConfig& cfg, const std::string& file_name);
// Never fails: problems are reported inside the answer (status "error").
Json compare_bytes(const std::string& input_path, const std::string& output_dir, const std::string& input_format,
                   const jobopts::FullJobConfig& cfg, int64_t max_rows, const std::vector<std::string>& sample_columns);

// A demo-mode run that passed the check: its report, decoded once (the text is not kept).
struct CoreDemoRun {
  Json report;
};
// Forces demo mode, runs the core and judges the report.
Result<CoreDemoRun> run_core_demo(jobopts::FullJobConfig& cfg, bool drop_zero_data_start_row,
                                  const std::string& input_path, const std::string& output_dir);
std::string augment_core_error(const std::string& text);
// ERROR texts of the global log joined with " | " ("" when none).
std::string global_report_error(const Json& report);
std::string config_json_without_data_start_row(const jobopts::FullJobConfig& cfg);
// (end_time − start_time) × 1000, at least 0.1.
double report_duration_ms(const Json& report);
// Cuts a text to `max_bytes` bytes followed by `marker`; a character split by the cut becomes U+FFFD.
std::string cut_text(const std::string& text, size_t max_bytes, std::string_view marker);

}  // namespace gw::analysis
