// The log anonymiser: name tables built from a report, text masking, configuration stripping.
#include "requestlog/anonymizer.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text/json_text.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "jobopts/base64.h"
#include "jobopts/client_json.h"
#include "jobopts/text_util.h"
#include "requestlog/request_log.h"

namespace gw::requestlog {

namespace {

using J = nlohmann::json;

// Removes client names from reports and configurations before they are stored. A SiteAnonymizer
// first collects sheet and column names from a whole report into two tables, then replaces them in
// log texts, sheet keys and name fields; a text that may still carry file data is replaced whole
// by a fixed note. Configurations take another path: decoded from JSON, URL-escaped or base64
// form, stripped field by field and written back in the same form. The two functions for storage
// at the end choose the path by anonymize_logs().
struct Patterns {
  // One of the two groups takes part in a match; the other has null data, which is how the callers
  // pick the content.
  RE2 quoted{R"re('([^']{1,200})'|"([^"]{1,200})")re"};
  RE2 rename{"Rename: '([^']{1,200})' \xE2\x86\x92 '([^']{1,200})'"};
  // Allows a short index or punctuation between the word and the name: "Sheet [1]: 'Data 1'" gives
  // Data 1.
  RE2 sheet_quoted{R"re((?i)sheet[\w \[\]:.]{0,20}'([^']{1,200})')re"};
  // The name is unquoted and runs to the next comma or line end: "sheet=Data 1, rows=5" gives Data
  // 1.
  RE2 sheet_assign{R"re((?i)\bsheet=([^,\n]{1,200}))re"};
  RE2 merged{R"re((?i)merged names:\s*\[[^\]]*\])re"};
  // Lower-case ASCII names in this shape are treated as technical names, not client data.
  RE2 identifier{"^[a-z][a-z0-9_]*$"};
  // Matches masks such as sheet_0 and sheet_0_unmapped_3. The form column_unmapped_5 does not fit
  // here but fits the identifier pattern.
  RE2 masked{"^(sheet|column)_[0-9]+(_unmapped_[0-9]+)?$"};
  RE2 format{"^(%[a-zA-Z]|[0-9]|[-./ :,])+$"};
  RE2 extension{"^\\.[a-zA-Z0-9]{1,8}$"};
};

// Compiles the expressions once, on first use; the object is never destroyed, so it remains usable
// during program exit.
const Patterns& pat() {
  static const Patterns* p = new Patterns();
  return *p;
}

bool is_identifier(std::string_view s) { return RE2::FullMatch(s, pat().identifier); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a three-letter Cyrillic
// word of 6 bytes counts as 3.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Calls f(group1 or group2 content) for every quoted match, in order.
template <class F>
void each_quoted(std::string_view text, F f) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece g1, g2;
  while (RE2::FindAndConsume(&in, pat().quoted, &g1, &g2)) {
    f(g1.data() ? std::string(g1) : std::string(g2));
  }
}

// Calls f with a copy of each string "msg", first from global_logs, then from the logs of each
// sheet. Parts of another type are skipped, so a malformed report only yields fewer texts.
template <class F>
void for_each_log_text(const J& report, F f) {
  auto walk = [&](const J& list) {
    if (!list.is_array()) return;
    for (const auto& e : list) {
      if (e.is_object()) {
        auto m = e.find("msg");
        if (m != e.end() && m->is_string()) f(m->get<std::string>());
      }
    }
  };
  if (auto g = report.find("global_logs"); g != report.end()) walk(*g);
  if (auto s = report.find("sheets"); s != report.end() && s->is_object()) {
    for (auto it = s->begin(); it != s->end(); ++it) {
      if (!it.value().is_object()) continue;
      if (auto l = it.value().find("logs"); l != it.value().end()) walk(*l);
    }
  }
}

std::string rewritten(const J& v) {
  JsonStyle style = service_json_style();
  style.numbers_as_float = true;
  return compact_json(v, style);
}

// Builds a new object from named fields instead of deleting from the old one, so a webhook field
// not listed here is dropped by default.
J webhook_summary(const J& webhook) {
  J s = J::object();
  s["configured"] = true;
  if (auto r = webhook.find("retries"); r != webhook.end()) s["retries"] = *r;
  if (auto t = webhook.find("timeout"); t != webhook.end()) s["timeout"] = *t;
  return s;
}

// Remembered by decoding so that encode_stored_config can write the result back in the form it
// arrived in.
enum class Form { kJson, kUrl, kBase64 };

// Steps 1–3 of configuration masking: the decoded object and the form it came in.
bool decode_stored_config(const std::string& text, J* out, Form* form) {
  std::string t = str::trimmed(text);
  std::string body;
  if (t.rfind("base64:", 0) == 0) {
    auto d = jobopts::base64_decode(str::trimmed(std::string_view(t).substr(7)));
    if (!d) return false;
    body = *d;
    *form = Form::kBase64;
  } else if (!t.empty() && t[0] == '{') {
    body = t;
    *form = Form::kJson;
  } else {
    // Anything that is neither base64 nor JSON is tried as URL-escaped text and must unescape to
    // something starting with '{'. Text with the "base64+zlib:" prefix ends here and fails.
    auto u = jobopts::query_unescape(t);
    if (!u) return false;
    body = str::trimmed(*u);
    if (body.empty() || body[0] != '{') return false;
    *form = Form::kUrl;
  }
  auto parsed = jobopts::parse_client_json(is_valid_utf8(body) ? body : utf8_lossy_per_byte(body));
  if (!parsed.ok()) return false;
  *out = std::move(*parsed);
  // On false the outputs may already be partly set, so callers must not use them.
  return out->is_object();
}

std::string encode_stored_config(const J& obj, Form form) {
  std::string text = rewritten(obj);
  switch (form) {
    case Form::kJson:
      return text;
    case Form::kUrl:
      return jobopts::query_escape(text);
    case Form::kBase64:
      return "base64:" + jobopts::base64_encode(text);
  }
  return text;
}

}  // namespace

// Stays a valid JSON document only as long as kNotStored contains no quote, backslash or control
// character, because it is inserted unescaped.
std::string report_notice() { return std::string(R"({"status":"unknown","note":")") + std::string(kNotStored) + "\"}"; }

// Decides whether quoted text may stay: a known format or type word, a mask or identifier, or a
// date format. Trimming and case folding come first, so " CSV " counts as "csv".
bool is_safe_quoted(std::string_view text) {
  static const char* kSafe[] = {
      "csv",        "json",        "jsonl",      "ndjson",     "xlsx",       "xlsm",        "xlsb",     "xls",
      "ods",        "parquet",     "xml",        "ipc",        "arrow",      "1c_vt",       "1c_json",  "1c_xml",
      "zip",        "gzip",        "none",       "auto",       "true",       "false",       "null",     "string",
      "int64",      "float64",     "boolean",    "date",       "datetime",   "calamine",    "polars",   "csv_engine",
      "input.xlsx", "input.csv",   "input.json", "output.csv", "output.json", "result.zip", "data",     "1cvt",
      "vt",         "input.1c_vt", "input.vt",   "input.zip",  "input.gz",   "output.xlsx"};
  std::string t = str::lower_utf8(str::trim(text));
  if (std::any_of(std::begin(kSafe), std::end(kSafe), [&](const char* w) { return t == w; })) return true;
  if (RE2::FullMatch(t, pat().masked) || is_identifier(t)) return true;
  // The percent sign is required because the pattern alone also fits real values: "%Y-%m-%d"
  // passes, "2024-01-02" does not.
  return text.find('%') != std::string_view::npos && RE2::FullMatch(t, pat().format);
}

// Accepts one dot and 1 to 8 ASCII letters or digits: ".xlsx" passes, "xlsx" and ".tar.gz" do not.
bool stored_extension_allowed(std::string_view ext) { return RE2::FullMatch(ext, pat().extension); }

std::vector<std::string> extract_quoted_sheets(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string g;
  while (RE2::FindAndConsume(&in, pat().sheet_quoted, &g)) out.push_back(str::trimmed(g));
  return out;
}

// Masks text without name tables: each quoted part that is_safe_quoted refuses is replaced, quotes
// included, and everything between matches is copied unchanged.
std::string mask_quoted_for_log(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  size_t last = 0;
  re2::StringPiece sp(text.data(), text.size());
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= text.size() && pat().quoted.Match(sp, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    // The match points into text, so the pointer difference is its byte offset.
    size_t b = static_cast<size_t>(m[0].data() - text.data());
    size_t e = b + m[0].size();
    std::string content = m[1].data() ? std::string(m[1]) : std::string(m[2]);
    out.append(text.substr(last, b - last));
    out += is_safe_quoted(content) ? std::string(m[0]) : std::string(kHiddenFileData);
    last = e;
    pos = e > b ? e : e + 1;
  }
  out.append(text.substr(last));
  return out;
}

// Fills both tables in a fixed order: sheet keys and names, then names seen in log texts, then
// rename pairs. It must see the report before any masking, since masked texts no longer contain
// the names.
SiteAnonymizer::SiteAnonymizer(const J& report) {
  std::vector<std::string> sheet_candidates;
  auto sheetCandidate = [&](std::string_view raw) {
    std::string n = str::trimmed(raw);
    // Identifier-like sheet names never enter the table and so remain readable in the stored
    // report.
    if (n.empty() || is_identifier(n)) return;
    // A linear search over a vector keeps first-seen order, from which the sheet numbers are
    // derived.
    if (std::find(sheet_candidates.begin(), sheet_candidates.end(), n) != sheet_candidates.end()) return;
    sheet_candidates.push_back(n);
  };
  auto colCandidate = [&](std::string_view raw) {
    std::string n = str::trimmed(raw);
    if (n.empty() || cols_.count(n)) return;
    // The right side of an assignment is evaluated first, so size() does not count n yet and the
    // first column becomes column_1.
    cols_[n] = "column_" + std::to_string(cols_.size() + 1);
  };
  if (auto s = report.find("sheets"); s != report.end() && s->is_object()) {
    for (auto it = s->begin(); it != s->end(); ++it) {  // keys in byte order
      sheetCandidate(it.key());
      if (it.value().is_object()) {
        if (auto n = it.value().find("name"); n != it.value().end() && n->is_string()) sheetCandidate(n->get<std::string>());
      }
    }
  }
  for_each_log_text(report, [&](const std::string& text) {
    for (const auto& n : extract_quoted_sheets(text)) sheetCandidate(n);
    std::string assigned;
    if (RE2::PartialMatch(text, pat().sheet_assign, &assigned)) sheetCandidate(assigned);
    std::string lower = str::lower_utf8(text);
    // One mention of a sheet sends all quoted names of the text to the sheet table, even if it
    // also speaks of columns.
    bool sheet = lower.find("sheet") != std::string::npos;
    if (sheet || lower.find("column") != std::string::npos || lower.find("rename") != std::string::npos) {
      each_quoted(text, [&](const std::string& content) {
        std::string c = str::trimmed(content);
        if (c.empty() || is_safe_quoted(c)) return;
        if (sheet) {
          sheetCandidate(c);
        } else {
          colCandidate(c);
        }
      });
    }
  });
  // Sheets count from 0 in first-seen order: "Data 1" and "Data 2" become sheet_0 and sheet_1.
  for (size_t i = 0; i < sheet_candidates.size(); ++i) sheets_[sheet_candidates[i]] = "sheet_" + std::to_string(i);
  // A second pass takes both names of each rename pair, including those the first pass skipped as
  // known words or filed as sheets. Running last, it leaves the column numbers given earlier
  // unchanged.
  for_each_log_text(report, [&](const std::string& text) {
    re2::StringPiece in(text);
    std::string from, to;
    while (RE2::FindAndConsume(&in, pat().rename, &from, &to)) {
      colCandidate(from);
      colCandidate(to);
    }
  });
}

// Returns the known mask, or makes one and stores it, so a repeated name gets the same mask. With
// sheet_rule set, an unknown identifier-like name is returned unchanged instead.
std::string SiteAnonymizer::mask_name(const std::string& name, bool sheet_table, bool sheet_rule) {
  auto& table = sheet_table ? sheets_ : cols_;
  if (auto it = table.find(name); it != table.end()) return it->second;
  if (sheet_rule && is_identifier(name)) return name;
  // Built before the insertion: a sheet table of 2 entries gives sheet_0_unmapped_3, a column
  // table of 4 gives column_unmapped_5.
  std::string entry = std::string(sheet_table ? "sheet_0" : "column") + "_unmapped_" + std::to_string(table.size() + 1);
  table[name] = entry;
  return entry;
}

// Uses the same table as the sheet's "name" field, so a key and a name with equal spelling get
// equal masks.
std::string SiteAnonymizer::mask_sheet_key(const std::string& key) {
  if (is_identifier(key)) return key;
  return mask_name(key, true, true);
}

// Replaces names in steps whose order matters, then checks what is left. The result is the masked
// text or, if a check fails, one fixed note in place of the whole text.
std::string SiteAnonymizer::mask_text(const std::string& text) {
  if (text.empty()) return text;
  // 1. The core's rename lines.
  std::string s;
  {
    re2::StringPiece sp(text);
    re2::StringPiece m[3];
    size_t pos = 0, last = 0;
    // Has to precede the table replacement: that would turn the quoted names into masks first, and
    // mask_name would then treat those masks as new names.
    while (pos <= text.size() && pat().rename.Match(sp, pos, text.size(), RE2::UNANCHORED, m, 3)) {
      size_t b = static_cast<size_t>(m[0].data() - text.data());
      size_t e = b + m[0].size();
      s.append(text, last, b - last);
      // The masks are written without quotes, and sheet_rule is false, so identifier-like column
      // names are masked too.
      s += "Rename: " + mask_name(std::string(m[1]), false, false) + " \xE2\x86\x92 " +
           mask_name(std::string(m[2]), false, false);
      last = e;
      pos = e > b ? e : e + 1;
    }
    s.append(text, last, std::string::npos);
  }
  // 2. Merged header name lists.
  RE2::GlobalReplace(&s, pat().merged, "merged names: [скрыто: содержит данные файла]");
  // 3. Known names, longest first.
  for (const auto* table : {&sheets_, &cols_}) {
    // Works on a sorted copy. With "Data" replaced before "Data 2024", the longer name would
    // become "sheet_0 2024" and never match its own entry.
    std::vector<std::pair<std::string, std::string>> names(table->begin(), table->end());
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
      size_t la = code_points(a.first), lb = code_points(b.first);
      if (la != lb) return la > lb;
      return a.first < b.first;
    });
    for (const auto& [o, m] : names) {
      str::replace_all(s, "'" + o + "'", "'" + m + "'");
      str::replace_all(s, "\"" + o + "\"", "\"" + m + "\"");
      // Names of up to 3 characters are replaced only inside quotes, as they could occur within
      // ordinary words. If one remains elsewhere, the last check withholds the text.
      if (code_points(o) > 3) {
        str::replace_all(s, "=" + o, "=" + m);
        str::replace_all(s, o, m);
      }
    }
  }
  // 4–5. Anything left that could carry file data.
  bool unsafe = false;
  // Quoted masks pass this test because they have the mask or identifier shape.
  each_quoted(s, [&](const std::string& c) { unsafe = unsafe || !is_safe_quoted(c); });
  if (unsafe) return std::string(kHiddenFileData);
  // The tables also hold names added by mask_name during this call and earlier ones.
  for (const auto* table : {&sheets_, &cols_}) {
    for (const auto& [o, m] : *table) {
      if (!o.empty() && s.find(o) != std::string::npos) return std::string(kNotStored);
    }
  }
  return s;
}

// Changes the list in place and touches only string "msg" fields; other fields of an entry stay as
// they are.
void SiteAnonymizer::mask_log_entries(J& list) {
  if (!list.is_array()) return;
  for (auto& e : list) {
    if (!e.is_object()) continue;
    auto m = e.find("msg");
    if (m != e.end() && m->is_string()) *m = mask_text(m->get<std::string>());
  }
}

// Blank input is returned as it came; text that does not parse, or parses to something other than
// an object, becomes report_notice().
std::string anonymize_site_report(const std::string& report) {
  if (str::is_blank(report)) return report;
  J doc;
  try {
    doc = J::parse(is_valid_utf8(report) ? report : utf8_lossy_per_byte(report));
  } catch (...) {
    return report_notice();
  }
  if (!doc.is_object()) return report_notice();
  // Built from the whole document before anything below alters it.
  SiteAnonymizer a(doc);
  if (auto g = doc.find("global_logs"); g != doc.end()) a.mask_log_entries(*g);
  if (auto s = doc.find("sheets"); s != doc.end() && s->is_object()) {
    J masked = J::object();
    for (auto it = s->begin(); it != s->end(); ++it) {
      // Works on a copy and fills a new object, because the keys change as well as the values.
      J v = it.value();
      if (v.is_object()) {
        if (auto l = v.find("logs"); l != v.end()) a.mask_log_entries(*l);
        if (auto n = v.find("name"); n != v.end() && n->is_string())
          *n = a.mask_name(n->get<std::string>(), true, true);
        // Removed outright, not masked.
        v.erase("payload");
      }
      masked[a.mask_sheet_key(it.key())] = std::move(v);
    }
    *s = std::move(masked);
  }
  // These come last, so names added to the tables while masking the sheets are known here too.
  for (const char* key : {"msg", "error", "first_error"}) {
    if (auto m = doc.find(key); m != doc.end() && m->is_string()) *m = a.mask_text(m->get<std::string>());
  }
  return rewritten(doc);
}

// Overwrites client-specific parts of a configuration in place. Placeholders for collections keep
// the number of entries, so three rename rules remain visible as a count of 3 without their names.
void strip_client_names(J& cfg) {
  if (!cfg.is_object()) return;
  if (auto in = cfg.find("input"); in != cfg.end() && in->is_object() && in->contains("file_name")) {
    (*in)["file_name"] = "<скрыто>";
  }
  if (auto job = cfg.find("job"); job != cfg.end() && job->is_object()) {
    if (auto w = job->find("webhook"); w != job->end() && w->is_object()) *w = webhook_summary(*w);
  }
  for (const char* section : {"read", "transform"}) {
    auto sec = cfg.find(section);
    if (sec == cfg.end() || !sec->is_object()) continue;
    // The size is read while the placeholder is being built, before the assignment replaces the
    // object.
    if (auto so = sec->find("sheets_options"); so != sec->end() && so->is_object()) {
      *so = "<скрыто: настроек по листам " + std::to_string(so->size()) + ">";
    }
    for (const char* m : {"map_column_name_by_id", "map_column_name_by_name", "map_column_types_by_name",
                          "map_column_types_by_id"}) {
      if (auto it = sec->find(m); it != sec->end() && it->is_object()) {
        *it = "<скрыто: правил " + std::to_string(it->size()) + ">";
      }
    }
    if (auto ac = sec->find("anchor_columns"); ac != sec->end() && ac->is_object()) {
      if (auto n = ac->find("names"); n != ac->end() && n->is_array()) {
        *n = "<скрыто: имён " + std::to_string(n->size()) + ">";
      }
    }
    // Replaced whatever its type, unlike the neighbouring fields, which must have the expected
    // shape.
    if (auto f = sec->find("filter"); f != sec->end()) *f = "<скрыто>";
    if (auto hp = sec->find("header_patterns"); hp != sec->end() && hp->is_array()) {
      *hp = "<скрыто: паттернов " + std::to_string(hp->size()) + ">";
    }
  }
}

std::string anonymize_site_request_config(const std::string& config) {
  if (str::trimmed(config).empty()) return config;
  J obj;
  Form form = Form::kJson;
  // Text that cannot be decoded cannot be stripped either, so only the note is kept.
  if (!decode_stored_config(config, &obj, &form)) return std::string(kNotStored);
  strip_client_names(obj);
  return encode_stored_config(obj, form);
}

namespace {

// The configuration as stored, before the size bound.
std::string anonymized_config(const std::string& config) {
  if (anonymize_logs()) return anonymize_site_request_config(config);
  // decode_stored_config cannot open the compressed form, so its webhook could not be reduced; the
  // note is stored instead.
  if (str::trimmed(config).rfind("base64+zlib:", 0) == 0) return std::string(kNotStored);
  if (str::trimmed(config).empty()) return config;
  J obj;
  Form form = Form::kJson;
  // With anonymising off only the webhook is reduced. Text that does not decode or has no webhook
  // object is returned byte for byte, without re-encoding.
  if (!decode_stored_config(config, &obj, &form)) return config;
  auto job = obj.find("job");
  if (job == obj.end() || !job->is_object()) return config;
  auto w = job->find("webhook");
  if (w == job->end() || !w->is_object()) return config;
  *w = webhook_summary(*w);
  return encode_stored_config(obj, form);
}

}  // namespace

std::string anonymized_for_storage(const std::string& report) {
  if (anonymize_logs()) {
    // Masking costs the report's log lines times the names found; a report far past what a row
    // keeps is not worth that work and cannot be stored whole anyway.
    if (report.size() > kMaxMaskedReportBytes) return report_notice();
    return anonymize_site_report(report);
  }
  return report;
}

std::string anonymized_request_config_for_storage(const std::string& config) {
  // The bound is applied last, since a configuration cut short beforehand could no longer be
  // decoded and masked.
  return stored_text(anonymized_config(config), kMaxStoredConfigBytes);
}

}  // namespace gw::requestlog
