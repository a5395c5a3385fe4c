// The job configuration parsed into typed options: every JSON Pointer the system reads, with its
// accepted shape and default.
#include "settings/job_options.h"

#include <charconv>

#include <fmt/format.h>

namespace gw {
namespace {

// A JSON integer greater than 0.
std::optional<uint64_t> positive_integer(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // Unsigned values are tested first, since is_number_integer is true for them too and a signed
  // read would spoil the largest ones. Zero is treated as absent, unlike in json_u64_at.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u > 0 ? std::optional<uint64_t>(u) : std::nullopt;
  }
  if (v->is_number_integer()) {
    const auto i = v->get<int64_t>();
    return i > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(i)) : std::nullopt;
  }
  return std::nullopt;
}

// Reads a plain key of a section already located. json_member accepts a null or non-object `obj`,
// so callers can pass a failed look-up straight in.
std::optional<std::string> string_member(const Json* obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const Json* obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A blank format text means "no choice": the gateway always sends `write.format` and leaves it empty
// when the client named none.
std::optional<std::string> non_blank(std::optional<std::string> f) {
  // The npos result covers both the empty text and one made up of whitespace. A text that passes
  // is returned as it stands, with its surrounding spaces.
  if (!f || f->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return f;
}

// The indices named by the keys of /<section>/sheets_options, in key order.
std::vector<uint64_t> sheet_option_indices(const Json* config, std::string_view section) {
  std::vector<uint64_t> out;
  if (const Json* options = json_object_at(config, fmt::format("/{}/sheets_options", section))) {
    for (const auto& item : options->items()) {
      // Keys that are not indices are passed over, so "x" beside "2" yields just 2. Key order is
      // the document's order: "10" before "2" gives 10, 2.
      if (auto index = parse_sheet_option_index(item.key())) out.push_back(*index);
    }
  }
  return out;
}

// Fills `per_sheet` with the settings of the section itself and of every sheet it names.
template <typename T, typename Merge, typename Parse>
void parse_per_sheet(const Json* config, std::string_view section, Merge merged_section, Parse parse,
                     PerSheet<T>& per_sheet) {
  // A section that is missing or not an object is parsed as an empty one, so `base` still gets the
  // defaults that `parse` applies.
  const Json* base = json_object_at(config, fmt::format("/{}", section));
  const Json empty = Json::object();
  per_sheet.base = parse(base != nullptr ? *base : empty);
  // Each entry is parsed from the merged section, not from the entry alone, so it also carries the
  // section's own values. With max_read_rows 100 in /read and 10 under "2", base holds 100 and
  // sheets[2] holds 10; PerSheet::for_sheet answers with base for a sheet that has no entry.
  for (const uint64_t index : sheet_option_indices(config, section)) {
    per_sheet.sheets[index] = parse(merged_section(config, index));
  }
}

ColumnMap column_map(const Json* config, std::string_view pointer) {
  ColumnMap out;
  const Json* obj = json_at(config, pointer);
  if (obj == nullptr || !obj->is_object()) return out;
  for (const auto& [key, value] : obj->items()) {
    if (out.count(key) != 0) continue;  // the first of repeated members counts, as a member look-up finds it
    out.emplace(key, value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt);
  }
  return out;
}

// The fallback depends on presence, not on type. A null or wrongly typed value at `pointer` is
// still returned, and the caller then rejects it without looking at `fallback`.
const Json* first_found(const Json* config, std::string_view pointer, std::string_view fallback) {
  const Json* v = json_at(config, pointer);
  return v != nullptr ? v : json_at(config, fallback);
}

ReadOptions parse_read(const Json* config) {
  ReadOptions r;
  r.format = json_string_at(config, "/read/format");
  r.input_format = json_string_at(config, "/input/format");
  r.engine = json_string_at(config, "/read/engine");
  r.is_demo = json_bool_at(config, "/read/is_demo").value_or(false);
  // An array sets `sheet_ids` even when no element qualifies, which keeps an empty list distinct
  // from an absent one. [1, -2, "4", 3] gives 1, 3.
  if (const Json* list = json_array_at(config, "/read/sheet_ids")) {
    std::vector<uint64_t> ids;
    for (const Json& item : *list) {
      if (item.is_number_unsigned()) {
        ids.push_back(item.get<uint64_t>());
      } else if (item.is_number_integer() && item.get<int64_t>() >= 0) {
        ids.push_back(static_cast<uint64_t>(item.get<int64_t>()));
      }
    }
    r.sheet_ids = std::move(ids);
  }
  if (const Json* list = json_array_at(config, "/read/header_patterns")) {
    for (const Json& item : *list) {
      if (item.is_string()) r.header_patterns.push_back(item.get<std::string>());
    }
  }
  r.skip_empty_rows = json_bool_at(config, "/read/skip_empty_rows").value_or(true);
  // One object is chosen whole and the two are not merged. If /input/options holds just
  // "csv_delimiter", a "csv_has_header" in /read/options is not consulted.
  const Json* csv = first_found(config, "/input/options", "/read/options");
  r.csv.delimiter = string_member(csv, "csv_delimiter");
  r.csv.has_header = bool_member(csv, "csv_has_header");
  parse_per_sheet(config, "read", read_section_for_sheet,
                  [](const Json& section) {
                    SheetReadSettings s;
                    // The check runs after the merge, so a sheet's bad value hides the section's
                    // good one: 5 in /read and 0 in the sheet's entry merge to 0, which reads as
                    // absent and not as 5.
                    s.data_start_row = positive_integer(json_member(&section, "data_start_row"));
                    s.max_read_rows = positive_integer(json_member(&section, "max_read_rows"));
                    s.skip_empty_rows = bool_member(&section, "skip_empty_rows").value_or(true);
                    return s;
                  },
                  r.sheets);
  // Kept beside the `sheets` map because the map sorts by index, while this list keeps the order
  // of the keys.
  r.sheet_option_indices = sheet_option_indices(config, "read");
  return r;
}

// Each value_or falls back to the field's own initial value, so the defaults live in EngineOptions
// and a change there needs no change here. Zero is accepted for the sizes, as json_u64_at takes
// non-negative integers.
EngineOptions parse_engine(const Json* config) {
  EngineOptions e;
  e.engine = json_string_at(config, "/read/engine");
  const std::string rules = "/read/auto_rules/";
  e.max_memory_mb = json_u64_at(config, rules + "max_memory_mb").value_or(e.max_memory_mb);
  // The pointer is built from the engine name constant, so renaming the engine also renames the
  // setting that jobs must use.
  e.data_file_threshold_mb =
      json_u64_at(config, rules + std::string(kDataFileEngineName) + "_threshold_mb").value_or(e.data_file_threshold_mb);
  e.streaming_threshold_mb = json_u64_at(config, rules + std::string(kStreamingEngineName) + "_threshold_mb")
                                 .value_or(e.streaming_threshold_mb);
  e.windows_cyrillic_fallback =
      json_bool_at(config, rules + "windows_cyrillic_fallback").value_or(e.windows_cyrillic_fallback);
  e.force_streaming_for_large = json_bool_at(config, rules + "force_" + std::string(kStreamingEngineName) + "_for_large")
                                    .value_or(e.force_streaming_for_large);
  e.use_dataframe_cache = json_bool_at(config, "/engine/" + std::string(kWorkbookEngineName) + "/use_dataframe_cache")
                              .value_or(e.use_dataframe_cache);
  return e;
}

FloatRules parse_float_rules(const Json* config) {
  FloatRules rules;
  const Json* list = first_found(config, "/transform/float_rules", "/read/float_rules");
  if (list == nullptr || !list->is_array()) return rules;
  for (const Json& item : *list) {
    const Json* pattern = json_member(&item, "pattern");
    // An entry without a usable pattern is dropped whole. json_member returns null for entries
    // that are not objects, so they end here too.
    if (pattern == nullptr || !pattern->is_string() || pattern->get_ref<const std::string&>().empty()) continue;
    FloatRule rule;
    rule.pattern = pattern->get<std::string>();
    if (const Json* replaces = json_member(&item, "replaces"); replaces != nullptr && replaces->is_object()) {
      for (const auto& [from, to] : replaces->items()) {
        // A replacement that is not a text is left out, but its rule stays. The map orders the
        // pairs by key, not by their place in the document.
        if (to.is_string()) rule.replaces.insert_or_assign(from, to.get<std::string>());
      }
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<std::string> parse_date_formats(const Json* config) {
  std::vector<std::string> texts;
  const Json* list = first_found(config, "/transform/date_formats", "/read/date_formats");
  if (list == nullptr || !list->is_array()) return texts;
  for (const Json& entry : *list) {
    // Both spellings feed one list in array order. Other entries, such as numbers or objects
    // without a text "f", fail both branches and are skipped.
    if (entry.is_string()) {
      texts.push_back(entry.get<std::string>());
    } else if (auto f = string_member(&entry, "f")) {
      texts.push_back(std::move(*f));
    }
  }
  return texts;
}

// No value means there is no "names" array, whereas an empty array gives an empty list. `spec` may
// be null, since json_member handles it.
std::optional<std::vector<AnchorColumn>> parse_anchor_columns(const Json* spec) {
  const Json* names = json_member(spec, "names");
  if (names == nullptr || !names->is_array()) return std::nullopt;
  std::vector<AnchorColumn> out;
  for (const Json& e : *names) {
    AnchorColumn a;
    if (e.is_string()) {
      a.name = e.get<std::string>();
    } else if (e.is_object()) {
      // An object without a text name is kept under the empty name together with its synonyms;
      // only elements that are neither text nor object are skipped.
      a.name = string_member(&e, "name").value_or("");
      const Json* syn = json_member(&e, "synonyms");
      if (syn != nullptr && syn->is_array()) {
        for (const Json& s : *syn) {
          if (s.is_string()) a.synonyms.push_back(s.get<std::string>());
        }
      }
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

TransformOptions parse_transform(const Json* config) {
  TransformOptions t;
  t.float_rules = parse_float_rules(config);
  t.date_formats = parse_date_formats(config);
  parse_per_sheet(config, "transform", transform_section_for_sheet,
                  [](const Json& section) {
                    // The sheet value stays empty when it is missing or zero; the default of 100
                    // belongs to TransformOptions::sample_size, which is read separately.
                    return SheetTransformSettings{positive_integer(json_member(&section, "sample_size"))};
                  },
                  t.sheets);
  // The mask keeps the low 32 bits, so 4294967396 becomes 100. Zero is accepted here.
  if (const auto v = json_u64_at(config, "/transform/sample_size")) t.sample_size = static_cast<uint32_t>(*v & 0xFFFFFFFFu);
  t.use_streaming = json_bool_at(config, "/transform/use_streaming").value_or(false);
  // Presence alone decides which key counts: "auto_detect": null gives false even when
  // auto_detect_column_type is true.
  if (const Json* v = json_at(config, "/transform/auto_detect")) {
    t.auto_detect = v->is_boolean() && v->get<bool>();
  } else {
    t.auto_detect = json_bool_at(config, "/transform/auto_detect_column_type").value_or(false);
  }
  t.dirty_threshold = json_f64_at(config, "/transform/dirty_threshold").value_or(0.5);
  t.max_lost_values_percent = json_f64_at(config, "/transform/max_lost_values_percent").value_or(10.0);
  t.strict_mode = json_bool_at(config, "/transform/strict_mode").value_or(false);
  t.fill_empty_values = json_bool_at(config, "/transform/fill_empty_values").value_or(false);
  t.column_types_by_name = column_map(config, "/transform/map_column_types_by_name");
  t.column_types_by_id = column_map(config, "/transform/map_column_types_by_id");
  t.column_names_by_name = column_map(config, "/transform/map_column_name_by_name");
  t.column_names_by_id = column_map(config, "/transform/map_column_name_by_id");
  t.column_prefix = json_string_at(config, "/transform/column_prefix").value_or("");
  const Json* anchors = json_object_at(config, "/transform/anchor_columns");
  t.anchor_columns = parse_anchor_columns(anchors);
  // The threshold is read whether or not "names" was usable. An integer is accepted as well, so 1
  // becomes 1.0.
  if (const Json* v = json_member(anchors, "threshold"); v != nullptr && v->is_number()) {
    t.anchor_threshold = v->get<double>();
  }
  // Left optional so that a missing setting can be told from an explicit false.
  t.sanitize_column_names = json_bool_at(config, "/transform/sanitize_column_names");
  t.filter = json_string_at(config, "/transform/filter");
  t.max_string_length = json_u64_at(config, "/transform/max_string_length");
  return t;
}

WriteOptions parse_write(const Json* config) {
  WriteOptions w;
  w.format = non_blank(json_string_at(config, "/write/format"));
  // A blank sheet format replaces the section's in the merge and then becomes none. With "csv" in
  // /write/format and " " in a sheet's entry, format_for_sheet finds no sheet format and returns
  // "csv".
  parse_per_sheet(config, "write", write_section_for_sheet,
                  [](const Json& section) { return SheetWriteSettings{non_blank(string_member(&section, "format"))}; },
                  w.sheets);
  w.chunk_size_mb = json_u64_at(config, "/write/chunk_size_mb");
  w.use_optimized_1c = json_bool_at(config, "/write/use_optimized_1c").value_or(false);
  // When /write/options is not an object this is null, and each member read from it below comes
  // out absent.
  const Json* options = json_object_at(config, "/write/options");
  w.csv_delimiter = string_member(options, "csv_delimiter");
  w.csv_has_header = bool_member(options, "csv_has_header");
  w.json_pretty = bool_member(options, "json_pretty");
  w.xlsx_sheet_name = string_member(options, "xlsx_sheet_name");
  w.xlsx_bold_header = bool_member(options, "xlsx_bold_header");
  w.xlsx_autofilter = bool_member(options, "xlsx_autofilter");
  w.xlsx_freeze_header = bool_member(options, "xlsx_freeze_header");
  w.xml_root = string_member(options, "xml_root");
  w.xml_row = string_member(options, "xml_row");
  w.parquet_compression = string_member(options, "parquet_compression");
  return w;
}

}  // namespace

std::optional<uint64_t> parse_sheet_option_index(std::string_view name) {
  // One plus sign is dropped: "+3" gives 3, while "+" becomes empty and "++3" fails the digit
  // check.
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // The digits are already checked, so what remains to catch is overflow: 18446744073709551616 is
  // one above the uint64_t maximum and gives none.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// The defaults are built once, on the first call, and last for the rest of the program. For
// non-null options the reference shares no ownership, so the caller must keep the pointer alive
// while using it.
const JobOptions& options_or_defaults(const JobOptionsPtr& options) {
  static const JobOptions kDefaults = parse_job_options(nullptr);
  return options ? *options : kDefaults;
}

// A null `config` needs no special case, because the look-ups read it as absent. The four parsers
// don't depend on each other's results.
JobOptions parse_job_options(const Json* config) {
  JobOptions o;
  o.read = parse_read(config);
  o.engine = parse_engine(config);
  o.transform = parse_transform(config);
  o.write = parse_write(config);
  return o;
}

Result<JobOptions> parse_job_options_text(std::string_view config_text) {
  Json parsed;
  try {
    // Json::parse throws on malformed text, and the catch turns that into an Error so the
    // exception does not reach the caller.
    parsed = Json::parse(config_text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // Valid JSON of another shape, such as [] or 5, is accepted and gives the defaults. The options
  // hold copies, so nothing in them points into `parsed` once it is destroyed.
  return parse_job_options(&parsed);
}

}  // namespace gw
