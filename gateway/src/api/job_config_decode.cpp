// Decoding JSON text into FullJobConfig. Objects decode into the record in place, so a section
// given twice under names that differ only in case is merged, the later member winning.
#include <cctype>

#include "api/client_json.h"
#include "api/job_config.h"
#include "base/text/json_text.h"
#include "base/text/utf8.h"

namespace gw::api {

namespace {

// Parsed in document order, so that later members win over earlier ones.
using J = nlohmann::ordered_json;
using PlainJ = nlohmann::json;

// Decodes a job configuration in two passes over one UTF-8 text. decodeJobConfig parses it and
// hands each known section to its own decoder, which picks members with nameIs and stores them
// through typed getters; rawPlugins then cuts the plugins value out of the text instead of
// decoding it. Unknown members are skipped, and the first mismatch ends decoding with an error, so
// a half-filled record never leaves. nameIs lowers only the key, so field names passed to it must
// be lower case.
bool nameIs(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != field[i]) return false;
  }
  return true;
}

const char* kindOf(const J& v) {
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
    // Signed, unsigned and floating values are separate types in the parser; they share one word
    // here.
    default:
      return "number";
  }
}

Error typeError(const J& v, const std::string& path, const char* want) {
  std::string what = kindOf(v);
  // Only numbers are quoted by value: 2.5 for read.max_read_rows gives "cannot unmarshal number
  // 2.5 into field read.max_read_rows of type int", while a wrong string is reported just as
  // "string".
  if (v.is_number()) what = "number " + v.dump();
  return make_error("json: cannot unmarshal " + what + " into field " + path + " of type " + want);
}

Status getText(const J& v, const std::string& path, std::string& out) {
  // Null leaves the target as it was, so {"Mode":"demo","mode":null} keeps "demo". getInt, getBool
  // and getFloat do the same; the getters for switches, lists and maps clear the target instead.
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, path, "string");
  out = v.get<std::string>();
  return {};
}

// The parser stores integers above INT64_MAX as unsigned (is_number_integer holds for them too)
// and larger or fractional ones as floats: all of those are refused, none is wrapped or rounded.
Status getInt(const J& v, const std::string& path, int64_t& out) {
  if (v.is_null()) return {};
  // The parser stores non-negative integers as unsigned, so a plain 5 is handled here and the
  // signed branch below gets the negative ones. 9223372036854775807 is the largest value accepted.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return typeError(v, path, "int");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return typeError(v, path, "int");
}

Status getBool(const J& v, const std::string& path, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, path, "bool");
  out = v.get<bool>();
  return {};
}

Status getSwitch(const J& v, const std::string& path, Switch& out) {
  if (v.is_null()) {
    // A switch has a third state, unset, which must stay distinct from false; null returns to it.
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return typeError(v, path, "*bool");
  out = v.get<bool>();
  return {};
}

Status getFloat(const J& v, const std::string& path, double& out) {
  if (v.is_null()) return {};
  // Integers are accepted too: 1 is stored as 1.0.
  if (!v.is_number()) return typeError(v, path, "float64");
  out = v.get<double>();
  return {};
}

Status getTextList(const J& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, path, "[]string");
  // The list is built aside and replaces the old one only when every element has passed, so lists
  // are not merged.
  std::vector<std::string> list;
  for (const auto& e : v) {
    // Starts empty for each element, and getText ignores null, so ["a", null] gives "a" and "".
    std::string s;
    GW_RETURN_IF_ERROR(getText(e, path, s));
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

Status getTextMap(const J& v, const std::string& path, TextMap& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return typeError(v, path, "map[string]string");
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    GW_RETURN_IF_ERROR(getText(it.value(), path, s));
    // Adds to the entries already there: a map repeated under another letter case is merged key by
    // key, the later value winning. A null value is stored as an empty string.
    out[it.key()] = std::move(s);
  }
  return {};
}

// An object of free objects, keyed by sheet index text.
Status getSheetsOptions(const J& v, const std::string& path, PlainJ& out) {
  if (v.is_null()) {
    out = nullptr;
    return {};
  }
  if (!v.is_object()) return typeError(v, path, "map[string]map[string]interface {}");
  // An earlier object is kept so that a repeated section merges; anything else, such as the null
  // set above, has to become an object before it can be indexed by key.
  if (!out.is_object()) out = PlainJ::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Only the outer shape of a sheet's entry is checked; its members pass through undecoded.
    if (!it.value().is_null() && !it.value().is_object()) {
      return typeError(it.value(), path, "map[string]interface {}");
    }
    // A sheet given again replaces its earlier entry as a whole. The conversion to PlainJ also
    // orders the members by key instead of by document position.
    out[it.key()] = PlainJ(it.value());
  }
  return {};
}

