// ParseAndValidateConfig, step by step; the first failure ends the call.
#include "api/job_validate.h"

#include <algorithm>

#include "api/client_json.h"
#include "api/text_util.h"
#include "base/text/strings.h"

namespace gw::api {

// Turns the text of the x-job-options header into a normalised FullJobConfig, or into a
// ConfigError for the first problem met. ParseAndValidateConfig decodes the text, merges in the
// presets, fills in defaults and then checks the record field by field, leaving through fail at a
// bad value. Order matters: the input format and compression may be derived from the file name, so
// that happens before the steps that check and canonicalise them. The plugin list is still raw
// JSON text at the end, and checkPlugins parses it separately. Errors about file types also carry
// the detected type and the expected names as separate fields.
ConfigError ConfigError::unsupported(std::string detected, std::vector<std::string> expected) {
  ConfigError e;
  e.kind = Kind::kUnsupportedFileType;
  // The message has to be built before detected is moved from on the next line; swapping the two
  // could leave the type out of the text.
  e.msg = "неподдерживаемый тип файла: " + detected;
  e.detected = std::move(detected);
  e.expected = std::move(expected);
  return e;
}

namespace {

// Sets only the error, so the config member keeps whatever state a new ConfigOutcome gives it.
ConfigOutcome fail(ConfigError e) {
  ConfigOutcome o;
  o.error = std::move(e);
  return o;
}

// Returns nullopt when the list is acceptable. Structure is checked in a first pass and content in
// a second, so a non-object at index 3 is reported before a bad name at index 0.
std::optional<ConfigError> checkPlugins(const std::string& raw) {
  static const char* kShape =
      "plugins должен быть массивом объектов {\"name\": \"...\", \"steps\": [...]}, например: "
      "{\"plugins\":[{\"name\":\"first_100\",\"steps\":[{\"limit\":{\"n\":100}}]}]}";
  static const std::vector<std::string> kCategories = {"transform", "filter", "aggregate", "sort", "select", "limit"};
  auto parsed = parseClientOrderedJson(raw);
  if (!parsed.ok()) return ConfigError::plain(kShape);
  const nlohmann::ordered_json& list = *parsed;
  // A literal null counts as "no plugins". An empty array is accepted too, because neither loop
  // below has anything to visit.
  if (list.is_null()) return std::nullopt;
  if (!list.is_array()) return ConfigError::plain(kShape);
  // The second loop calls find on the entries, which relies on this pass having proved that they
  // are objects.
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
    if (name != "transform") {
      return ConfigError::plain("unknown plugin " + goQuote(name) + " (available: " + availablePluginModules() + ")");
    }
    std::string at = "plugins[" + std::to_string(j) + "] (" + name + ")";
    auto steps = entry.find("steps");
    // The order of the tests matters: the iterator is compared with end() before it is
    // dereferenced, and empty() is asked only of a real array.
    if (steps == entry.end() || !steps->is_array() || steps->empty()) {
      return ConfigError::plain(at +
                                ": требуется непустой массив \"steps\"; каждый шаг — объект с ровно одной категорией "
                                "(transform|filter|aggregate|sort|select|limit)");
    }
    for (size_t k = 0; k < steps->size(); ++k) {
      const auto& step = (*steps)[k];
      // Steps are numbered from 1 in messages while plugins keep their array index, so the first
      // step of the first plugin reads "plugins[0] (transform) шаг 1".
      std::string sat = at + " шаг " + std::to_string(k + 1);
      if (!step.is_object()) {
        return ConfigError::plain(sat + ": шаг должен быть объектом, например {\"transform\": {...}}");
      }
      // Exactly one key makes the category unambiguous, and it also guarantees that step.begin()
      // below has an element: {} stops here with a count of 0.
      if (step.size() != 1) {
        return ConfigError::plain(sat +
                                  ": объект шага должен содержать ровно одну категорию "
                                  "(transform|filter|aggregate|sort|select|limit), получено " +
                                  std::to_string(step.size()) + " ключей");
      }
      std::string cat = step.begin().key();
      // The match is case-sensitive, so "Limit" is refused. Only the key is checked; the
      // category's value is not looked at here.
      if (std::find(kCategories.begin(), kCategories.end(), cat) == kCategories.end()) {
        return ConfigError::plain(sat + ": неизвестная категория " + goQuote(cat) +
                                  " (allowed: transform, filter, aggregate, sort, select, limit)");
      }
    }
  }
  return std::nullopt;
}

// Names are lowered first and sorted before unique, which removes only adjacent duplicates. "CSV",
// "xlsx", "csv" becomes "csv", "xlsx".
std::vector<std::string> sortedWriteNames() {
  std::vector<std::string> v;
  for (const auto& n : writeFormats()) v.push_back(str::lower(n));
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

ConfigOutcome ParseAndValidateConfig(std::string_view text) {
  // 1–3: decode the options text into a record.
  if (text.empty()) return fail(ConfigError::plain("x-job-options header is missing"));
  auto decoded = decompressJobOptions(text);
  if (!decoded.ok()) return fail(ConfigError::plain("failed to decode x-job-options: " + decoded.error().message()));
  std::string doc = std::move(*decoded);
  // The text is tried as plain JSON first and percent-decoded only if that fails, so a literal
  // "%41" inside an options value that already parses is left alone.
  auto rec = decodeJobConfig(doc);
  if (!rec.ok()) {
    std::string why;
    auto unescaped = queryUnescape(doc, &why);
    if (!unescaped) return fail(ConfigError::plain("failed to decode url-encoded header: " + why));
    rec = decodeJobConfig(*unescaped);
    // When both attempts fail, the client sees the parse error of the unescaped text, not that of
    // the first try.
    if (!rec.ok()) return fail(ConfigError::plain("invalid JSON in header: " + rec.error().message()));
    // doc must hold the text that actually parsed, because hasTransformPlugins below searches doc
    // rather than the decoded record.
    doc = std::move(*unescaped);
  }
  FullJobConfig c = std::move(*rec);

  // 4: a plugin section inside transform would be silently lost.
  if (hasTransformPlugins(doc)) {
    return fail(ConfigError::plain(
        "\"plugins\" внутри \"transform\" игнорируется: перенесите секцию на верхний уровень — "
        "{\"plugins\":[{\"name\":\"...\",\"steps\":[{\"limit\":{\"n\":100}}]}]}"));
  }
  // 5–6: client file name and webhook address.
  if (Status st = validateInputFileName(c.input.file_name); !st.ok()) return fail(ConfigError::plain(st.error().message()));
  // A webhook section with an empty url is treated as if no webhook were given.
  if (c.job.webhook && !c.job.webhook->url.empty()) {
    if (Status st = validateWebhookURL(c.job.webhook->url); !st.ok()) {
      return fail(ConfigError::plain(st.error().message()));
    }
  }
  // 7: presets after the client's own entries, rules filtered by the decimal separator.
  loadValidatorPresets();
  for (const auto& f : presetDateFormats()) c.transform.date_formats.push_back(f);
  for (const auto& r : presetFloatRules()) c.transform.float_rules.push_back(r);
  // The filter runs on the merged list, so the client's own rules pass through it as well as the
  // presets. Moving it above the loops would let preset rules in unfiltered.
  c.transform.float_rules = applyDecimalSeparator(c.transform.float_rules, c.transform.float_decimal_separator);
  // 8: switches that default to on.
  if (!c.read.skip_empty_rows) c.read.skip_empty_rows = true;
  if (!c.transform.sanitize_column_names) c.transform.sanitize_column_names = true;
  if (!c.transform.auto_detect) c.transform.auto_detect = true;
  // 9–10: the input format, from the file name when not given.
  std::string name = str::trimmed(c.input.file_name);
  if (c.read.format.empty()) {
    c.read.format = formatFromFileName(name);
    // An empty name skips this block and ends at the "read.format is required" check, unless the
    // compression setting names an archive.
    if (c.read.format.empty() && !name.empty()) {
      // An unknown extension is an error only when neither the compression setting nor the file
      // name points to an archive.
      if (archiveCompressionExt(c.input.compression).empty() && detectInputCompression(c.input.file_name).empty()) {
        size_t dot = name.rfind('.');
        // The reported type is the lowered text after the last dot: "Report.v2.DOCX" gives "docx",
        // and a name without a dot gives an empty string.
        std::string ext = dot == std::string::npos ? "" : str::lower(name.substr(dot + 1));
        return fail(ConfigError::unsupported(ext, readFormats()));
      }
      // The name fills in the compression only when the client left it blank; an explicit value is
      // kept and checked in step 17.
      if (str::trimmed(c.input.compression).empty()) c.input.compression = detectInputCompression(c.input.file_name);
    }
  }
  // An archive may continue without a format. The known-format test in step 15 skips an empty
  // value for this reason.
  if (c.read.format.empty() && archiveCompressionExt(c.input.compression).empty()) {
    return fail(ConfigError::plain(
        "read.format is required (xlsx, csv, ...) — например: {\"read\": {\"format\": \"csv\"}}; либо укажите "
        "input.file_name с расширением — формат выведется автоматически"));
  }
  // 11: the output format.
  std::string wf = str::lower(str::trimmed(c.write.format));
  if (!wf.empty()) {
    bool accepted = false;
    // Both sides are lowered, so the spelling used in writeFormats() does not matter.
    for (const auto& n : writeFormats()) accepted = accepted || str::lower(n) == wf;
    // Unless writeFormats() lists it, "demo" is accepted as a format only together with job.mode
    // "demo"; with mode "sync" it is reported as unsupported.
    bool demo = wf == "demo" && str::lower(str::trimmed(c.job.mode)) == "demo";
    if (!accepted && !demo) return fail(ConfigError::unsupported(c.write.format, sortedWriteNames()));
  }
  c.write.format = canonicalWriteFormat(c.write.format);
  // 12–14: mode, sheet list, header patterns.
  std::string mode = str::lower(str::trimmed(c.job.mode));
  // The check uses a trimmed, lowered copy and c.job.mode keeps the client's spelling: " Sync "
  // passes and stays " Sync ". Engine and compression, by contrast, are overwritten with their
  // normalised form.
  if (!mode.empty() && mode != "sync" && mode != "async" && mode != "demo") {
    return fail(ConfigError::validation("job.mode must be one of sync|async|demo, got " + goQuote(c.job.mode)));
  }
  // Leaving sheet_ids out is fine; only a list that is present and empty is refused.
  if (c.read.sheet_ids && c.read.sheet_ids->empty()) {
    return fail(ConfigError::validation(
        "read.sheet_ids: пустой массив — укажите хотя бы один номер листа, например [0]"));
  }
  for (size_t i = 0; i < c.read.header_patterns.size(); ++i) {
    // Compiled here just for the status, so that a bad pattern is reported with its zero-based
    // index.
    if (Status st = compileHeaderPattern(c.read.header_patterns[i]); !st.ok()) {
      return fail(ConfigError::validation("read.header_patterns[" + std::to_string(i) + "]: невалидная регулярка (" +
                                          st.error().message() + ")"));
    }
  }
  // 15: the input format's canonical name.
  std::string rf = str::lower(str::trimmed(c.read.format));
  if (!rf.empty()) {
    // begin() and end() come from separate calls, so readFormats() has to return a reference to
    // one container, not a fresh copy. The three literal names are accepted in addition to that
    // list.
    bool known = std::find(readFormats().begin(), readFormats().end(), rf) != readFormats().end() || rf == "vt" ||
                 rf == "1cvt" || rf == "1c_value_table";
    if (!known) return fail(ConfigError::unsupported(c.read.format, readFormats()));
  }
  c.read.format = canonicalReadFormat(c.read.format);
  // 16: engine.
  std::string engine = str::lower(str::trimmed(c.read.engine));
  // "auto" and an unset engine become the same empty value, so later code has one case to handle.
  if (engine == "auto") engine.clear();
  // Tested ahead of the general check so that the client gets advice on which engine to use
  // instead of a plain "unknown" message.
  if (engine == "excelstream") {
    return fail(ConfigError::validation(
        "read.engine=excelstream не поддерживается: потоковое чтение в ядре не реализовано. Для Excel-файлов "
        "используйте read.engine=calamine (xls/xlsx/xlsm/xlsb/ods); для csv — csv или polars; для "
        "json/jsonl/parquet — polars"));
  }
  if (!engine.empty() && engine != "calamine" && engine != "polars" && engine != "csv") {
    return fail(ConfigError::validation("read.engine=" + goQuote(c.read.engine) +
                                        " неизвестен: допустимы calamine (Excel), polars (csv/json/jsonl/parquet), "
                                        "csv, auto"));
  }
  c.read.engine = engine;
  // 17: compression.
  std::string comp = str::lower(str::trimmed(c.input.compression));
  if (!comp.empty() && comp != "zip" && comp != "gzip" && comp != "none") {
    return fail(ConfigError::validation("input.compression must be one of none|zip|gzip, got " +
                                        goQuote(c.input.compression)));
  }
  // "none" is stored as it is and not folded into the empty value, so an explicit "none" can still
  // be told from an unset field.
  c.input.compression = comp;
  // 18: negative numbers.
  if (c.read.max_read_rows < 0) {
    return fail(ConfigError::validation("read.max_read_rows must be >= 0 (0 = все строки), got " +
                                        std::to_string(c.read.max_read_rows)));
  }
  if (c.read.data_start_row < 0) {
    return fail(ConfigError::validation(
        "read.data_start_row must be >= 0 (1-based; 0 или не задано = автоопределение), got " +
        std::to_string(c.read.data_start_row)));
  }
  if (c.transform.max_string_length < 0) {
    return fail(ConfigError::validation("transform.max_string_length must be >= 0, got " +
                                        std::to_string(c.transform.max_string_length)));
  }
  // 19–20: separator and Parquet codec.
  std::string sep = str::trimmed(c.transform.float_decimal_separator);
  if (!sep.empty() && sep != "." && sep != ",") {
    return fail(ConfigError::validation("transform.float_decimal_separator must be \".\" or \",\", got " +
                                        goQuote(c.transform.float_decimal_separator)));
  }
  if (c.write.options) {
    std::string pc = str::lower(str::trimmed(c.write.options->parquet_compression));
    // The empty string in the table lets an options section without a codec pass.
    static const char* kCodecs[] = {"", "snappy", "gzip", "lzo", "brotli", "zstd", "lz4"};
    if (std::none_of(std::begin(kCodecs), std::end(kCodecs), [&](const char* k) { return pc == k; })) {
      return fail(ConfigError::validation(
          "write.options.parquet_compression must be one of snappy|gzip|lzo|brotli|zstd|lz4, got " +
          goQuote(c.write.options->parquet_compression)));
    }
  }
  // 21: column types.
  for (const auto& [k, v] : c.transform.map_column_types_by_name) {
    // Both maps follow the same rule; the message names the map and quotes the key, so the client
    // can find the entry.
    if (!columnTypeAllowed(v)) {
      return fail(ConfigError::validation("transform.map_column_types_by_name[" + goQuote(k) + "]: unknown data type " +
                                          goQuote(v) + " (allowed: str, int, float, date, bool)"));
    }
  }
  for (const auto& [k, v] : c.transform.map_column_types_by_id) {
    if (!columnTypeAllowed(v)) {
      return fail(ConfigError::validation("transform.map_column_types_by_id[" + goQuote(k) + "]: unknown data type " +
                                          goQuote(v) + " (allowed: str, int, float, date, bool)"));
    }
  }
  // 22: plugin list shape.
  if (c.plugins && !c.plugins->empty()) {
    if (auto e = checkPlugins(*c.plugins)) return fail(std::move(*e));
  }
  ConfigOutcome ok;
  // The config is handed over only after the last check, so a failed call does not expose a
  // half-normalised record.
  ok.config = std::move(c);
  return ok;
}

}  // namespace gw::api
