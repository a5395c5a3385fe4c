// Decoding JSON text into FullJobConfig. Objects decode into the record in place, so a section
// given twice under names that differ only in case is merged, the later member winning.
#include <cctype>

#include "base/text/json_text.h"
#include "base/text/utf8.h"
#include "jobopts/client_json.h"
#include "jobopts/job_config.h"

namespace gw::jobopts {

namespace {

// Parsed in document order, so that later members win over earlier ones.
using J = nlohmann::ordered_json;
using PlainJ = nlohmann::json;

// Fills a configuration record from JSON text, section by section, stopping at the first error.
// parse_document repairs the encoding and parses; decode_job_config then hands each top-level
// member to its section decoder, which picks members by name and passes them to the typed getters
// with a path for error messages. The getters define what null means for their type. `plugins` is
// instead cut out of the text itself by a small scanner that relies on the parse having succeeded.
// Name matching lowers only the key, so the field names passed in must be lower case.
bool name_is(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != field[i]) return false;
  }
  return true;
}

// Names the JSON type for error messages; signed, unsigned and floating numbers share the default
// case.
const char* kind_of(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::string:
      return "string";
    case J::value_t::array:
      return "array";
    case J::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error type_error(const J& v, const std::string& path, const char* want) {
  std::string what = kind_of(v);
  if (v.is_number()) what = "number " + v.dump();
  return make_error("json: cannot unmarshal " + what + " into field " + path + " of type " + want);
}

// Null leaves `out` as it was, so {"mode":"sync","Mode":null} keeps "sync". The integer, bool and
// float getters treat null the same way.
Status get_text(const J& v, const std::string& path, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return type_error(v, path, "string");
  out = v.get<std::string>();
  return {};
}

// The parser stores integers above INT64_MAX as unsigned (is_number_integer holds for them too)
// and larger or fractional ones as floats: all of those are refused, none is wrapped or rounded.
Status get_int(const J& v, const std::string& path, int64_t& out) {
  if (v.is_null()) return {};
  // Must be tested before is_number_integer, which is true for unsigned values as well.
  // 9223372036854775807 is accepted and 9223372036854775808 refused.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return type_error(v, path, "int");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  // Floating values end here even when they are whole, so 1.0 is refused like 1.5.
  return type_error(v, path, "int");
}

Status get_bool(const J& v, const std::string& path, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return type_error(v, path, "bool");
  out = v.get<bool>();
  return {};
}

// Unlike get_bool, null has a meaning here: it puts the switch back to absent, undoing an earlier
// true or false.
Status get_switch(const J& v, const std::string& path, Switch& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return type_error(v, path, "*bool");
  out = v.get<bool>();
  return {};
}

// Integers are accepted too and converted to double.
Status get_float(const J& v, const std::string& path, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return type_error(v, path, "float64");
  out = v.get<double>();
  return {};
}

// Null empties the list, and a later list replaces an earlier one instead of adding to it.
Status get_text_list(const J& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return type_error(v, path, "[]string");
  // Filled aside and moved in at the end, so a bad element leaves `out` untouched.
  std::vector<std::string> list;
  for (const auto& e : v) {
    // Starts empty for each element, so a null inside the list becomes "": ["a", null] gives "a"
    // and "".
    std::string s;
    GW_RETURN_IF_ERROR(get_text(e, path, s));
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// Maps merge, unlike lists: a second object adds its keys and overwrites equal ones, while null
// clears everything gathered so far. A null value is stored as "".
Status get_text_map(const J& v, const std::string& path, TextMap& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return type_error(v, path, "map[string]string");
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    GW_RETURN_IF_ERROR(get_text(it.value(), path, s));
    // Map keys are data and keep their case; only the record's own member names are matched
    // without it.
    out[it.key()] = std::move(s);
  }
  return {};
}

// An object of free objects, keyed by sheet index text.
Status get_sheets_options(const J& v, const std::string& path, PlainJ& out) {
  if (v.is_null()) {
    out = nullptr;
    return {};
  }
  if (!v.is_object()) return type_error(v, path, "map[string]map[string]interface {}");
  // The field starts as null and becomes an object on first use; an existing object is kept so
  // that its other sheets survive.
  if (!out.is_object()) out = PlainJ::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Null is allowed for a sheet and stored as null.
    if (!it.value().is_null() && !it.value().is_object()) {
      return type_error(it.value(), path, "map[string]interface {}");
    }
    // One sheet's options are replaced as a whole, not merged. The conversion to the plain JSON
    // type also sorts the object's members by name.
    out[it.key()] = PlainJ(it.value());
  }
  return {};
}

// Null is not accepted here, so the caller has to deal with it first, as decode_job does.
Status decode_webhook(const J& v, JobWebhook& w) {
  if (!v.is_object()) return type_error(v, "job.webhook", "JobWebhook");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (name_is(k, "url"))
      GW_RETURN_IF_ERROR(get_text(x, "job.webhook.url", w.url));
    else if (name_is(k, "headers"))
      GW_RETURN_IF_ERROR(get_text_map(x, "job.webhook.headers", w.headers));
    else if (name_is(k, "retries"))
      GW_RETURN_IF_ERROR(get_int(x, "job.webhook.retries", w.retries));
    else if (name_is(k, "timeout"))
      GW_RETURN_IF_ERROR(get_int(x, "job.webhook.timeout", w.timeout));
    else if (name_is(k, "user_name"))
      GW_RETURN_IF_ERROR(get_text(x, "job.webhook.user_name", w.user_name));
    else if (name_is(k, "user_pass"))
      GW_RETURN_IF_ERROR(get_text(x, "job.webhook.user_pass", w.user_pass));
  }
  return {};
}