Status decodeWebhook(const J& v, JobWebhook& w) {
  // Null is refused here because decodeJob has already treated it as "no webhook".
  if (!v.is_object()) return typeError(v, "job.webhook", "JobWebhook");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (nameIs(k, "url")) GW_RETURN_IF_ERROR(getText(x, "job.webhook.url", w.url));
    else if (nameIs(k, "headers")) GW_RETURN_IF_ERROR(getTextMap(x, "job.webhook.headers", w.headers));
    else if (nameIs(k, "retries")) GW_RETURN_IF_ERROR(getInt(x, "job.webhook.retries", w.retries));
    else if (nameIs(k, "timeout")) GW_RETURN_IF_ERROR(getInt(x, "job.webhook.timeout", w.timeout));
    else if (nameIs(k, "user_name")) GW_RETURN_IF_ERROR(getText(x, "job.webhook.user_name", w.user_name));
    else if (nameIs(k, "user_pass")) GW_RETURN_IF_ERROR(getText(x, "job.webhook.user_pass", w.user_pass));
  }
  return {};
}

Status decodeJob(const J& v, JobConfig& c) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "job", "JobConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (nameIs(k, "mode")) GW_RETURN_IF_ERROR(getText(x, "job.mode", c.mode));
    else if (nameIs(k, "debug")) GW_RETURN_IF_ERROR(getBool(x, "job.debug", c.debug));
    else if (nameIs(k, "request_id")) GW_RETURN_IF_ERROR(getText(x, "job.request_id", c.request_id));
    else if (nameIs(k, "webhook")) {
      // Null removes a webhook set by an earlier member, rather than leaving it alone as it does
      // for the text fields.
      if (x.is_null()) {
        c.webhook.reset();
        continue;
      }
      // Created only when absent: emplacing again would wipe the fields read from an earlier
      // spelling such as "Webhook". The other optional sections follow the same pattern.
      if (!c.webhook) c.webhook.emplace();
      GW_RETURN_IF_ERROR(decodeWebhook(x, *c.webhook));
    }
  }
  return {};
}

Status decodeInput(const J& v, InputConfig& c) {
  if (v.is_null()) return {};
  // The section name in this message is the path the client sees, so it has to match the JSON
  // member, not the C++ type.
  if (!v.is_object()) return typeError(v, "input", "InputConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (nameIs(k, "compression")) GW_RETURN_IF_ERROR(getText(x, "input.compression", c.compression));
    else if (nameIs(k, "file_name")) GW_RETURN_IF_ERROR(getText(x, "input.file_name", c.file_name));
    else if (nameIs(k, "options")) {
      // Null drops the options altogether, which differs from {}: an empty object leaves them
      // present with default fields.
      if (x.is_null()) {
        c.options.reset();
        continue;
      }
      if (!x.is_object()) return typeError(x, "input.options", "InputOptions");
      if (!c.options) c.options.emplace();
      for (auto o = x.begin(); o != x.end(); ++o) {
        if (nameIs(o.key(), "csv_delimiter")) {
          GW_RETURN_IF_ERROR(getText(o.value(), "input.options.csv_delimiter", c.options->csv_delimiter));
        } else if (nameIs(o.key(), "csv_encoding")) {
          GW_RETURN_IF_ERROR(getText(o.value(), "input.options.csv_encoding", c.options->csv_encoding));
        } else if (nameIs(o.key(), "csv_has_header")) {
          GW_RETURN_IF_ERROR(getSwitch(o.value(), "input.options.csv_has_header", c.options->csv_has_header));
        }
      }
    }
  }
  return {};
}

