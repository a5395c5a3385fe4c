// Readers of a decoded run report for previews: section kinds by key, one detection entry per
// sheet (name, size, typed-column counts, column names and type codes), the column types that the
// core states only in its log lines or in the 1C value-table rendering, and preview rows that keep
// the core's column order. Reading never fails: members of an unexpected type are passed over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace gw::web {

using Json = nlohmann::ordered_json;

// 2: single-table reader ("data_reader", "csv_reader", index 0); 1: "sheet_<digits>…"; 0: other (−1).
std::pair<int, int64_t> classify_report_section(const std::string& key);

struct SheetDetection {
  int64_t index = 0;
  std::string name;
  int64_t rows = 0;
  int64_t columns = 0;
  std::optional<int64_t> header_row_index;
  int64_t string_columns = 0, number_columns = 0, date_columns = 0, boolean_columns = 0;
  std::vector<std::string> column_names;
  std::vector<int64_t> column_types;
  Json to_json() const;
};

struct SheetEntry {
  SheetDetection sd;
  std::string payload_raw;  // the section payload's "json" rendering
};

std::vector<SheetEntry> collect_sheet_data(const Json& report, const std::string& default_name);
std::string sheet_name_from_log(const Json& section, int64_t index);
std::vector<int64_t> column_types_from_log(const Json& section);
std::vector<std::string> json_first_object_keys(const std::string& text);

// One preview row: keys in source order (a repeated key listed each time), raw JSON values, the
// last one winning for a repeated key.
struct OrderedRow {
  std::vector<std::string> keys;
  std::map<std::string, std::string> vals;
  std::string marshal() const;
};

std::optional<std::vector<OrderedRow>> parse_ordered_preview(const std::string& text);

using ColumnLabels = std::map<std::string, std::string>;
std::optional<std::vector<int64_t>> parse_type_codes(const std::string& text);
std::string unescape1_cvt_name(const std::string& text);
std::optional<ColumnLabels> column_types_from1_cvt(const std::string& text);
Json type_logs_for_report(const Json& report, const Json& logs);
std::optional<ColumnLabels> column_types_from_logs(const Json& logs, const std::vector<std::string>& columns);
// Labels of the preview's columns, in the order of the first preview row; nullopt when none.
std::optional<std::vector<std::pair<std::string, std::string>>> demo_column_types(const Json& formats, const Json& report,
                                                                              const Json& logs,
                                                                              const std::vector<OrderedRow>& preview);

struct DemoResult {
  Json formats = Json::object();
  Json logs = Json::array();
  std::vector<OrderedRow> preview;
  int64_t rows = 0;
};
// Picks the renderings of the wanted sheet (−1: the biggest), the logs and the figures.
DemoResult extract_demo_result(const Json& report, int64_t wanted, int64_t* detect_window_rows, int64_t* read_rows);

}  // namespace gw::web