Status decode_job(const J& v, JobConfig& c) {
  // A null section changes nothing, in contrast to a null `webhook` below, which removes the one
  // read so far. The other sections follow the same rule.
  if (v.is_null()) return {};
  if (!v.is_object()) return type_error(v, "job", "JobConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (name_is(k, "mode"))
      GW_RETURN_IF_ERROR(get_text(x, "job.mode", c.mode));
    else if (name_is(k, "debug"))
      GW_RETURN_IF_ERROR(get_bool(x, "job.debug", c.debug));
    else if (name_is(k, "request_id"))
      GW_RETURN_IF_ERROR(get_text(x, "job.request_id", c.request_id));
    else if (name_is(k, "webhook")) {
      if (x.is_null()) {
        c.webhook.reset();
        continue;
      }
      // Created only when absent; a fresh record each time would lose the members of an earlier
      // webhook object.
      if (!c.webhook) c.webhook.emplace();
      GW_RETURN_IF_ERROR(decode_webhook(x, *c.webhook));
    }
  }
  return {};
}

Status decode_input(const J& v, InputConfig& c) {
  if (v.is_null()) return {};
  if (!v.is_object()) return type_error(v, "input", "InputConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (name_is(k, "compression"))
      GW_RETURN_IF_ERROR(get_text(x, "input.compression", c.compression));
    else if (name_is(k, "file_name"))
      GW_RETURN_IF_ERROR(get_text(x, "input.file_name", c.file_name));
    else if (name_is(k, "options")) {
      // Null discards options already read and leaves the field absent, which is different from an
      // empty object: {} creates a record with default members.
      if (x.is_null()) {
        c.options.reset();
        continue;
      }
      if (!x.is_object()) return type_error(x, "input.options", "InputOptions");
      if (!c.options) c.options.emplace();
      for (auto o = x.begin(); o != x.end(); ++o) {
        if (name_is(o.key(), "csv_delimiter")) {
          GW_RETURN_IF_ERROR(get_text(o.value(), "input.options.csv_delimiter", c.options->csv_delimiter));
        } else if (name_is(o.key(), "csv_encoding")) {
          GW_RETURN_IF_ERROR(get_text(o.value(), "input.options.csv_encoding", c.options->csv_encoding));
        } else if (name_is(o.key(), "csv_has_header")) {
          GW_RETURN_IF_ERROR(get_switch(o.value(), "input.options.csv_has_header", c.options->csv_has_header));
        }
      }
    }
  }
  return {};
}

