/*
 * Turns the report of a demo run into a proposed job configuration and supplies the helpers that
 * compare column names and condense logs for the answer. build_recommendation collects the sheets,
 * corrects their header rows from the loader's log, picks the sheet with the largest area and
 * fills the configuration from it. Column comparisons all go through normalize_column_name, so a
 * change there shifts both the expected-column matching and the difference of two column lists.
 * The functions keep no state between calls, and absent or oddly typed report members are mostly
 * skipped instead of raising errors.
 */
#include "analysis/recommend.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace gw::analysis {

namespace {

// Null stands for both "not an object" and "no such key", so lookups can be chained without
// exceptions. The pointer leads into j and is valid only while j lives unchanged.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The integer spelled by the ASCII digits right after `at` in `m`, when there is at least one.
std::optional<int64_t> digits_after(const std::string& m, size_t at) {
  size_t i = at;
  int64_t v = 0;
  while (i < m.size() && m[i] >= '0' && m[i] <= '9') {
    // Once another digit could overflow, further digits are consumed but no longer added, so an
    // overlong number keeps its leading digits.
    if (v < (INT64_MAX - 9) / 10) v = v * 10 + (m[i] - '0');
    ++i;
  }
  // Tells "no digits" apart from a real 0.
  if (i == at) return std::nullopt;
  return v;
}

// Occurrences of the marker without a digit right behind them are passed over: "actual_row=?
// actual_row=7" gives 7.
std::optional<int64_t> first_number_after(const std::vector<std::string>& run, std::string_view marker) {
  for (const auto& m : run) {
    for (size_t at = m.find(marker); at != std::string::npos; at = m.find(marker, at + 1)) {
      if (auto n = digits_after(m, at + marker.size())) return n;
    }
  }
  return std::nullopt;
}

}  // namespace

// Splits the load log into one run per header detection and returns one zero-based row for each
// run, in log order, with -1 where no row was logged.
std::vector<int64_t> per_sheet_header_rows(const Json& report) {
  std::vector<std::vector<std::string>> runs;
  const Json* sheets = member(report, "sheets");
  const Json* load = sheets ? member(*sheets, "file_load") : nullptr;
  const Json* logs = load ? member(*load, "logs") : nullptr;
  if (!logs || !logs->is_array()) return {};
  for (const auto& e : *logs) {
    const Json* msg = member(e, "msg");
    if (!msg || !msg->is_string()) continue;
    const std::string& m = msg->get_ref<const std::string&>();
    // The start message opens a run and belongs to it; messages before the first start are
    // dropped.
    if (m.find("[HEADER] Starting header detection") != std::string::npos) runs.emplace_back();
    if (!runs.empty()) runs.back().push_back(m);
  }
  std::vector<int64_t> out;
  for (const auto& run : runs) {
    // The actual_row value wins even when the other message comes earlier in the run.
    auto n = first_number_after(run, "actual_row=");
    if (!n) n = first_number_after(run, "[CALAMINE] Base header detected at row ");
    // Logged rows are taken as one-based: "actual_row=4" becomes 3.
    out.push_back(n ? *n - 1 : -1);
  }
  return out;
}

// The name is added only when it says more than the index: index 2 with name "Sales" gives
// "sheet_2 (Sales)", with name "sheet_2" just "sheet_2".
std::string sheet_rationale(const web::SheetDetection& sd, size_t entries) {
  std::string label = fmt::format("sheet_{}", sd.index);
  if (!sd.name.empty() && sd.name != label) label = fmt::format("sheet_{} ({})", sd.index, sd.name);
  return fmt::format("{}: {} строк × {} колонок — самый большой объём данных из {} листов файла", label, sd.rows,
                     sd.columns, entries);
}

