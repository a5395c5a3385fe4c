// Serialising FullJobConfig: the sections in model order, each member present by its rule
// (always, or only when set/non-empty), free objects with their members in key order and their
// integers exactly as received.
#include "base/text/json_text.h"
#include "jobopts/job_config.h"

namespace gw::jobopts {

namespace {

using OJ = nlohmann::ordered_json;

// Free values are copied as they are; an integer never passes through a float, which would change
// every value above 2^53. (Depth is bounded when the client's text is parsed.)
OJ free_value(const nlohmann::json& v) {
  // The copy is rebuilt level by level, because the source and target are different JSON types and
  // one cannot simply be assigned into the other's tree.
  if (v.is_array()) {
    OJ a = OJ::array();
    for (const auto& e : v) a.push_back(free_value(e));
    return a;
  }
  if (v.is_object()) {
    OJ o = OJ::object();
    // A plain nlohmann::json object iterates in sorted key order, and the ordered target keeps
    // insertion order, so {"b":1,"a":2} comes out as {"a":2,"b":1}. Equal objects therefore give
    // equal text.
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = free_value(it.value());
    return o;
  }
  // Only scalars and null get this far. The converting constructor keeps the number's own kind,
  // signed, unsigned or float.
  return OJ(v);
}

// Starting from an explicit object makes an empty map {} and not null. The callers leave empty
// maps out before they get here.
OJ text_map(const TextMap& m) {
  OJ o = OJ::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Both tests are needed: empty() is false for a number or a string, so is_object() is what keeps
// such values out. Null, arrays and {} are left out as well.
bool non_empty_object(const nlohmann::json& v) { return v.is_object() && !v.empty(); }

OJ text_list(const std::vector<std::string>& l) {
  OJ a = OJ::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

// Mode and debug are written whatever they hold, so a reader of the text can count on both.
OJ job_section(const FullJobConfig& c) {
  OJ job = OJ::object();
  job["mode"] = c.job.mode;
  job["debug"] = c.job.debug;
  // An empty id counts as not set, so "" and an absent id give the same text.
  if (!c.job.request_id.empty()) job["request_id"] = c.job.request_id;
  // Once a webhook is set, its url, retries and timeout are written even when empty or zero. Only
  // the headers and the two user members depend on having content.
  if (c.job.webhook) {
    const JobWebhook& w = *c.job.webhook;
    OJ wh = OJ::object();
    wh["url"] = w.url;
    if (!w.headers.empty()) wh["headers"] = text_map(w.headers);
    wh["retries"] = w.retries;
    wh["timeout"] = w.timeout;
    if (!w.user_name.empty()) wh["user_name"] = w.user_name;
    if (!w.user_pass.empty()) wh["user_pass"] = w.user_pass;
    // The finished subtree is moved in to avoid a deep copy, so wh must not be used after this
    // line.
    job["webhook"] = std::move(wh);
  }
  return job;
}

OJ input_section(const FullJobConfig& c) {
  OJ input = OJ::object();
  input["compression"] = c.input.compression;
  if (!c.input.file_name.empty()) input["file_name"] = c.input.file_name;
  // Presence of the options record decides, not its content: a record with nothing set is written
  // as "options":{}, while an unset one is left out.
  if (c.input.options) {
    const InputOptions& o = *c.input.options;
    OJ opt = OJ::object();
    if (!o.csv_delimiter.empty()) opt["csv_delimiter"] = o.csv_delimiter;
    if (!o.csv_encoding.empty()) opt["csv_encoding"] = o.csv_encoding;
    // This has three states. Unset is left out, and both true and false are written, because the
    // condition tests presence and the star reads the value.
    if (o.csv_has_header) opt["csv_has_header"] = *o.csv_has_header;
    input["options"] = std::move(opt);
  }
  return input;
}

OJ read_section(const FullJobConfig& c) {
  const ReadConfig& r = c.read;
  OJ read = OJ::object();
  // Unset and empty differ here: unset gives null, an empty list gives [], and 0 and 2 give [0,2].
  // The key itself is present in each case.
  if (r.sheet_ids) {
    OJ ids = OJ::array();
    for (int64_t n : *r.sheet_ids) ids.push_back(n);
    read["sheet_ids"] = std::move(ids);
  } else {
    read["sheet_ids"] = nullptr;
  }
  read["format"] = r.format;
  // Zero means no limit, so it is left out, whereas data_start_row below is written even when it
  // is 0.
  if (r.max_read_rows != 0) read["max_read_rows"] = r.max_read_rows;
  if (r.skip_empty_rows) read["skip_empty_rows"] = *r.skip_empty_rows;
  read["data_start_row"] = r.data_start_row;
  if (!r.header_patterns.empty()) read["header_patterns"] = text_list(r.header_patterns);
  // A plain flag: false is expressed by leaving the member out. Compare skip_empty_rows above,
  // where an explicit false is written.
  if (r.is_demo) read["is_demo"] = true;
  if (non_empty_object(r.sheets_options)) read["sheets_options"] = free_value(r.sheets_options);
  if (!r.engine.empty()) read["engine"] = r.engine;
  return read;
}

OJ transform_section(const FullJobConfig& c) {
  const TransformConfig& t = c.transform;
  OJ tr = OJ::object();
  tr["column_prefix"] = t.column_prefix;
  if (t.sanitize_column_names) tr["sanitize_column_names"] = *t.sanitize_column_names;
  if (!t.filter.empty()) tr["filter"] = t.filter;
  tr["float_decimal_separator"] = t.float_decimal_separator;
  if (!t.date_formats.empty()) tr["date_formats"] = text_list(t.date_formats);
  // Rules are free JSON, so each one goes through free_value and keeps whatever members it came
  // with. The rules keep their list order.
  if (!t.float_rules.empty()) {
    OJ rules = OJ::array();
    for (const auto& rule : t.float_rules) rules.push_back(free_value(rule));
    tr["float_rules"] = std::move(rules);
  }
  if (t.auto_detect) tr["auto_detect"] = *t.auto_detect;
  if (non_empty_object(t.sheets_options)) tr["sheets_options"] = free_value(t.sheets_options);
  if (t.anchor_columns) {
    const AnchorColumns& a = *t.anchor_columns;
    OJ anchors = OJ::object();
    // As with sheet_ids, unset names are written as null and an empty list as [], so the two stay
    // distinguishable.
    if (a.names) {
      OJ names = OJ::array();
      for (const auto& col : *a.names) {
        OJ one = OJ::object();
        one["name"] = col.name;
        if (!col.synonyms.empty()) one["synonyms"] = text_list(col.synonyms);
        names.push_back(std::move(one));
      }
      anchors["names"] = std::move(names);
    } else {
      anchors["names"] = nullptr;
    }
    if (a.threshold != 0) anchors["threshold"] = a.threshold;
    tr["anchor_columns"] = std::move(anchors);
  }
  // Each of the four maps is left out when empty, so {} never appears for them.
  if (!t.map_column_name_by_id.empty()) tr["map_column_name_by_id"] = text_map(t.map_column_name_by_id);
  if (!t.map_column_name_by_name.empty()) tr["map_column_name_by_name"] = text_map(t.map_column_name_by_name);
  if (!t.map_column_types_by_name.empty()) tr["map_column_types_by_name"] = text_map(t.map_column_types_by_name);
  if (!t.map_column_types_by_id.empty()) tr["map_column_types_by_id"] = text_map(t.map_column_types_by_id);
  if (t.max_string_length != 0) tr["max_string_length"] = t.max_string_length;
  if (t.strict_mode) tr["strict_mode"] = true;
  // Unlike strict_mode just above, an explicit false is written for this switch and the next.
  if (t.fill_empty_values) tr["fill_empty_values"] = *t.fill_empty_values;
  if (t.auto_detect_column_type) tr["auto_detect_column_type"] = *t.auto_detect_column_type;
  return tr;
}

OJ write_section(const FullJobConfig& c) {
  const WriteConfig& w = c.write;
  OJ wr = OJ::object();
  wr["format"] = w.format;
  if (w.use_optimized_1c) wr["use_optimized_1c"] = true;
  if (w.chunk_size_mb != 0) wr["chunk_size_mb"] = w.chunk_size_mb;
  // Same rule as the input options: a record that is present but has nothing set still gives
  // "options":{}.
  if (w.options) {
    const WriteOptions& o = *w.options;
    OJ opt = OJ::object();
    if (!o.csv_delimiter.empty()) opt["csv_delimiter"] = o.csv_delimiter;
    if (o.csv_has_header) opt["csv_has_header"] = *o.csv_has_header;
    if (o.json_pretty) opt["json_pretty"] = *o.json_pretty;
    if (!o.xml_root.empty()) opt["xml_root"] = o.xml_root;
    if (!o.xml_row.empty()) opt["xml_row"] = o.xml_row;
    if (!o.parquet_compression.empty()) opt["parquet_compression"] = o.parquet_compression;
    wr["options"] = std::move(opt);
  }
  if (non_empty_object(w.sheets_options)) wr["sheets_options"] = free_value(w.sheets_options);
  return wr;
}

}  // namespace

// The ordered object writes its members in the order they are assigned, so moving one of these
// lines changes the output text.
std::string serialize_job_config(const FullJobConfig& c) {
  OJ root = OJ::object();
  root["job"] = job_section(c);
  root["input"] = input_section(c);
  root["read"] = read_section(c);
  root["transform"] = transform_section(c);
  root["write"] = write_section(c);

  // The root has five members by now, so the text ends in a closing brace with content before it.
  // The splice below relies on both.
  std::string out = compact_json(root, service_json_style());
  if (c.plugins && !c.plugins->empty()) {
    // The plugin list goes on exactly as received (white space removed).
    out.pop_back();
    // The closing brace is off at this point, so {"job":...,"write":{...}} becomes
    // {"job":...,"write":{...},"plugins":[...]}. The plugin text is not parsed here and must
    // already be one complete JSON value; check_plugins parses it during validation.
    out += ",\"plugins\":";
    out += *c.plugins;
    out += '}';
  }
  return out;
}

}  // namespace gw::jobopts