Status decode_read(const J& v, ReadConfig& c) {
  if (v.is_null()) return {};
  if (!v.is_object()) return type_error(v, "read", "ReadConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (name_is(k, "sheet_ids")) {
      // Null means all sheets and is kept apart from [], which is stored as a present but empty
      // list.
      if (x.is_null()) {
        c.sheet_ids.reset();
        continue;
      }
      if (!x.is_array()) return type_error(x, "read.sheet_ids", "[]int");
      std::vector<int64_t> ids;
      for (const auto& e : x) {
        // get_int leaves this at 0 for a null element, so [1, null, 3] becomes 1, 0, 3.
        int64_t n = 0;
        GW_RETURN_IF_ERROR(get_int(e, "read.sheet_ids", n));
        ids.push_back(n);
      }
      // Assigned only after each id was read; a second list replaces the first.
      c.sheet_ids = std::move(ids);
    } else if (name_is(k, "format"))
      GW_RETURN_IF_ERROR(get_text(x, "read.format", c.format));
    else if (name_is(k, "max_read_rows"))
      GW_RETURN_IF_ERROR(get_int(x, "read.max_read_rows", c.max_read_rows));
    else if (name_is(k, "skip_empty_rows"))
      GW_RETURN_IF_ERROR(get_switch(x, "read.skip_empty_rows", c.skip_empty_rows));
    else if (name_is(k, "data_start_row"))
      GW_RETURN_IF_ERROR(get_int(x, "read.data_start_row", c.data_start_row));
    else if (name_is(k, "header_patterns"))
      GW_RETURN_IF_ERROR(get_text_list(x, "read.header_patterns", c.header_patterns));
    else if (name_is(k, "is_demo"))
      GW_RETURN_IF_ERROR(get_bool(x, "read.is_demo", c.is_demo));
    else if (name_is(k, "sheets_options"))
      GW_RETURN_IF_ERROR(get_sheets_options(x, "read.sheets_options", c.sheets_options));
    else if (name_is(k, "engine"))
      GW_RETURN_IF_ERROR(get_text(x, "read.engine", c.engine));
  }
  return {};
}

// A single format text, or a list of texts and {"f": format, "e": example} objects.
Status decode_date_formats(const J& v, std::vector<std::string>& out) {
  static const char* kShape = "{\"f\": \"<формат>\", \"e\": \"<пример>\"}";
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.is_string()) {
    // A single text is shorthand for a list of one, so the rest of the program sees one shape.
    out = {v.get<std::string>()};
    return {};
  }
  if (!v.is_array()) {
    return make_error(std::string("date_formats: ожидается строка или массив строк/объектов ") + kShape + ": " +
                      compact_json(v, service_json_style()));
  }
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (e.is_string()) {
      list.push_back(e.get<std::string>());
      continue;
    }
    if (e.is_object()) {
      std::string f;
      // Stays true when `f` is missing, empty, only white space or not a string; these cases share
      // the error below.
      bool blank = true;
      for (auto m = e.begin(); m != e.end(); ++m) {
        // The example `e` and unknown members are passed over. If `f` appears as both "f" and "F",
        // the later text wins.
        if (name_is(m.key(), "f") && m.value().is_string()) f = m.value().get<std::string>();
      }
      for (char ch : f) {
        if (!std::isspace(static_cast<unsigned char>(ch))) blank = false;
      }
      if (blank) return make_error("date_formats: в объекте " + compact_json(e, service_json_style()) + " нет поля \"f\" с форматом даты");
      // The text goes in as given, with surrounding spaces kept; the blank test only decides
      // whether it is accepted.
      list.push_back(f);
      continue;
    }
    // Numbers, booleans, nested arrays and null all end here, so null is no empty entry in this
    // list.
    return make_error("date_formats: элемент " + compact_json(e, service_json_style()) + " — ожидается строка или объект " + kShape);
  }
  out = std::move(list);
  return {};
}

