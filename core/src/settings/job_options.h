// The job configuration as typed options: parsed once per run (core_execute) into one small struct per
// concern, each handed to the stage that owns it. This parser is the only place that reads the job's
// JSON: every field below names its pointer and its default, which are the system's. A value of
// another JSON type than the one accepted reads as absent and gives the default; parsing never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "settings/job_config.h"

namespace gw {

// Names of the reader engines as jobs and settings spell them.
inline constexpr std::string_view kWorkbookEngineName = "calamine";
inline constexpr std::string_view kDataFileEngineName = "polars";
inline constexpr std::string_view kStreamingEngineName = "excelstream";

// One number-cleaning rule: a cell must match `pattern` for the rule to apply; `replaces` maps literal
// pieces of text to their replacements.
struct FloatRule {
  std::string pattern;
  std::map<std::string, std::string> replaces;

  bool operator==(const FloatRule&) const = default;
};
using FloatRules = std::vector<FloatRule>;

// A section's settings for every sheet: the section itself, and the sheets whose entry in the
// section's `sheets_options` object (keyed by the sheet index in decimal) is merged over it.
template <typename T>
struct PerSheet {
  T base;
  std::map<uint64_t, T> sheets;

  const T& for_sheet(uint64_t index) const {
    auto it = sheets.find(index);
    return it == sheets.end() ? base : it->second;
  }
};

// ---- Read --------------------------------------------------------------------------------------------

// One sheet's read settings, from /read merged with /read/sheets_options/<index>.
struct SheetReadSettings {
  std::optional<uint64_t> data_start_row;  // "data_start_row": a JSON integer > 0
  std::optional<uint64_t> max_read_rows;   // "max_read_rows": a JSON integer > 0
  bool skip_empty_rows = true;             // "skip_empty_rows": a boolean

  bool operator==(const SheetReadSettings&) const = default;
};

// CSV input: the object /input/options, else (only when that pointer finds nothing) /read/options.
struct CsvInputOptions {
  std::optional<std::string> delimiter;  // "csv_delimiter": a text
  std::optional<bool> has_header;        // "csv_has_header": a boolean
};

struct ReadOptions {
  std::optional<std::string> format;        // /read/format: a text (the empty text included)
  std::optional<std::string> input_format;  // /input/format: a text
  std::optional<std::string> engine;        // /read/engine: a text, as written
  bool is_demo = false;                     // /read/is_demo is the JSON boolean true
  // /read/sheet_ids when it is an array: its non-negative integers (other elements passed over).
  std::optional<std::vector<uint64_t>> sheet_ids;
  std::vector<std::string> header_patterns;  // /read/header_patterns: its texts
  bool skip_empty_rows = true;               // /read/skip_empty_rows: a boolean
  CsvInputOptions csv;
  PerSheet<SheetReadSettings> sheets;
  // Indices named by the keys of /read/sheets_options (an optional "+", then decimal digits), in order.
  std::vector<uint64_t> sheet_option_indices;

  // /read/format when it is a text, else /input/format when it is a text.
  std::optional<std::string> configured_format() const { return format ? format : input_format; }
};

// ---- Engine ------------------------------------------------------------------------------------------

struct EngineOptions {
  std::optional<std::string> engine;       // /read/engine, exactly as written
  uint64_t max_memory_mb = 100;             // /read/auto_rules/max_memory_mb
  uint64_t data_file_threshold_mb = 50;     // /read/auto_rules/polars_threshold_mb
  uint64_t streaming_threshold_mb = 200;    // /read/auto_rules/excelstream_threshold_mb
  bool windows_cyrillic_fallback = true;    // /read/auto_rules/windows_cyrillic_fallback
  bool force_streaming_for_large = true;    // /read/auto_rules/force_excelstream_for_large
  bool use_dataframe_cache = true;          // /engine/calamine/use_dataframe_cache
};

// ---- Transform ---------------------------------------------------------------------------------------

// One sheet's transform settings, from /transform merged with /transform/sheets_options/<index>.
struct SheetTransformSettings {
  std::optional<uint64_t> sample_size;  // "sample_size": a JSON integer > 0
};

// A fuzzy rename target of /transform/anchor_columns/names: a text, or an object with "name" (a text;
// otherwise the empty text) and "synonyms" (the texts of an array).
struct AnchorColumn {
  std::string name;
  std::vector<std::string> synonyms;
};

// Column maps keyed by column name or by 1-based position in decimal. A member whose value is not a
// text is kept as present without a value.
using ColumnMap = std::map<std::string, std::optional<std::string>, std::less<>>;

struct TransformOptions {
  // /transform/float_rules, else (only when that pointer finds nothing) /read/float_rules, when it is an
  // array: the entries with a non-empty text "pattern", with the text members of their "replaces".
  FloatRules float_rules;
  // /transform/date_formats, else (only when that pointer finds nothing) /read/date_formats, when it is
  // an array: its texts and the "f" texts of its objects (blank ones are dropped when rules are built).
  std::vector<std::string> date_formats;
  PerSheet<SheetTransformSettings> sheets;