Status decodeRead(const J& v, ReadConfig& c) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "read", "ReadConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (nameIs(k, "sheet_ids")) {
      if (x.is_null()) {
        // Absent and empty are different states: null gives no list, while [] gives a list without
        // elements.
        c.sheet_ids.reset();
        continue;
      }
      if (!x.is_array()) return typeError(x, "read.sheet_ids", "[]int");
      std::vector<int64_t> ids;
      for (const auto& e : x) {
        // Reset for each element, and getInt leaves it alone on null, so [1, null] gives 1 and 0.
        int64_t n = 0;
        GW_RETURN_IF_ERROR(getInt(e, "read.sheet_ids", n));
        ids.push_back(n);
      }
      // Assigned after the loop, so a repeated list replaces the earlier one instead of extending
      // it.
      c.sheet_ids = std::move(ids);
    } else if (nameIs(k, "format")) GW_RETURN_IF_ERROR(getText(x, "read.format", c.format));
    else if (nameIs(k, "max_read_rows")) GW_RETURN_IF_ERROR(getInt(x, "read.max_read_rows", c.max_read_rows));
    else if (nameIs(k, "skip_empty_rows")) GW_RETURN_IF_ERROR(getSwitch(x, "read.skip_empty_rows", c.skip_empty_rows));
    else if (nameIs(k, "data_start_row")) GW_RETURN_IF_ERROR(getInt(x, "read.data_start_row", c.data_start_row));
    else if (nameIs(k, "header_patterns")) GW_RETURN_IF_ERROR(getTextList(x, "read.header_patterns", c.header_patterns));
    else if (nameIs(k, "is_demo")) GW_RETURN_IF_ERROR(getBool(x, "read.is_demo", c.is_demo));
    else if (nameIs(k, "sheets_options")) GW_RETURN_IF_ERROR(getSheetsOptions(x, "read.sheets_options", c.sheets_options));
    else if (nameIs(k, "engine")) GW_RETURN_IF_ERROR(getText(x, "read.engine", c.engine));
  }
  return {};
}

// A single format text, or a list of texts and {"f": format, "e": example} objects.
Status decodeDateFormats(const J& v, std::vector<std::string>& out) {
  static const char* kShape = "{\"f\": \"<формат>\", \"e\": \"<пример>\"}";
  if (v.is_null()) {
    out.clear();
    return {};
  }
  // The short form becomes a list of one, so later code handles a single shape.
  if (v.is_string()) {
    out = {v.get<std::string>()};
    return {};
  }
  if (!v.is_array()) {
    return make_error(std::string("date_formats: ожидается строка или массив строк/объектов ") + kShape + ": " +
                      compact_json(v, service_json_style()));
  }
  // Both element forms end up as plain format text: ["A", {"f":"B","e":"C"}] gives "A" and "B".
  // Unlike in getTextList, a null element is an error.
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (e.is_string()) {
      list.push_back(e.get<std::string>());
      continue;
    }
    if (e.is_object()) {
      std::string f;
      bool blank = true;
      for (auto m = e.begin(); m != e.end(); ++m) {
        // An "f" that is not a string is passed over, so it ends in the missing-field error below.
        // The example "e" is not read.
        if (nameIs(m.key(), "f") && m.value().is_string()) f = m.value().get<std::string>();
      }
      // An empty or all-space format counts as missing, since blank stays true until another
      // character is seen. Only the object form has this test; a plain string element is taken as
      // it is.
      for (char ch : f) {
        if (!std::isspace(static_cast<unsigned char>(ch))) blank = false;
      }
      if (blank) return make_error("date_formats: в объекте " + compact_json(e, service_json_style()) + " нет поля \"f\" с форматом даты");
      // Stored untrimmed: the blank test above only looks at the text.
      list.push_back(f);
      continue;
    }
    return make_error("date_formats: элемент " + compact_json(e, service_json_style()) + " — ожидается строка или объект " + kShape);
  }
  out = std::move(list);
  return {};
}