Status decode_anchor_column(const J& v, AnchorColumn& a) {
  static const char* kText = "anchor_columns.names: ожидается строка или объект {\"name\", \"synonyms\"}: ";
  // A plain text is a column name without synonyms: "Total" equals {"name": "Total"}.
  if (v.is_string()) {
    a.name = v.get<std::string>();
    return {};
  }
  // This includes null, so a null element in `names` is an error although null is harmless for
  // most fields.
  if (!v.is_object()) {
    return make_error(kText + type_error(v, "anchor_columns.names", "AnchorColumn").message());
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Starts out as success, so an unknown member passes the check below.
    Status st;
    if (name_is(it.key(), "name"))
      st = get_text(it.value(), "anchor_columns.names.name", a.name);
    else if (name_is(it.key(), "synonyms"))
      st = get_text_list(it.value(), "anchor_columns.names.synonyms", a.synonyms);
    // Errors are wrapped, not passed on as they are, so the client sees the accepted shapes
    // together with the failing member.
    if (!st.ok()) return make_error(kText + st.error().message());
  }
  return {};
}

// Expects an object; decode_transform handles null before calling.
Status decode_anchors(const J& v, AnchorColumns& a) {
  if (!v.is_object()) return type_error(v, "transform.anchor_columns", "AnchorColumns");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const J& x = it.value();
    if (name_is(it.key(), "names")) {
      // A null `names` goes back to absent, while [] becomes a present, empty list.
      if (x.is_null()) {
        a.names.reset();
        continue;
      }
      if (!x.is_array()) return type_error(x, "transform.anchor_columns.names", "[]AnchorColumn");
      std::vector<AnchorColumn> names;
      for (const auto& e : x) {
        // A new column for each element, so synonyms cannot leak from one into the next.
        AnchorColumn col;
        GW_RETURN_IF_ERROR(decode_anchor_column(e, col));
        names.push_back(std::move(col));
      }
      // The list is replaced as a whole, but `threshold` from an earlier anchor_columns object
      // stays unless it is given again.
      a.names = std::move(names);
    } else if (name_is(it.key(), "threshold")) {
      GW_RETURN_IF_ERROR(get_float(x, "transform.anchor_columns.threshold", a.threshold));
    }
  }
  return {};
}

// Members not named here are skipped without an error, `plugins` among them; has_transform_plugins
// is the way to notice that one.
Status decode_transform(const J& v, TransformConfig& c) {
  if (v.is_null()) return {};
  if (!v.is_object()) return type_error(v, "transform", "TransformConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (name_is(k, "column_prefix"))
      GW_RETURN_IF_ERROR(get_text(x, "transform.column_prefix", c.column_prefix));
    else if (name_is(k, "sanitize_column_names")) {
      GW_RETURN_IF_ERROR(get_switch(x, "transform.sanitize_column_names", c.sanitize_column_names));
    } else if (name_is(k, "filter"))
      GW_RETURN_IF_ERROR(get_text(x, "transform.filter", c.filter));
    else if (name_is(k, "float_decimal_separator")) {
      GW_RETURN_IF_ERROR(get_text(x, "transform.float_decimal_separator", c.float_decimal_separator));
    } else if (name_is(k, "date_formats"))
      GW_RETURN_IF_ERROR(decode_date_formats(x, c.date_formats));
    else if (name_is(k, "float_rules")) {
      if (x.is_null()) {
        c.float_rules.clear();
        continue;
      }
      if (!x.is_array()) return type_error(x, "transform.float_rules", "[]interface {}");
      // Cleared first, so a repeated member replaces the rules instead of appending to them.
      c.float_rules.clear();
      // Elements of any JSON type are taken without a check; the conversion sorts the members of
      // objects by name.
      for (const auto& e : x) c.float_rules.push_back(PlainJ(e));
    } else if (name_is(k, "auto_detect"))
      GW_RETURN_IF_ERROR(get_switch(x, "transform.auto_detect", c.auto_detect));
    else if (name_is(k, "sheets_options")) {
      GW_RETURN_IF_ERROR(get_sheets_options(x, "transform.sheets_options", c.sheets_options));
    } else if (name_is(k, "anchor_columns")) {
      if (x.is_null()) {
        c.anchor_columns.reset();
        continue;
      }
      // Kept when already present, so `names` and `threshold` may arrive in two objects whose
      // names differ in case.
      if (!c.anchor_columns) c.anchor_columns.emplace();
      GW_RETURN_IF_ERROR(decode_anchors(x, *c.anchor_columns));
    } else if (name_is(k, "map_column_name_by_id")) {
      GW_RETURN_IF_ERROR(get_text_map(x, "transform.map_column_name_by_id", c.map_column_name_by_id));
    } else if (name_is(k, "map_column_name_by_name")) {
      GW_RETURN_IF_ERROR(get_text_map(x, "transform.map_column_name_by_name", c.map_column_name_by_name));
    } else if (name_is(k, "map_column_types_by_name")) {
      GW_RETURN_IF_ERROR(get_text_map(x, "transform.map_column_types_by_name", c.map_column_types_by_name));
    } else if (name_is(k, "map_column_types_by_id")) {
      GW_RETURN_IF_ERROR(get_text_map(x, "transform.map_column_types_by_id", c.map_column_types_by_id));
    } else if (name_is(k, "max_string_length")) {
      GW_RETURN_IF_ERROR(get_int(x, "transform.max_string_length", c.max_string_length));
    } else if (name_is(k, "strict_mode"))
      GW_RETURN_IF_ERROR(get_bool(x, "transform.strict_mode", c.strict_mode));
    else if (name_is(k, "fill_empty_values")) {
      GW_RETURN_IF_ERROR(get_switch(x, "transform.fill_empty_values", c.fill_empty_values));
    } else if (name_is(k, "auto_detect_column_type")) {
      GW_RETURN_IF_ERROR(get_switch(x, "transform.auto_detect_column_type", c.auto_detect_column_type));
    }
  }
  return {};
}

