// Reading an analysis run's report: one detection entry per sheet, the chosen sheet with a ready
// job configuration and a one-line reason, header rows from the load log, the caller's expected
// columns matched against the sheet, two-way column differences, warnings and a shortened log.
// All functions are pure: they read decoded JSON and tolerate members of unexpected types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "jobopts/job_config.h"
#include "web/report_readers.h"

namespace gw::analysis {

using Json = nlohmann::ordered_json;

struct Recommendation {
  jobopts::FullJobConfig config;
  web::SheetEntry chosen;
  Json detection;  // rationale, selected_sheet, sheets (keys in ascending order)
};

Result<Recommendation> build_recommendation(const Json& report, const std::string& file_name,
                                            const std::string& input_format, const std::string& write_format);
std::string sheet_rationale(const web::SheetDetection& sd, size_t entries);
// One 0-based header row per header-detection run of the load log; −1 where none was found.
std::vector<int64_t> per_sheet_header_rows(const Json& report);
std::vector<std::string> payload_column_names(const Json& report);

struct ColumnMatch {
  std::string expected;
  std::string matched;
};
struct ExpectedColumnsReport {
  std::vector<ColumnMatch> found, possible;
  std::vector<std::string> missing;
  Json to_json() const;
};

// Trimmed, Unicode lower-cased, blanks turned into "_".
std::string normalize_column_name(std::string_view name);
ExpectedColumnsReport match_expected_columns(const std::vector<std::string>& expected,
                                             const std::vector<std::string>& columns);
// (names of a missing from b, names of b missing from a), compared in normalised form.
std::pair<std::vector<std::string>, std::vector<std::string>> set_diff(const std::vector<std::string>& a,
                                                                       const std::vector<std::string>& b);
std::vector<std::string> extract_warnings(const Json& logs);
// At most 15 ordinary entries plus every ERROR and WARN once the log is longer than 25.
Json trim_logs_for_agent(const Json& logs, size_t* total);
// Column names the select steps of the plugins name, each once, in order.
std::vector<std::string> config_referenced_columns(const jobopts::FullJobConfig& c);

}  // namespace gw::analysis