Result<Recommendation> build_recommendation(const Json& report, const std::string& file_name,
                                            const std::string& input_format, const std::string& write_format) {
  std::vector<web::SheetEntry> entries = web::collect_sheet_data(report, input_format);
  if (entries.empty()) return make_error("отчёт не содержит данных по листам (пустой файл?)");
  std::vector<int64_t> headers = per_sheet_header_rows(report);
  // Runs and sheets are paired by position, so both must be in the same order. A -1 or a missing
  // run leaves the header row from collect_sheet_data in place.
  for (size_t i = 0; i < entries.size() && i < headers.size(); ++i) {
    if (headers[i] >= 0) entries[i].sd.header_row_index = headers[i];
  }
  size_t best = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    // The strict comparison keeps the earlier sheet on a tie: 100 × 5 before 50 × 10 selects the
    // first.
    if (entries[i].sd.rows * entries[i].sd.columns > entries[best].sd.rows * entries[best].sd.columns) best = i;
  }
  const web::SheetDetection& sd = entries[best].sd;
  if (sd.rows == 0 && sd.columns == 0) return make_error("данные не найдены: все листы пусты");

  Recommendation rec;
  jobopts::FullJobConfig& c = rec.config;
  c.job.mode = "sync";
  c.input.compression = "none";
  c.input.file_name = file_name;
  c.read.format = input_format;
  c.read.sheet_ids = std::vector<int64_t>{sd.index};
  c.read.skip_empty_rows = true;
  // Converts a zero-based header index to the one-based row below it: index 3 is row 4, so data
  // starts at 5. An unknown header or one at index 0 leaves 0.
  c.read.data_start_row = sd.header_row_index && *sd.header_row_index > 0 ? *sd.header_row_index + 2 : 0;
  c.transform.sanitize_column_names = true;
  c.transform.auto_detect = true;
  c.transform.float_decimal_separator = ".";
  std::string wf = str::lower(str::trim(write_format));
  c.write.format = wf.empty() || wf == "demo" ? "1c_VT" : wf;

  // Lists every sheet, not just the selected one, with the header rows corrected above.
  Json sheets = Json::array();
  for (const auto& e : entries) sheets.push_back(e.sd.to_json());
  rec.detection = Json::object();
  rec.detection["rationale"] = sheet_rationale(sd, entries.size());
  rec.detection["selected_sheet"] = sd.index;
  rec.detection["sheets"] = std::move(sheets);
  rec.chosen = entries[best];
  return rec;
}

// The payload holds its rows as JSON text inside a string, which is decoded separately. The first
// section that yields any names decides; later ones are not read.
std::vector<std::string> payload_column_names(const Json& report) {
  const Json* sheets = member(report, "sheets");
  if (!sheets || !sheets->is_object()) return {};
  for (const auto& [key, section] : sheets->items()) {
    const Json* p = member(section, "payload");
    const Json* j = p && p->is_object() ? member(*p, "json") : nullptr;
    if (!j || !j->is_string() || j->get_ref<const std::string&>().empty()) continue;
    auto names = web::json_first_object_keys(j->get<std::string>());
    if (!names.empty()) return names;
  }
  return {};
}

// Trimming comes before the replacement, so outer blanks vanish while inner ones become
// underscores: " Order Date " gives "order_date". Replacing single bytes cannot damage UTF-8,
// whose multibyte characters contain no ASCII bytes.
std::string normalize_column_name(std::string_view name) {
  std::string s = lower_unicode(trim_unicode(name));
  for (char& ch : s) {
    if (ch == ' ') ch = '_';
  }
  return s;
}

// "found" is present even when empty; the other two keys appear only when they have entries.
Json ExpectedColumnsReport::to_json() const {
  auto matches = [](const std::vector<ColumnMatch>& v) {
    Json a = Json::array();
    for (const auto& m : v) a.push_back(Json{{"expected", m.expected}, {"matched", m.matched}});
    return a;
  };
  Json j = Json::object();
  j["found"] = matches(found);
  if (!possible.empty()) j["possible"] = matches(possible);
  if (!missing.empty()) j["missing"] = missing;
  return j;
}

// Expected names are served in the given order and each match takes its column out of play, so the
// order can affect the result. For each name an equal form is tried before a partial one.
ExpectedColumnsReport match_expected_columns(const std::vector<std::string>& expected,
                                             const std::vector<std::string>& columns) {
  std::map<std::string, std::string> index;
  std::vector<std::string> forms;
  for (const auto& c : columns) {
    // Pushed even when empty, so that forms[i] stays the form of columns[i].
    forms.push_back(normalize_column_name(c));
    // Of columns with the same form the last one is indexed. With "Sum" and "sum", a first
    // expected "sum" finds "sum"; a second one gets "Sum" through the partial search.
    if (!forms.back().empty()) index[forms.back()] = c;
  }
  std::set<std::string> used;
  ExpectedColumnsReport rep;
  for (const auto& name : expected) {
    std::string e = normalize_column_name(name);
    if (e.empty()) continue;
    if (auto it = index.find(e); it != index.end() && !used.count(it->second)) {
      rep.found.push_back({name, it->second});
      used.insert(it->second);
      continue;
    }
    bool placed = false;
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string& f = forms[i];
      if (f.empty() || used.count(columns[i])) continue;
      // Containment counts in both directions: "date" fits "order_date", and "order_date" fits
      // "date".
      if (f.find(e) != std::string::npos || e.find(f) != std::string::npos) {
        rep.possible.push_back({name, columns[i]});
        used.insert(columns[i]);
        placed = true;
        break;
      }
    }
    if (!placed) rep.missing.push_back(name);
  }
  return rep;
}