// Works like decode_input: `options` is merged into one record and null drops it, while format,
// numbers and flags ignore null.
Status decode_write(const J& v, WriteConfig& c) {
  if (v.is_null()) return {};
  if (!v.is_object()) return type_error(v, "write", "WriteConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (name_is(k, "format"))
      GW_RETURN_IF_ERROR(get_text(x, "write.format", c.format));
    else if (name_is(k, "use_optimized_1c"))
      GW_RETURN_IF_ERROR(get_bool(x, "write.use_optimized_1c", c.use_optimized_1c));
    else if (name_is(k, "chunk_size_mb"))
      GW_RETURN_IF_ERROR(get_int(x, "write.chunk_size_mb", c.chunk_size_mb));
    else if (name_is(k, "sheets_options"))
      GW_RETURN_IF_ERROR(get_sheets_options(x, "write.sheets_options", c.sheets_options));
    else if (name_is(k, "options")) {
      if (x.is_null()) {
        c.options.reset();
        continue;
      }
      if (!x.is_object()) return type_error(x, "write.options", "WriteOptions");
      if (!c.options) c.options.emplace();
      WriteOptions& o = *c.options;
      for (auto m = x.begin(); m != x.end(); ++m) {
        const std::string& n = m.key();
        const J& y = m.value();
        if (name_is(n, "csv_delimiter"))
          GW_RETURN_IF_ERROR(get_text(y, "write.options.csv_delimiter", o.csv_delimiter));
        else if (name_is(n, "csv_has_header"))
          GW_RETURN_IF_ERROR(get_switch(y, "write.options.csv_has_header", o.csv_has_header));
        else if (name_is(n, "json_pretty"))
          GW_RETURN_IF_ERROR(get_switch(y, "write.options.json_pretty", o.json_pretty));
        else if (name_is(n, "xml_root"))
          GW_RETURN_IF_ERROR(get_text(y, "write.options.xml_root", o.xml_root));
        else if (name_is(n, "xml_row"))
          GW_RETURN_IF_ERROR(get_text(y, "write.options.xml_row", o.xml_row));
        else if (name_is(n, "parquet_compression")) {
          GW_RETURN_IF_ERROR(get_text(y, "write.options.parquet_compression", o.parquet_compression));
        }
      }
    }
  }
  return {};
}

