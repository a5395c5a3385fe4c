// FullJobConfig: the job configuration a client sends with a conversion, as the gateway models it.
// decode_job_config reads JSON text into the record (member names matched without regard to case,
// unknown members ignored, a member of the wrong JSON type fails the whole decoding);
// serialize_job_config writes the record back as the compact JSON text the core receives: members in
// model order, defaults present, members outside the model gone. Records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace gw::jobopts {

using Switch = std::optional<bool>;  // absent, true or false
using TextMap = std::map<std::string, std::string>;

struct JobWebhook {
  std::string url;
  TextMap headers;
  int64_t retries = 0;
  int64_t timeout = 0;
  std::string user_name;
  std::string user_pass;
};

struct JobConfig {
  std::string mode;  // "sync", "async", "demo" or empty; passed on as given
  bool debug = false;
  std::string request_id;
  std::optional<JobWebhook> webhook;
};

struct InputOptions {
  std::string csv_delimiter;
  std::string csv_encoding;
  Switch csv_has_header;
};

struct InputConfig {
  std::string compression;  // "none", "zip", "gzip" or empty
  std::string file_name;
  std::optional<InputOptions> options;
};

struct ReadConfig {
  std::optional<std::vector<int64_t>> sheet_ids;  // nullopt: all sheets (written as null)
  std::string format;
  int64_t max_read_rows = 0;
  Switch skip_empty_rows;
  int64_t data_start_row = 0;
  std::vector<std::string> header_patterns;
  bool is_demo = false;
  nlohmann::json sheets_options;  // null or an object of objects (free objects, kept as decoded)
  std::string engine;
};

struct AnchorColumn {
  std::string name;
  std::vector<std::string> synonyms;
};

struct AnchorColumns {
  std::optional<std::vector<AnchorColumn>> names;  // nullopt written as null
  double threshold = 0;
};

struct TransformConfig {
  std::string column_prefix;
  Switch sanitize_column_names;
  std::string filter;
  std::string float_decimal_separator;
  std::vector<std::string> date_formats;
  std::vector<nlohmann::json> float_rules;
  Switch auto_detect;
  nlohmann::json sheets_options;
  std::optional<AnchorColumns> anchor_columns;
  TextMap map_column_name_by_id;
  TextMap map_column_name_by_name;
  TextMap map_column_types_by_name;
  TextMap map_column_types_by_id;
  int64_t max_string_length = 0;
  bool strict_mode = false;
  Switch fill_empty_values;
  Switch auto_detect_column_type;
};

struct WriteOptions {
  std::string csv_delimiter;
  Switch csv_has_header;
  Switch json_pretty;
  std::string xml_root;
  std::string xml_row;
  std::string parquet_compression;
};

struct WriteConfig {
  std::string format;
  bool use_optimized_1c = false;
  int64_t chunk_size_mb = 0;
  std::optional<WriteOptions> options;
  nlohmann::json sheets_options;
};

struct FullJobConfig {
  JobConfig job;
  InputConfig input;
  ReadConfig read;
  TransformConfig transform;
  WriteConfig write;
  std::optional<std::string> plugins;  // the raw JSON value, compacted; nullopt when absent
};

// Decodes a JSON text (one object; JSON null gives an empty record). Errors carry the decoder's
// text, or the fixed texts of the date-format and anchor-column shapes.
Result<FullJobConfig> decode_job_config(std::string_view text);
// True when the text decodes to an object whose `transform` holds a `plugins` member (any value).
bool has_transform_plugins(std::string_view text);
// The record as the core receives it.
std::string serialize_job_config(const FullJobConfig& c);

}  // namespace gw::jobopts