Status decodeAnchorColumn(const J& v, AnchorColumn& a) {
  static const char* kText = "anchor_columns.names: ожидается строка или объект {\"name\", \"synonyms\"}: ";
  // A bare string is shorthand for a column with that name and no synonyms.
  if (v.is_string()) {
    a.name = v.get<std::string>();
    return {};
  }
  if (!v.is_object()) {
    // Wraps the type error in a sentence showing the accepted shapes, because two forms are
    // allowed and "of type AnchorColumn" alone would not tell the client what to send.
    return make_error(kText + typeError(v, "anchor_columns.names", "AnchorColumn").message());
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Fresh for each member, so an unknown name leaves it ok and is ignored; errors are collected
    // here to get the same prefix.
    Status st;
    if (nameIs(it.key(), "name")) st = getText(it.value(), "anchor_columns.names.name", a.name);
    else if (nameIs(it.key(), "synonyms")) st = getTextList(it.value(), "anchor_columns.names.synonyms", a.synonyms);
    if (!st.ok()) return make_error(kText + st.error().message());
  }
  return {};
}

Status decodeAnchors(const J& v, AnchorColumns& a) {
  // Null does not arrive here; decodeTransform resets the section itself.
  if (!v.is_object()) return typeError(v, "transform.anchor_columns", "AnchorColumns");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const J& x = it.value();
    if (nameIs(it.key(), "names")) {
      if (x.is_null()) {
        a.names.reset();
        continue;
      }
      if (!x.is_array()) return typeError(x, "transform.anchor_columns.names", "[]AnchorColumn");
      std::vector<AnchorColumn> names;
      for (const auto& e : x) {
        // A new column per element keeps the synonyms of one from leaking into the next.
        AnchorColumn col;
        GW_RETURN_IF_ERROR(decodeAnchorColumn(e, col));
        names.push_back(std::move(col));
      }
      a.names = std::move(names);
    } else if (nameIs(it.key(), "threshold")) {
      GW_RETURN_IF_ERROR(getFloat(x, "transform.anchor_columns.threshold", a.threshold));
    }
  }
  return {};
}

Status decodeTransform(const J& v, TransformConfig& c) {
  // A null section changes nothing, so defaults, or values from an earlier spelling of the
  // section, remain. The other sections do likewise.
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "transform", "TransformConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (nameIs(k, "column_prefix")) GW_RETURN_IF_ERROR(getText(x, "transform.column_prefix", c.column_prefix));
    else if (nameIs(k, "sanitize_column_names")) {
      GW_RETURN_IF_ERROR(getSwitch(x, "transform.sanitize_column_names", c.sanitize_column_names));
    } else if (nameIs(k, "filter")) GW_RETURN_IF_ERROR(getText(x, "transform.filter", c.filter));
    else if (nameIs(k, "float_decimal_separator")) {
      GW_RETURN_IF_ERROR(getText(x, "transform.float_decimal_separator", c.float_decimal_separator));
    } else if (nameIs(k, "date_formats")) GW_RETURN_IF_ERROR(decodeDateFormats(x, c.date_formats));
    else if (nameIs(k, "float_rules")) {
      if (x.is_null()) {
        c.float_rules.clear();
        continue;
      }
      if (!x.is_array()) return typeError(x, "transform.float_rules", "[]interface {}");
      // Cleared only after the type check, and before copying, so a second list replaces the
      // first. Elements may be of any JSON type and are kept unchecked.
      c.float_rules.clear();
      for (const auto& e : x) c.float_rules.push_back(PlainJ(e));
    } else if (nameIs(k, "auto_detect")) GW_RETURN_IF_ERROR(getSwitch(x, "transform.auto_detect", c.auto_detect));
    else if (nameIs(k, "sheets_options")) {
      GW_RETURN_IF_ERROR(getSheetsOptions(x, "transform.sheets_options", c.sheets_options));
    } else if (nameIs(k, "anchor_columns")) {
      if (x.is_null()) {
        c.anchor_columns.reset();
        continue;
      }
      // Kept if already present, so names from one spelling and a threshold from another are
      // combined.
      if (!c.anchor_columns) c.anchor_columns.emplace();
      GW_RETURN_IF_ERROR(decodeAnchors(x, *c.anchor_columns));
    } else if (nameIs(k, "map_column_name_by_id")) {
      GW_RETURN_IF_ERROR(getTextMap(x, "transform.map_column_name_by_id", c.map_column_name_by_id));
    } else if (nameIs(k, "map_column_name_by_name")) {
      GW_RETURN_IF_ERROR(getTextMap(x, "transform.map_column_name_by_name", c.map_column_name_by_name));
    } else if (nameIs(k, "map_column_types_by_name")) {
      GW_RETURN_IF_ERROR(getTextMap(x, "transform.map_column_types_by_name", c.map_column_types_by_name));
    } else if (nameIs(k, "map_column_types_by_id")) {
      GW_RETURN_IF_ERROR(getTextMap(x, "transform.map_column_types_by_id", c.map_column_types_by_id));
    } else if (nameIs(k, "max_string_length")) {
      GW_RETURN_IF_ERROR(getInt(x, "transform.max_string_length", c.max_string_length));
    } else if (nameIs(k, "strict_mode")) GW_RETURN_IF_ERROR(getBool(x, "transform.strict_mode", c.strict_mode));
    else if (nameIs(k, "fill_empty_values")) {
      GW_RETURN_IF_ERROR(getSwitch(x, "transform.fill_empty_values", c.fill_empty_values));
    } else if (nameIs(k, "auto_detect_column_type")) {
      GW_RETURN_IF_ERROR(getSwitch(x, "transform.auto_detect_column_type", c.auto_detect_column_type));
    }
  }
  return {};
}