// Raw text spans of the members of the top-level object (the text is known to be valid JSON).
void skip_ws(std::string_view t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

size_t skip_string(std::string_view t, size_t i) {  // t[i] == '"'; returns the index after the closing quote
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Returns the index just after the value that starts at i. It checks no syntax and is meant only
// for text the parser has accepted.
size_t skip_value(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        // Strings are jumped over whole, so brackets inside them do not count: {"a":"}"} ends at
        // 9, after the last brace, not at the one in quotes.
        i = skip_string(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        --depth;
        // Braces and brackets share one counter, which is enough because valid JSON pairs them
        // correctly.
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number, true, false or null runs up to the next separator, closing bracket or white space.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r') {
    ++i;
  }
  return i;
}

// Finds the text of the top-level `plugins` member, so that it can be passed on without going
// through a JSON value, which could change how numbers are written. The view points into `t`,
// which has to outlive it. A null value is found as the text null, not reported as absent.
std::optional<std::string_view> raw_plugins(std::string_view t) {
  std::optional<std::string_view> found;
  size_t i = 0;
  skip_ws(t, i);
  if (i >= t.size() || t[i] != '{') return found;
  ++i;
  while (true) {
    skip_ws(t, i);
    // Also the way out for an empty object, where the closing brace stands in place of a key.
    if (i >= t.size() || t[i] != '"') return found;
    size_t kend = skip_string(t, i);
    std::string key;
    try {
      key = J::parse(t.substr(i, kend - i)).get<std::string>();
    } catch (...) {
      return found;
    }
    i = kend;
    skip_ws(t, i);
    if (i >= t.size() || t[i] != ':') return found;
    ++i;
    skip_ws(t, i);
    size_t vstart = i;
    i = skip_value(t, i);
    // The scan goes on after a match, so the last of several `plugins` members wins, as with the
    // other fields.
    if (name_is(key, "plugins")) found = t.substr(vstart, i - vstart);
    skip_ws(t, i);
    // Anything but a comma means the object has ended.
    if (i >= t.size() || t[i] != ',') return found;
    ++i;
  }
}

Result<J> parse_document(std::string_view text, std::string* valid) {
  *valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy_per_byte(text);
  // The repaired copy is what gets parsed, and the caller receives the same copy for cutting out
  // raw spans.
  return parse_client_ordered_json(*valid);
}

}  // namespace

// The record is local and returned only on success, so a failing section hands the caller an error
// and no half-filled configuration.
Result<FullJobConfig> decode_job_config(std::string_view text) {
  std::string valid;
  GW_ASSIGN_OR_RETURN(J doc, parse_document(text, &valid));
  FullJobConfig c;
  if (doc.is_null()) return c;
  // Arrays, texts, numbers and booleans at the top are refused; null has already returned the
  // defaults.
  if (!doc.is_object())
    return make_error(std::string("json: cannot unmarshal ") + kind_of(doc) + " into FullJobConfig");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (name_is(k, "job"))
      GW_RETURN_IF_ERROR(decode_job(x, c.job));
    else if (name_is(k, "input"))
      GW_RETURN_IF_ERROR(decode_input(x, c.input));
    else if (name_is(k, "read"))
      GW_RETURN_IF_ERROR(decode_read(x, c.read));
    else if (name_is(k, "transform"))
      GW_RETURN_IF_ERROR(decode_transform(x, c.transform));
    else if (name_is(k, "write"))
      GW_RETURN_IF_ERROR(decode_write(x, c.write));
  }
  // Scans `valid` and not `text`, because only the repaired copy is known to be valid JSON and
  // UTF-8. It runs last, when the whole document has been accepted.
  if (auto raw = raw_plugins(valid)) c.plugins = strip_json_space(*raw);
  return c;
}

// Text that does not parse gives false, the same as a missing member, so the answer says nothing
// about validity; decode_job_config reports such errors.
bool has_transform_plugins(std::string_view text) {
  std::string valid;
  auto doc = parse_document(text, &valid);
  if (!doc.ok() || !doc->is_object()) return false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // The search continues past a section without a match, since "transform" and "Transform" may
    // both be present and either may hold the member.
    if (!name_is(it.key(), "transform") || !it.value().is_object()) continue;
    for (auto m = it.value().begin(); m != it.value().end(); ++m) {
      if (name_is(m.key(), "plugins")) return true;
    }
  }
  return false;
}

}  // namespace gw::jobopts