  uint32_t sample_size = 100;    // /transform/sample_size: a non-negative integer, its low 32 bits
  bool use_streaming = false;    // /transform/use_streaming
  // /transform/auto_detect when present (true only for the boolean true), else
  // /transform/auto_detect_column_type (a boolean, false).
  bool auto_detect = false;
  double dirty_threshold = 0.5;            // /transform/dirty_threshold: any number
  double max_lost_values_percent = 10.0;   // /transform/max_lost_values_percent: any number
  bool strict_mode = false;                // /transform/strict_mode
  bool fill_empty_values = false;          // /transform/fill_empty_values
  ColumnMap column_types_by_name;          // /transform/map_column_types_by_name
  ColumnMap column_types_by_id;            // /transform/map_column_types_by_id
  ColumnMap column_names_by_name;          // /transform/map_column_name_by_name
  ColumnMap column_names_by_id;            // /transform/map_column_name_by_id
  std::string column_prefix;               // /transform/column_prefix: a text ("" = none)
  // /transform/anchor_columns when it is an object whose "names" is an array; none turns matching off.
  std::optional<std::vector<AnchorColumn>> anchor_columns;
  double anchor_threshold = 0.85;          // /transform/anchor_columns/threshold: any number
  std::optional<bool> sanitize_column_names;  // /transform/sanitize_column_names
  std::optional<std::string> filter;          // /transform/filter: a text
  std::optional<uint64_t> max_string_length;  // /transform/max_string_length: a non-negative integer
};

// ---- Write -------------------------------------------------------------------------------------------

// One sheet's write settings, from /write merged with /write/sheets_options/<index>.
struct SheetWriteSettings {
  std::optional<std::string> format;  // "format": a text that is not blank
};

struct WriteOptions {
  std::optional<std::string> format;  // /write/format: a text that is not blank
  PerSheet<SheetWriteSettings> sheets;
  std::optional<uint64_t> chunk_size_mb;  // /write/chunk_size_mb: a non-negative integer
  bool use_optimized_1c = false;          // /write/use_optimized_1c
  // Members of the object /write/options:
  std::optional<std::string> csv_delimiter;    // "csv_delimiter": a text
  std::optional<bool> csv_has_header;          // "csv_has_header"
  std::optional<bool> json_pretty;             // "json_pretty"
  std::optional<std::string> xlsx_sheet_name;  // "xlsx_sheet_name": a text
  std::optional<bool> xlsx_bold_header;        // "xlsx_bold_header"
  std::optional<bool> xlsx_autofilter;         // "xlsx_autofilter"
  std::optional<bool> xlsx_freeze_header;      // "xlsx_freeze_header"
  std::optional<std::string> xml_root;         // "xml_root": a text
  std::optional<std::string> xml_row;          // "xml_row": a text
  std::optional<std::string> parquet_compression;  // "parquet_compression": a text

  // The format of one sheet: its own non-blank "format", else /write/format, else none.
  std::optional<std::string> format_for_sheet(uint64_t index) const {
    if (const auto& f = sheets.for_sheet(index).format) return f;
    return format;
  }
};

// ---- The whole job -------------------------------------------------------------------------------------

struct JobOptions {
  ReadOptions read;
  EngineOptions engine;
  TransformOptions transform;
  WriteOptions write;
  // The plugin steps' section is parsed here, beside the others, once the plugin steps land.
};
using JobOptionsPtr = std::shared_ptr<const JobOptions>;

// Member names of a sheets_options object that are sheet indices ("2", "+3"; not "x", "-1").
std::optional<uint64_t> parse_sheet_option_index(std::string_view name);

// `options`, or every default when it is null.
const JobOptions& options_or_defaults(const JobOptionsPtr& options);

// The options of a parsed job configuration (null: every default).
JobOptions parse_job_options(const Json* config);
// The same from JSON text; the parser's message when the text is not JSON.
Result<JobOptions> parse_job_options_text(std::string_view config_text);

}  // namespace gw
