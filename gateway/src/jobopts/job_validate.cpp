// parse_and_validate_config: decoding, then the checks in named phases; the first failure ends the call.
#include "jobopts/job_validate.h"

#include <algorithm>

#include "base/text/strings.h"
#include "jobopts/client_json.h"
#include "jobopts/text_util.h"

namespace gw::jobopts {

// The message is built before detected is moved; the other way round it would read a moved-from
// string.
ConfigError ConfigError::unsupported(std::string detected, std::vector<std::string> expected) {
  ConfigError e;
  e.kind = Kind::kUnsupportedFileType;
  e.msg = "неподдерживаемый тип файла: " + detected;
  e.detected = std::move(detected);
  e.expected = std::move(expected);
  return e;
}

namespace {

// Only the error is set, so a failed outcome carries no partly processed configuration.
ConfigOutcome fail(ConfigError e) {
  ConfigOutcome o;
  o.error = std::move(e);
  return o;
}

// Returns nothing when the list is acceptable, otherwise the first problem found. The text is only
// checked; the serialiser later writes out the raw string itself.
std::optional<ConfigError> check_plugins(const std::string& raw) {
  static const char* kShape =
      "plugins должен быть массивом объектов {\"name\": \"...\", \"steps\": [...]}, например: "
      "{\"plugins\":[{\"name\":\"first_100\",\"steps\":[{\"limit\":{\"n\":100}}]}]}";
  static const std::vector<std::string> kCategories = {"transform", "filter", "aggregate", "sort", "select", "limit"};
  auto parsed = parse_client_ordered_json(raw);
  if (!parsed.ok()) return ConfigError::plain(kShape);
  const nlohmann::ordered_json& list = *parsed;
  // A literal null counts as no plugins and passes.
  if (list.is_null()) return std::nullopt;
  if (!list.is_array()) return ConfigError::plain(kShape);
  // This pass runs over the whole list before any entry is examined, so [{"name":"x"},5] gets the
  // general shape message and not a complaint about plugin "x".
  for (const auto& entry : list) {
    if (!entry.is_object()) return ConfigError::plain(kShape);
  }
  for (size_t j = 0; j < list.size(); ++j) {
    const auto& entry = list[j];
    auto name_it = entry.find("name");
    if (name_it == entry.end() || !name_it->is_string()) {
      return ConfigError::plain("plugins[" + std::to_string(j) + "]: требуется строковое поле \"name\"");
    }
    std::string name = name_it->get<std::string>();
    // The comparison is exact, so "Transform" is refused.
    if (name != "transform") {
      return ConfigError::plain("unknown plugin " + str::quoted(name) + " (available: " + available_plugin_modules() +
                                ")");
    }
    // The prefix names the entry for the messages below. Entries count from 0 and steps from 1, so
    // the first step of the first entry reads "plugins[0] (transform) шаг 1".
    std::string at = "plugins[" + std::to_string(j) + "] (" + name + ")";
    auto steps = entry.find("steps");
    if (steps == entry.end() || !steps->is_array() || steps->empty()) {
      return ConfigError::plain(at +
                                ": требуется непустой массив \"steps\"; каждый шаг — объект с ровно одной категорией "
                                "(transform|filter|aggregate|sort|select|limit)");
    }
    for (size_t k = 0; k < steps->size(); ++k) {
      const auto& step = (*steps)[k];
      std::string sat = at + " шаг " + std::to_string(k + 1);
      if (!step.is_object()) {
        return ConfigError::plain(sat + ": шаг должен быть объектом, например {\"transform\": {...}}");
      }
      // Besides enforcing one category per step, this guarantees that begin() below points at a
      // member. An empty object is refused here with a count of 0.
      if (step.size() != 1) {
        return ConfigError::plain(sat +
                                  ": объект шага должен содержать ровно одну категорию "
                                  "(transform|filter|aggregate|sort|select|limit), получено " +
                                  std::to_string(step.size()) + " ключей");
      }
      std::string cat = step.begin().key();
      // Only the category's name is checked, with case; the value under it is not looked at.
      if (std::find(kCategories.begin(), kCategories.end(), cat) == kCategories.end()) {
        return ConfigError::plain(sat + ": неизвестная категория " + str::quoted(cat) +
                                  " (allowed: transform, filter, aggregate, sort, select, limit)");
      }
    }
  }
  return std::nullopt;
}

// Builds the list of expected names for the refusal message. unique() drops only neighbouring
// duplicates, so the sort has to come before it.
std::vector<std::string> sorted_write_names() {
  std::vector<std::string> v;
  for (const auto& n : write_formats()) v.push_back(str::lower(n));
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

using Refusal = std::optional<ConfigError>;

// Wraps an error so that every phase can use the same return type, in which an empty value means
// "carry on".
Refusal refuse(ConfigError e) { return e; }

// Decodes the options text (JSON, base64, compressed or URL-encoded) into a record; `doc_out`
// keeps the JSON text it came from.
Refusal decode_options(std::string_view text, FullJobConfig* out, std::string* doc_out) {
  if (text.empty()) return refuse(ConfigError::plain("x-job-options header is missing"));
  auto decoded = decompress_job_options(text);
  if (!decoded.ok()) return refuse(ConfigError::plain("failed to decode x-job-options: " + decoded.error().message()));
  std::string doc = std::move(*decoded);
  // The text is tried as it stands first and URL-decoded only if that fails. Valid JSON with a
  // percent sign inside a string is therefore left alone.
  auto rec = decode_job_config(doc);
  if (!rec.ok()) {
    std::string why;
    auto unescaped = query_unescape(doc, &why);
    if (!unescaped) return refuse(ConfigError::plain("failed to decode url-encoded header: " + why));
    rec = decode_job_config(*unescaped);
    // When both attempts fail, the reported reason is that of the second one, on the unescaped
    // text.
    if (!rec.ok()) return refuse(ConfigError::plain("invalid JSON in header: " + rec.error().message()));
    // doc has to be the text that really decoded, because check_placement_and_addresses searches
    // it for a misplaced plugin section.
    doc = std::move(*unescaped);
  }
  *out = std::move(*rec);
  *doc_out = std::move(doc);
  return std::nullopt;
}

// A plugin section misplaced inside transform, the client's file name and the webhook address.
Refusal check_placement_and_addresses(const std::string& doc, const FullJobConfig& c, bool webhook_allow_local) {
  // A plugin section inside transform would be silently lost.
  if (has_transform_plugins(doc)) {
    return refuse(ConfigError::plain(
        "\"plugins\" внутри \"transform\" игнорируется: перенесите секцию на верхний уровень — "
        "{\"plugins\":[{\"name\":\"...\",\"steps\":[{\"limit\":{\"n\":100}}]}]}"));
  }
  // Client file name and webhook address.
  if (Status st = validate_input_file_name(c.input.file_name); !st.ok())
    return refuse(ConfigError::plain(st.error().message()));
  // An empty webhook address is not checked; the address rules apply only to one that was given.
  // Whether local addresses are accepted comes from the settings.
  if (c.job.webhook && !c.job.webhook->url.empty()) {
    if (Status st = validate_webhook_url(c.job.webhook->url, webhook_allow_local); !st.ok()) {
      return refuse(ConfigError::plain(st.error().message()));
    }
  }
  return std::nullopt;
}

// Preset date formats and number rules after the client's own, and the switches that default to on.
void apply_presets_and_defaults(FullJobConfig& c, const std::string& presets_root) {
  // Presets after the client's own entries, rules filtered by the decimal separator.
  load_validator_presets(presets_root);
  // Presets are appended, so the client's formats keep their place at the front of the list.
  for (const auto& f : preset_date_formats()) c.transform.date_formats.push_back(f);
  for (const auto& r : preset_float_rules()) c.transform.float_rules.push_back(r);
  // The filter runs on the merged list, so client rules can be dropped as well as presets. The
  // separator has not been checked yet; an unknown one leaves the rules alone here and is refused
  // later in check_values.
  c.transform.float_rules = apply_decimal_separator(c.transform.float_rules, c.transform.float_decimal_separator);
  // Switches that default to on.
  if (!c.read.skip_empty_rows) c.read.skip_empty_rows = true;
  // Only an unset switch is filled in, so an explicit false from the client stays. Afterwards all
  // three hold a value, and the serialiser writes them.
  if (!c.transform.sanitize_column_names) c.transform.sanitize_column_names = true;
  if (!c.transform.auto_detect) c.transform.auto_detect = true;
}

// The input format (from the file name when not given) and the output format.
Refusal resolve_formats(FullJobConfig& c) {
  // The input format, from the file name when not given.
  std::string name = str::trimmed(c.input.file_name);
  // A format given by the client wins, and the file name is then not consulted at all.
  if (c.read.format.empty()) {
    c.read.format = format_from_file_name(name);
    if (c.read.format.empty() && !name.empty()) {
      // An unknown extension is acceptable only for an archive. "report.pdf" is refused with "pdf"
      // as the detected type, while "data.csv.gz" goes on with an empty format.
      if (archive_compression_ext(c.input.compression).empty() && detect_input_compression(c.input.file_name).empty()) {
        size_t dot = name.rfind('.');
        // A name without a dot is reported with an empty detected type.
        std::string ext = dot == std::string::npos ? "" : str::lower(name.substr(dot + 1));
        return refuse(ConfigError::unsupported(ext, read_formats()));
      }
      // For "data.csv.gz" with no compression given, this sets "gzip". A value from the client is
      // not overridden.
      if (str::trimmed(c.input.compression).empty()) c.input.compression = detect_input_compression(c.input.file_name);
    }
  }
  // Past this point the input format may be empty only for an archive. "data.csv.gz" passes
  // because its compression is now "gzip", but with an explicit "none" it is refused here.
  if (c.read.format.empty() && archive_compression_ext(c.input.compression).empty()) {
    return refuse(ConfigError::plain(
        "read.format is required (xlsx, csv, ...) — например: {\"read\": {\"format\": \"csv\"}}; либо укажите "
        "input.file_name с расширением — формат выведется автоматически"));
  }
  // The output format.
  std::string wf = str::lower(str::trimmed(c.write.format));
  // An output format is optional, so an empty one passes without a check.
  if (!wf.empty()) {
    bool accepted = false;
    for (const auto& n : write_formats()) accepted = accepted || str::lower(n) == wf;
    // "demo" is not in write_formats(); it is accepted only when the job's mode is demo too.
    bool demo = wf == "demo" && str::lower(str::trimmed(c.job.mode)) == "demo";
    if (!accepted && !demo) return refuse(ConfigError::unsupported(c.write.format, sorted_write_names()));
  }
  // This must follow the check, because canonical_write_format passes unknown names through.
  // "1c_vt" is stored as "1c_VT".
  c.write.format = canonical_write_format(c.write.format);
  return std::nullopt;
}

// Mode, sheet list and header patterns.
Refusal check_mode_sheets_and_patterns(const FullJobConfig& c) {
  std::string mode = str::lower(str::trimmed(c.job.mode));
  // Case and outer blanks are ignored for the comparison only. The record is const here, so the
  // mode keeps the client's spelling.
  if (!mode.empty() && mode != "sync" && mode != "async" && mode != "demo") {
    return refuse(ConfigError::validation("job.mode must be one of sync|async|demo, got " + str::quoted(c.job.mode)));
  }
  // An unset list is fine and is written as null; only a list that is present but empty is
  // refused.
  if (c.read.sheet_ids && c.read.sheet_ids->empty()) {
    return refuse(ConfigError::validation(
        "read.sheet_ids: пустой массив — укажите хотя бы один номер листа, например [0]"));
  }
  // The patterns are compiled just to test them, and the configuration keeps the client's text.
  // The index in the message counts from 0.
  for (size_t i = 0; i < c.read.header_patterns.size(); ++i) {
    if (Status st = compile_header_pattern(c.read.header_patterns[i]); !st.ok()) {
      return refuse(ConfigError::validation("read.header_patterns[" + std::to_string(i) + "]: невалидная регулярка (" +
                                          st.error().message() + ")"));
    }
  }
  return std::nullopt;
}

// The input format's canonical name, the engine and the compression.
Refusal normalise_read_settings(FullJobConfig& c) {
  // The input format's canonical name.
  std::string rf = str::lower(str::trimmed(c.read.format));
  // The format can still be empty here, for an archive whose name did not give one, and it then
  // stays empty.
  if (!rf.empty()) {
    // These three spellings repeat is_read_alias, which is local to job_formats.cpp. A new alias
    // has to be added in both places, or it is refused here before it can be made canonical.
    bool known = std::find(read_formats().begin(), read_formats().end(), rf) != read_formats().end() || rf == "vt" ||
                 rf == "1cvt" || rf == "1c_value_table";
    if (!known) return refuse(ConfigError::unsupported(c.read.format, read_formats()));
  }
  // Membership is settled above, so the result is either empty or an entry of read_formats(): "VT"
  // is stored as "1c_vt".
  c.read.format = canonical_read_format(c.read.format);
  // Engine.
  std::string engine = str::lower(str::trimmed(c.read.engine));
  // "auto" is the same as giving no engine, and the serialiser leaves an empty engine out.
  if (engine == "auto") engine.clear();
  // This test comes before the general one so that the client gets advice on what to use in its
  // place, not just "unknown engine".
  if (engine == "excelstream") {
    return refuse(ConfigError::validation(
        "read.engine=excelstream не поддерживается: потоковое чтение в ядре не реализовано. Для Excel-файлов "
        "используйте read.engine=calamine (xls/xlsx/xlsm/xlsb/ods); для csv — csv или polars; для "
        "json/jsonl/parquet — polars"));
  }
  if (!engine.empty() && engine != "calamine" && engine != "polars" && engine != "csv") {
    return refuse(ConfigError::validation("read.engine=" + str::quoted(c.read.engine) +
                                          " неизвестен: допустимы calamine (Excel), polars (csv/json/jsonl/parquet), "
                                          "csv, auto"));
  }
  // The lowered and trimmed form is stored, so " Polars " goes on as "polars".
  c.read.engine = engine;
  // Compression.
  std::string comp = str::lower(str::trimmed(c.input.compression));
  if (!comp.empty() && comp != "zip" && comp != "gzip" && comp != "none") {
    return refuse(ConfigError::validation("input.compression must be one of none|zip|gzip, got " +
                                          str::quoted(c.input.compression)));
  }
  // Stored lowered and trimmed. "none" is kept as a word and not turned into an empty value.
  c.input.compression = comp;
  return std::nullopt;
}

// Numbers that must not be negative, the decimal separator, the Parquet codec and column types.
Refusal check_values(const FullJobConfig& c) {
  // Negative numbers.
  if (c.read.max_read_rows < 0) {
    return refuse(ConfigError::validation("read.max_read_rows must be >= 0 (0 = все строки), got " +
                                        std::to_string(c.read.max_read_rows)));
  }
  // Zero is valid and means that the start row is detected; row numbers themselves begin at 1.
  if (c.read.data_start_row < 0) {
    return refuse(ConfigError::validation(
        "read.data_start_row must be >= 0 (1-based; 0 или не задано = автоопределение), got " +
        std::to_string(c.read.data_start_row)));
  }
  if (c.transform.max_string_length < 0) {
    return refuse(ConfigError::validation("transform.max_string_length must be >= 0, got " +
                                        std::to_string(c.transform.max_string_length)));
  }
  // Separator and Parquet codec.
  std::string sep = str::trimmed(c.transform.float_decimal_separator);
  // An empty separator passes, as do "." and "," with blanks around them.
  if (!sep.empty() && sep != "." && sep != ",") {
    return refuse(ConfigError::validation("transform.float_decimal_separator must be \".\" or \",\", got " +
                                          str::quoted(c.transform.float_decimal_separator)));
  }
  if (c.write.options) {
    std::string pc = str::lower(str::trimmed(c.write.options->parquet_compression));
    // The empty first entry lets an options record without a codec pass.
    static const char* kCodecs[] = {"", "snappy", "gzip", "lzo", "brotli", "zstd", "lz4"};
    if (std::none_of(std::begin(kCodecs), std::end(kCodecs), [&](const char* k) { return pc == k; })) {
      return refuse(ConfigError::validation(
          "write.options.parquet_compression must be one of snappy|gzip|lzo|brotli|zstd|lz4, got " +
          str::quoted(c.write.options->parquet_compression)));
    }
  }
  // Column types.
  for (const auto& [k, v] : c.transform.map_column_types_by_name) {
    // Only the values are checked; the key just tells the client which column is meant. More
    // spellings pass than the message lists, "int64" and "f64" among them.
    if (!column_type_allowed(v)) {
      return refuse(ConfigError::validation("transform.map_column_types_by_name[" + str::quoted(k) +
                                            "]: unknown data type " + str::quoted(v) +
                                            " (allowed: str, int, float, date, bool)"));
    }
  }
  for (const auto& [k, v] : c.transform.map_column_types_by_id) {
    // The same check for columns addressed by id. It runs second, so with a bad type in both maps
    // the one by name is reported.
    if (!column_type_allowed(v)) {
      return refuse(ConfigError::validation("transform.map_column_types_by_id[" + str::quoted(k) +
                                            "]: unknown data type " + str::quoted(v) +
                                            " (allowed: str, int, float, date, bool)"));
    }
  }
  return std::nullopt;
}

// The plugin list's shape.
Refusal check_plugin_list(const FullJobConfig& c) {
  // An unset or empty list is skipped, by the same test the serialiser uses before adding the
  // section.
  if (c.plugins && !c.plugins->empty()) {
    if (auto e = check_plugins(*c.plugins)) return refuse(std::move(*e));
  }
  return std::nullopt;
}

}  // namespace

// The phases share one record, and later ones rely on earlier ones. A failure at any phase
// discards the record, and only its error is returned.
ConfigOutcome parse_and_validate_config(std::string_view text, const ValidationSettings& settings) {
  FullJobConfig c;
  std::string doc;
  if (auto e = decode_options(text, &c, &doc)) return fail(std::move(*e));
  // Runs while doc is at hand: it is the one phase that needs the decoded text as well as the
  // record.
  if (auto e = check_placement_and_addresses(doc, c, settings.webhook_allow_local)) return fail(std::move(*e));
  apply_presets_and_defaults(c, settings.default_config_path);
  // Must come before normalise_read_settings, which then cleans up the format and compression
  // taken from the file name here.
  if (auto e = resolve_formats(c)) return fail(std::move(*e));
  if (auto e = check_mode_sheets_and_patterns(c)) return fail(std::move(*e));
  if (auto e = normalise_read_settings(c)) return fail(std::move(*e));
  if (auto e = check_values(c)) return fail(std::move(*e));
  if (auto e = check_plugin_list(c)) return fail(std::move(*e));
  ConfigOutcome ok;
  // The record is moved out only after every phase has passed, so a returned configuration has its
  // presets, defaults and canonical names in place.
  ok.config = std::move(c);
  return ok;
}

}  // namespace gw::jobopts