// Returns the names of a that b lacks, then those of b that a lacks, in their original spelling
// and order. ["ID", "Name"] against ["id", "Sum"] gives ["Name"] and ["Sum"].
std::pair<std::vector<std::string>, std::vector<std::string>> set_diff(const std::vector<std::string>& a,
                                                                       const std::vector<std::string>& b) {
  auto forms = [](const std::vector<std::string>& v) {
    std::set<std::string> s;
    for (const auto& n : v) {
      std::string f = normalize_column_name(n);
      if (!f.empty()) s.insert(std::move(f));
    }
    return s;
  };
  std::set<std::string> fa = forms(a), fb = forms(b);
  auto missing = [](const std::vector<std::string>& v, const std::set<std::string>& other) {
    std::vector<std::string> out;
    for (const auto& n : v) {
      std::string f = normalize_column_name(n);
      if (!f.empty() && !other.count(f)) out.push_back(n);
    }
    return out;
  };
  return {missing(a, fb), missing(b, fa)};
}

std::vector<std::string> extract_warnings(const Json& logs) {
  std::vector<std::string> out;
  if (!logs.is_array()) return out;
  for (const auto& e : logs) {
    const Json* lv = member(e, "level");
    if (!lv || !lv->is_string() || lv->get_ref<const std::string&>() != "WARN") continue;
    const Json* m = member(e, "msg");
    // A warning without a message still yields an empty text, so the result has one element per
    // WARN entry.
    if (!m || m->is_null()) out.emplace_back();
    else out.push_back(m->is_string() ? m->get<std::string>() : m->dump());
  }
  return out;
}

Json trim_logs_for_agent(const Json& logs, size_t* total) {
  size_t n = logs.is_array() ? logs.size() : 0;
  if (total) *total = n;
  // Up to 25 entries pass unchanged; total receives the count before trimming either way.
  if (n <= 25) return logs.is_array() ? logs : Json::array();
  Json out = Json::array();
  for (const auto& e : logs) {
    const Json* lv = member(e, "level");
    bool keep_always = lv && lv->is_string() &&
                       (lv->get_ref<const std::string&>() == "ERROR" || lv->get_ref<const std::string&>() == "WARN");
    // Kept errors and warnings also count towards the 15, and log order is preserved: 40 INFO
    // entries followed by 2 ERROR entries leave 15 + 2 = 17.
    if (keep_always || out.size() < 15) out.push_back(e);
  }
  return out;
}

std::vector<std::string> config_referenced_columns(const jobopts::FullJobConfig& c) {
  std::vector<std::string> out;
  if (!c.plugins || c.plugins->empty()) return out;
  // Parsing without exceptions: malformed text comes back as a discarded value and gives an empty
  // list.
  Json plugins = Json::parse(*c.plugins, nullptr, false);
  if (plugins.is_discarded() || !plugins.is_array()) return out;
  for (const auto& p : plugins) {
    // One element that is not an object voids the whole list, so this is checked before any name
    // is collected.
    if (!p.is_object()) return {};
  }
  std::set<std::string> seen;
  for (const auto& p : plugins) {
    const Json* steps = member(p, "steps");
    if (!steps || !steps->is_array()) continue;
    for (const auto& step : *steps) {
      const Json* sel = member(step, "select");
      const Json* cols = sel && sel->is_object() ? member(*sel, "columns") : nullptr;
      if (!cols || !cols->is_array()) continue;
      for (const auto& col : *cols) {
        // insert reports true only for a new name, so each column appears once, at its first
        // mention.
        if (col.is_string() && seen.insert(col.get<std::string>()).second) out.push_back(col.get<std::string>());
      }
    }
  }
  return out;
}

}  // namespace gw::analysis