Status decodeWrite(const J& v, WriteConfig& c) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "write", "WriteConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (nameIs(k, "format")) GW_RETURN_IF_ERROR(getText(x, "write.format", c.format));
    else if (nameIs(k, "use_optimized_1c")) GW_RETURN_IF_ERROR(getBool(x, "write.use_optimized_1c", c.use_optimized_1c));
    else if (nameIs(k, "chunk_size_mb")) GW_RETURN_IF_ERROR(getInt(x, "write.chunk_size_mb", c.chunk_size_mb));
    else if (nameIs(k, "sheets_options")) GW_RETURN_IF_ERROR(getSheetsOptions(x, "write.sheets_options", c.sheets_options));
    else if (nameIs(k, "options")) {
      if (x.is_null()) {
        c.options.reset();
        continue;
      }
      if (!x.is_object()) return typeError(x, "write.options", "WriteOptions");
      // Options merge member by member across repeated spellings; null above discards what was
      // gathered so far.
      if (!c.options) c.options.emplace();
      WriteOptions& o = *c.options;
      for (auto m = x.begin(); m != x.end(); ++m) {
        const std::string& n = m.key();
        const J& y = m.value();
        if (nameIs(n, "csv_delimiter")) GW_RETURN_IF_ERROR(getText(y, "write.options.csv_delimiter", o.csv_delimiter));
        else if (nameIs(n, "csv_has_header")) GW_RETURN_IF_ERROR(getSwitch(y, "write.options.csv_has_header", o.csv_has_header));
        else if (nameIs(n, "json_pretty")) GW_RETURN_IF_ERROR(getSwitch(y, "write.options.json_pretty", o.json_pretty));
        else if (nameIs(n, "xml_root")) GW_RETURN_IF_ERROR(getText(y, "write.options.xml_root", o.xml_root));
        else if (nameIs(n, "xml_row")) GW_RETURN_IF_ERROR(getText(y, "write.options.xml_row", o.xml_row));
        else if (nameIs(n, "parquet_compression")) {
          GW_RETURN_IF_ERROR(getText(y, "write.options.parquet_compression", o.parquet_compression));
        }
      }
    }
  }
  return {};
}

// Raw text spans of the members of the top-level object (the text is known to be valid JSON).
void skipWs(std::string_view t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

size_t skipString(std::string_view t, size_t i) {  // t[i] == '"'; returns the index after the closing quote
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Returns the index just past the value that starts at i. It finds boundaries without validating,
// which is enough because the parser has already accepted the text.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      // Strings are jumped over whole, so brackets inside them do not change the depth: in
      // {"a":"}"} only the last brace closes the object.
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      // One counter serves both bracket kinds, since accepted JSON pairs them correctly.
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        --depth;
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark; they run up to a comma, a closing bracket,
  // white space or the end.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r') {
    ++i;
  }
  return i;
}

// The result is a view into t, so the text must outlive it. Nothing is found when the top level is
// not an object or has no such member.
std::optional<std::string_view> rawPlugins(std::string_view t) {
  std::optional<std::string_view> found;
  size_t i = 0;
  skipWs(t, i);
  if (i >= t.size() || t[i] != '{') return found;
  ++i;
  while (true) {
    skipWs(t, i);
    if (i >= t.size() || t[i] != '"') return found;
    size_t kend = skipString(t, i);
    std::string key;
    try {
      key = J::parse(t.substr(i, kend - i)).get<std::string>();
    } catch (...) {
      return found;
    }
    i = kend;
    skipWs(t, i);
    if (i >= t.size() || t[i] != ':') return found;
    ++i;
    skipWs(t, i);
    size_t vstart = i;
    i = skipValue(t, i);
    // The scan goes on after a match, so the last spelling wins. For {"plugins": [1, 2] } the
    // value starts at 12 and ends before 18, which gives [1, 2] with its inner space.
    if (nameIs(key, "plugins")) found = t.substr(vstart, i - vstart);
    skipWs(t, i);
    // After a value anything but a comma, normally the closing brace, ends the scan.
    if (i >= t.size() || t[i] != ',') return found;
    ++i;
  }
}

Result<J> parseDocument(std::string_view text, std::string* valid) {
  *valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy_per_byte(text);
  // The repaired text is handed out through valid and is the one parsed; raw spans must be cut
  // from it, since replacing bad bytes can shift offsets from the client's text.
  return parseClientOrderedJson(*valid);
}

}  // namespace

Result<FullJobConfig> decodeJobConfig(std::string_view text) {
  std::string valid;
  GW_ASSIGN_OR_RETURN(J doc, parseDocument(text, &valid));
  FullJobConfig c;
  // A document that is just null gives the default configuration, not an error.
  if (doc.is_null()) return c;
  if (!doc.is_object()) return make_error(std::string("json: cannot unmarshal ") + kindOf(doc) + " into FullJobConfig");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const J& x = it.value();
    if (nameIs(k, "job")) GW_RETURN_IF_ERROR(decodeJob(x, c.job));
    else if (nameIs(k, "input")) GW_RETURN_IF_ERROR(decodeInput(x, c.input));
    else if (nameIs(k, "read")) GW_RETURN_IF_ERROR(decodeRead(x, c.read));
    else if (nameIs(k, "transform")) GW_RETURN_IF_ERROR(decodeTransform(x, c.transform));
    else if (nameIs(k, "write")) GW_RETURN_IF_ERROR(decodeWrite(x, c.write));
  }
  // Runs once the document is known to be a valid object, as the scanner requires. The raw span
  // points into valid, which lives until the return. A plugins member set to null still counts as
  // found, with the text null.
  if (auto raw = rawPlugins(valid)) c.plugins = strip_json_space(*raw);
  return c;
}

// Looks for plugins placed inside transform, which decodeTransform skips silently. It parses the
// text itself, so it can be called without decodeJobConfig; unparsable text gives false.
bool hasTransformPlugins(std::string_view text) {
  std::string valid;
  auto doc = parseDocument(text, &valid);
  if (!doc.ok() || !doc->is_object()) return false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // Other spellings of transform are still examined after one that is not an object.
    if (!nameIs(it.key(), "transform") || !it.value().is_object()) continue;
    for (auto m = it.value().begin(); m != it.value().end(); ++m) {
      // Presence alone decides: an empty or null value also counts.
      if (nameIs(m.key(), "plugins")) return true;
    }
  }
  return false;
}

}  // namespace gw::api
