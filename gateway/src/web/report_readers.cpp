/*
 * Extracts sheet figures, column types and preview rows from a conversion report held as JSON.
 * Section keys are mapped to sheet numbers by classify_report_section, and the sections of one
 * sheet are merged under that number. Preview texts go through a small token reader instead of the
 * JSON library's objects, because column order and the exact spelling of values must survive.
 * Column types come from a format text or from log messages, and demo_column_types combines both.
 * Missing or oddly typed members are mostly skipped, so an incomplete report still gives a partial
 * result.
 */
#include "web/report_readers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace gw::web {

namespace {

// Fractions are cut towards zero (2.9 gives 2, -2.9 gives -2); infinities, NaN and values that are
// not numbers give 0.
int64_t as_int(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

// Returns null for a missing key and also when `obj` is not an object, so callers need one test.
// The pointer goes into `obj` and lasts as long as that element does.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string trim_space(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Accepts an optional sign and digits through to the end: "+5" gives 5, while "-", "1.5" and " 5"
// fail. The digit check comes first because stoll by itself would accept leading blanks and
// trailing text. A number too large for 64 bits makes stoll throw and counts as a failure, with
// *out left unchanged.
bool parse_whole_decimal(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  try {
    *out = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

// Null for a code outside 1 to 4; the caller then leaves the column without a label.
const char* label_for_code(int64_t code) {
  switch (code) {
    case 1: return "текст";
    case 2: return "число";
    case 3: return "дата";
    case 4: return "логическое";
    default: return nullptr;
  }
}

// Text has no word here, matching the pattern in column_types_from_logs, which recognises just
// these three.
const char* label_for_word(const std::string& w) {
  if (w == "Number") return "число";
  if (w == "Date") return "дата";
  if (w == "Boolean") return "логическое";
  return nullptr;
}

// Compares upper-case letters; column_types_from1_cvt converts before calling.
const char* label_for_letter(const std::string& l) {
  if (l == "S") return "текст";
  if (l == "N") return "число";
  if (l == "D") return "дата";
  if (l == "B") return "логическое";
  return nullptr;
}

// A small JSON token reader over a text: delimiters, texts, scalars; raw values on request.
class TokenReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit TokenReader(std::string_view t) : t_(t) {}

  // The next non-blank byte, without consuming it (commas and colons are consumed as separators).
  std::optional<char> peek() {
    // Since commas and colons are skipped like blanks, the caller has to know from its position
    // whether a key or a value comes next.
    skip_separators();
    if (p_ >= t_.size()) return std::nullopt;
    return t_[p_];
  }

  struct Token {
    char delim = 0;  // one of [ ] { } or 0 for a value
    bool is_string = false;
    std::string text;  // decoded text of a string token
  };

  // Consumes one token. Nothing is returned both at the end of the text and at a malformed scalar,
  // so callers treat the two alike.
  std::optional<Token> next() {
    skip_separators();
    if (p_ >= t_.size()) return std::nullopt;
    char c = t_[p_];
    if (c == '[' || c == ']' || c == '{' || c == '}') {
      ++p_;
      return Token{c, false, {}};
    }
    auto raw = raw_scalar();
    if (!raw) return std::nullopt;
    Token tok;
    // Strings are decoded by the JSON library, which resolves escapes. Numbers, true, false and
    // null keep their raw spelling and is_string stays false.
    if (!raw->empty() && (*raw)[0] == '"') {
      auto j = Json::parse(*raw, nullptr, false);
      if (j.is_discarded() || !j.is_string()) return std::nullopt;
      tok.is_string = true;
      tok.text = j.get<std::string>();
    } else {
      tok.text = *raw;
    }
    return tok;
  }

  // The next complete value as raw JSON text.
  std::optional<std::string> raw_value() {
    skip_separators();
    if (p_ >= t_.size()) return std::nullopt;
    size_t start = p_;
    char c = t_[p_];
    if (c == '{' || c == '[') {
      // Nested brackets are counted until the opening one is closed. Strings are skipped whole, so
      // a brace inside one, as in {"a":"}"}, does not count.
      int depth = 0;
      while (p_ < t_.size()) {
        char d = t_[p_];
        if (d == '"') {
          if (!skip_string()) return std::nullopt;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          --depth;
          if (depth == 0) {
            ++p_;
            std::string raw(t_.substr(start, p_ - start));
            // The depth counter does not tell braces from square brackets, so "[1}" also reaches
            // zero; the check by the JSON library rejects it.
            if (!Json::accept(raw)) return std::nullopt;
            return raw;
          }
        }
        ++p_;
      }
      return std::nullopt;
    }
    return raw_scalar();
  }

 private:
  void skip_separators() {
    while (p_ < t_.size() && (std::isspace(static_cast<unsigned char>(t_[p_])) || t_[p_] == ',' || t_[p_] == ':')) ++p_;
  }
  // Expects the position on the opening quote and leaves it behind the closing one; false when the
  // string does not end.
  bool skip_string() {
    ++p_;
    while (p_ < t_.size()) {
      if (t_[p_] == '\\') {
        // An escape is passed as a pair, so \" does not end the string. After a lone backslash at
        // the very end the position can lie one past the text, which the >= tests allow for.
        p_ += 2;
        continue;
      }
      if (t_[p_] == '"') {
        ++p_;
        return true;
      }
      ++p_;
    }
    return false;
  }
  std::optional<std::string> raw_scalar() {
    size_t start = p_;
    if (p_ < t_.size() && t_[p_] == '"') {
      if (!skip_string()) return std::nullopt;
    } else {
      while (p_ < t_.size() && !std::isspace(static_cast<unsigned char>(t_[p_])) && t_[p_] != ',' && t_[p_] != ':' &&
             t_[p_] != ']' && t_[p_] != '}' && t_[p_] != '[' && t_[p_] != '{') {
        ++p_;
      }
    }
    std::string raw(t_.substr(start, p_ - start));
    // An empty piece means the position was on a bracket. Bare words other than true, false and
    // null are refused here too.
    if (raw.empty() || !Json::accept(raw)) return std::nullopt;
    return raw;
  }

  std::string_view t_;
  size_t p_ = 0;
};

// Moves past one value: a scalar is a single token, while an object or array is followed until its
// depth is back at 0. False means the text ended or a token was malformed.
bool skip_json_value(TokenReader& r) {
  auto tok = r.next();
  if (!tok) return false;
  if (tok->delim != '{' && tok->delim != '[') return true;
  int depth = 1;
  while (depth > 0) {
    auto t = r.next();
    if (!t) return false;
    if (t->delim == '{' || t->delim == '[') ++depth;
    if (t->delim == '}' || t->delim == ']') --depth;
  }
  return true;
}

// Reads one object, keeping the order of its keys and the raw text of its values, so 2.50 stays
// 2.50. The reader must stand before the opening brace.
std::optional<OrderedRow> parse_ordered_row(TokenReader& r) {
  auto open = r.next();
  if (!open || open->delim != '{') return std::nullopt;
  OrderedRow row;
  while (true) {
    auto pk = r.peek();
    if (!pk || *pk == '}' || *pk == ']') {
      // When peek found the end of the text, next fails as well, so an unclosed row is rejected
      // here.
      if (!r.next()) return std::nullopt;
      return row;
    }
    auto key = r.next();
    if (!key || !key->is_string) return std::nullopt;
    auto raw = r.raw_value();
    if (!raw) return std::nullopt;
    row.keys.push_back(key->text);
    // A repeated key is listed again in `keys`, while `vals` holds the last value.
    row.vals[key->text] = *raw;
  }
}

// Strips the processing step from a section key, so that "sheet_2_read" and "sheet_2_read_write"
// both give "sheet_2". Other keys come back unchanged.
std::string key_base(const std::string& key) {
  for (const char* end : {"_read_write", "_read_transform", "_read"}) {
    std::string e = end;
    if (key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0) {
      return key.substr(0, key.size() - e.size());
    }
  }
  return key;
}

void append_logs(Json& out, const Json* list) {
  if (!list || !list->is_array()) return;
  for (const auto& e : *list) out.push_back(e);
}

}  // namespace

// Returns a kind and a sheet number: 2 for the two single-table readers, which count as sheet 0; 1
// for "sheet_" followed by a digit; 0 with -1 for other keys. "sheet_12_read" gives {1, 12}, as
// reading stops at the first character that is not a digit.
std::pair<int, int64_t> classify_report_section(const std::string& key) {
  if (key == "data_reader" || key == "csv_reader") return {2, 0};
  if (key.rfind("sheet_", 0) == 0 && key.size() > 6 && key[6] >= '0' && key[6] <= '9') {
    int64_t v = 0;
    for (size_t i = 6; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
      if (v > (INT64_MAX - 9) / 10) break;  // absurdly long runs keep their leading digits' value
      v = v * 10 + (key[i] - '0');
    }
    return {1, v};
  }
  return {0, -1};
}

// Counts are written even when 0, whereas the name, the header row and the column lists are left
// out when they are not set or empty.
Json SheetDetection::to_json() const {
  Json j = Json::object();
  j["index"] = index;
  if (!name.empty()) j["name"] = name;
  j["rows"] = rows;
  j["columns"] = columns;
  if (header_row_index) j["header_row_index"] = *header_row_index;
  j["string_columns"] = string_columns;
  j["number_columns"] = number_columns;
  j["date_columns"] = date_columns;
  j["boolean_columns"] = boolean_columns;
  if (!column_names.empty()) j["column_names"] = column_names;
  if (!column_types.empty()) j["column_types"] = column_types;
  return j;
}

// Takes the name from the first log message with a complete quoted name: "Reading sheet 'Prices'"
// gives "Prices". Without such a message the name is built from the number, such as "sheet_3".
std::string sheet_name_from_log(const Json& section, int64_t index) {
  if (const Json* logs = member(section, "logs"); logs && logs->is_array()) {
    for (const auto& e : *logs) {
      const Json* msg = member(e, "msg");
      if (!msg || !msg->is_string()) continue;
      const std::string& m = msg->get_ref<const std::string&>();
      size_t at = m.find("Reading sheet '");
      if (at == std::string::npos) continue;
      // 15 is the length of the searched text, including its opening quote.
      size_t start = at + 15;
      size_t end = m.find('\'', start);
      if (end == std::string::npos) continue;
      return m.substr(start, end - start);
    }
  }
  return "sheet_" + std::to_string(index);
}

// Uses the first message that yields at least one code: "Column types from engine: [1, 2,3]" gives
// 1, 2, 3. A message with empty or broken brackets is passed over and the search goes on.
std::vector<int64_t> column_types_from_log(const Json& section) {
  const Json* logs = member(section, "logs");
  if (!logs || !logs->is_array()) return {};
  for (const auto& e : *logs) {
    const Json* msg = member(e, "msg");
    if (!msg || !msg->is_string()) continue;
    const std::string& m = msg->get_ref<const std::string&>();
    size_t at = m.find("Column types from engine:");
    if (at == std::string::npos) continue;
    // 25 is the length of the searched text, colon included.
    std::string rest = m.substr(at + 25);
    size_t lb = rest.find('['), rb = rest.rfind(']');
    if (lb == std::string::npos || rb == std::string::npos || lb >= rb) continue;
    std::string inner = trim_space(std::string_view(rest).substr(lb + 1, rb - lb - 1));
    std::vector<int64_t> codes;
    size_t pos = 0;
    // After a trailing comma pos equals the size, which substr still allows; the empty piece is
    // not a number and adds nothing.
    while (pos <= inner.size()) {
      size_t comma = inner.find(',', pos);
      std::string piece = trim_space(std::string_view(inner).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      int64_t v = 0;
      if (parse_whole_decimal(piece, &v)) codes.push_back(v);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    if (!codes.empty()) return codes;
  }
  return {};
}

// Lists the keys in text order and stops after the first object, so the later rows are not read.
// Malformed text ends the walk early and the keys found so far are returned; a text that does not
// begin with an array of objects gives an empty list.
std::vector<std::string> json_first_object_keys(const std::string& text) {
  TokenReader r(text);
  auto a = r.next();
  if (!a || a->delim != '[') return {};
  auto o = r.next();
  if (!o || o->delim != '{') return {};
  std::vector<std::string> keys;
  while (true) {
    auto pk = r.peek();
    if (!pk || *pk == '}' || *pk == ']') break;
    auto key = r.next();
    if (!key || !key->is_string) break;
    keys.push_back(key->text);
    if (!skip_json_value(r)) break;
  }
  return keys;
}

// Works in two passes: the first merges the report's sections by sheet number, the second derives
// the column names. The result is ordered by sheet number, because the map is.
std::vector<SheetEntry> collect_sheet_data(const Json& report, const std::string& default_name) {
  const Json* sheets = member(report, "sheets");
  if (!sheets || !sheets->is_object() || sheets->empty()) return {};
  std::map<int64_t, SheetEntry> by_index;
  for (auto it = sheets->begin(); it != sheets->end(); ++it) {
    const Json& section = it.value();
    if (!section.is_object()) continue;
    auto [kind, index] = classify_report_section(it.key());
    if (kind == 0) continue;
    // Creates the entry on first sight and reuses it afterwards, so "sheet_2_read" can supply the
    // figures and "sheet_2_read_write" the payload of one entry.
    SheetEntry& e = by_index[index];
    e.sd.index = index;
    const std::string& key = it.key();
    // Matches the plain read step alone; "sheet_2_read_write" has a different ending, so its row
    // counts do not overwrite those of the read step.
    bool read_section = key.size() >= 5 && key.compare(key.size() - 5, 5, "_read") == 0;
    if (kind == 2 || (kind == 1 && read_section)) {
      e.sd.name = kind == 2 ? (default_name.empty() ? "data" : default_name) : sheet_name_from_log(section, index);
      if (const Json* r = member(section, "rows"); r && r->is_number()) e.sd.rows = as_int(*r);
      if (const Json* c = member(section, "cols"); c && c->is_number()) e.sd.columns = as_int(*c);
      if (const Json* st = member(section, "stats"); st && st->is_object()) {
        // column_count is a fallback for a section whose "cols" is missing or 0.
        if (e.sd.columns == 0) {
          if (const Json* cc = member(*st, "column_count"); cc && cc->is_number()) e.sd.columns = as_int(*cc);
        }
        auto num = [&](const char* k, int64_t& dst) {
          // A missing or non-numeric member leaves the target at its present value.
          if (const Json* v = member(*st, k); v && v->is_number()) dst = as_int(*v);
        };
        num("string_columns", e.sd.string_columns);
        num("number_columns", e.sd.number_columns);
        num("date_columns", e.sd.date_columns);
        num("boolean_columns", e.sd.boolean_columns);
      }
      e.sd.column_types = column_types_from_log(section);
    }
    if (const Json* p = member(section, "payload"); p && p->is_object()) {
      if (const Json* j = member(*p, "json"); j && j->is_string() && !j->get_ref<const std::string&>().empty()) {
        // When several sections of a sheet carry a non-empty payload, the last one in iteration
        // order remains.
        e.payload_raw = j->get<std::string>();
      }
    }
  }
  std::vector<SheetEntry> out;
  for (auto& [idx, e] : by_index) out.push_back(std::move(e));
  // Has to wait until the sections are merged, since the payload and the type codes may come from
  // different ones.
  for (auto& e : out) {
    e.sd.column_names = json_first_object_keys(e.payload_raw);
    auto& names = e.sd.column_names;
    // The payload can have one extra last column for parsing errors. With 3 type codes and 4 names
    // ending in "parsing_errors", that name is dropped; with equal counts it is taken for a real
    // column and stays.
    if (!e.sd.column_types.empty() && names.size() == e.sd.column_types.size() + 1 && names.back() == "parsing_errors") {
      names.pop_back();
    }
  }
  return out;
}

// Writes the row back in the order of `keys`, with the raw values pasted in unchanged: keys b, a
// with values 1 and 2.50 give {"b":1,"a":2.50}. A key without a value, or with an empty one,
// becomes null so that the output remains valid JSON.
std::string OrderedRow::marshal() const {
  std::string out = "{";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ',';
    first = false;
    // Dumping the key through the library adds quotes and escapes, and replaces invalid UTF-8
    // where the default would throw.
    out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ':';
    auto it = vals.find(k);
    out += (it == vals.end() || it->second.empty()) ? std::string("null") : it->second;
  }
  out += '}';
  return out;
}

// All or nothing: a single malformed row discards the whole preview. "[]" is valid and gives an
// empty list, which differs from nullopt.
std::optional<std::vector<OrderedRow>> parse_ordered_preview(const std::string& text) {
  TokenReader r(text);
  auto open = r.next();
  if (!open || open->delim != '[') return std::nullopt;
  std::vector<OrderedRow> rows;
  while (true) {
    auto pk = r.peek();
    if (!pk || *pk == ']' || *pk == '}') break;
    auto row = parse_ordered_row(r);
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  // Requires the closing bracket, so a text cut off after a complete row is refused.
  if (!r.next()) return std::nullopt;
  return rows;
}

// Empty pieces are skipped, but one bad piece rejects the list: "1, 2,,3" gives 1, 2, 3, and "1,2
// 3" gives nullopt. The caller pairs codes with columns by position, so dropping a bad piece would
// shift the ones behind it.
std::optional<std::vector<int64_t>> parse_type_codes(const std::string& text) {
  std::vector<int64_t> out;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string piece = trim_space(std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!piece.empty()) {
      int64_t v = 0;
      if (!parse_whole_decimal(piece, &v)) return std::nullopt;
      out.push_back(v);
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::string unescape1_cvt_name(const std::string& text) {
  if (text.find('\\') == std::string::npos) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      out += text[i + 1];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Finds column entries by pattern and does not parse the surrounding structure. From
// {1,"Price",{"Pattern",{"N" it takes the name Price and the letter N, which gives "число". Names
// without a known letter are left out, and nullopt means that no column was recognised.
std::optional<ColumnLabels> column_types_from1_cvt(const std::string& text) {
  static const RE2 re(R"re(\{\s*\d+\s*,\s*"((?:[^"\\]|\\.)*)"\s*,\s*\{"Pattern"\s*,\s*\{"([A-Za-z]+))re");
  ColumnLabels out;
  re2::StringPiece input(text);
  std::string name, letters;
  // Each match moves `input` behind itself, so the loop goes on to the next column and ends when
  // none is left.
  while (RE2::FindAndConsume(&input, re, &name, &letters)) {
    std::string n = unescape1_cvt_name(name);
    std::string up = letters;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* label = label_for_letter(up);
    if (!n.empty() && label) out[n] = label;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Joins the logs in a deliberate order: those passed in, then the sections of the sheet that
// carries a payload, then the other sections, then the global ones. column_types_from_logs keeps
// the first list of type codes it can read, so earlier entries have priority there.
Json type_logs_for_report(const Json& report, const Json& logs) {
  Json out = Json::array();
  append_logs(out, &logs);
  const Json* sheets = member(report, "sheets");
  std::vector<std::string> keys;
  if (sheets && sheets->is_object()) {
    for (auto it = sheets->begin(); it != sheets->end(); ++it) keys.push_back(it.key());
  }
  std::sort(keys.begin(), keys.end());
  std::string base;
  bool have_base = false;
  for (const auto& k : keys) {
    const Json& s = (*sheets)[k];
    const Json* p = member(s, "payload");
    if (s.is_object() && p && !p->is_null()) {
      // Later keys overwrite the choice, so the last section in sorted order with a payload
      // decides which sheet goes first.
      base = key_base(k);
      have_base = true;
    }
  }
  std::set<std::string> group;
  if (have_base) {
    for (const auto& k : keys) {
      if (key_base(k) == base) group.insert(k);
    }
  }
  auto sectionLogs = [&](const std::string& k) {
    // The keys were read from this very object, so each exists; on a const object, indexing with
    // an unknown key is undefined.
    const Json& s = (*sheets)[k];
    if (s.is_object()) append_logs(out, member(s, "logs"));
  };
  for (const auto& k : keys) {
    if (group.count(k)) sectionLogs(k);
  }
  for (const auto& k : keys) {
    if (!group.count(k)) sectionLogs(k);
  }
  append_logs(out, member(report, "global_logs"));
  return out;
}

// Combines two kinds of message: notes about a single named column and one list of codes for all
// columns. Take columns A, B, C, the codes [1, 2, 3] and a note that B is a Date: A gets "текст",
// B "дата" from its note, and C "дата" from code 3.
std::optional<ColumnLabels> column_types_from_logs(const Json& logs, const std::vector<std::string>& columns) {
  if (!logs.is_array() || logs.empty() || columns.empty()) return std::nullopt;
  // The middle part is greedy, so with several arrows on a line the last matching one gives the
  // type.
  static const RE2 col_re(R"re(Column '([^']{1,200})'[^\n]*→ (Date|Number|Boolean)\b)re");
  static const RE2 codes_re(R"re(Column types from engine:\s*\[([0-9,\s]*)\])re");
  std::set<std::string> wanted(columns.begin(), columns.end());
  ColumnLabels labels;
  std::optional<std::vector<int64_t>> codes;
  for (const auto& e : logs) {
    const Json* msg = member(e, "msg");
    if (!msg || !msg->is_string() || msg->get_ref<const std::string&>().empty()) continue;
    const std::string& m = msg->get_ref<const std::string&>();
    std::string name, word, group;
    if (RE2::PartialMatch(m, col_re, &name, &word)) {
      if (wanted.count(name)) {
        // A later note on the same column replaces an earlier one.
        if (const char* l = label_for_word(word)) labels[name] = l;
      }
    } else if (!codes && RE2::PartialMatch(m, codes_re, &group)) {
      codes = parse_type_codes(group);
    }
  }
  // Codes carry no names and can be assigned by position only when there are as many as columns;
  // otherwise the list is ignored.
  if (codes && codes->size() == columns.size()) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (labels.count(columns[i])) continue;
      if (const char* l = label_for_code((*codes)[i])) labels[columns[i]] = l;
    }
  }
  if (labels.empty()) return std::nullopt;
  return labels;
}

// Returns name and label pairs in the order of the first preview row, without repeats. Columns
// with no known type are left out, and nullopt means that none has one.
std::optional<std::vector<std::pair<std::string, std::string>>> demo_column_types(const Json& formats, const Json& report,
                                                                              const Json& logs,
                                                                              const std::vector<OrderedRow>& preview) {
  if (preview.empty() || preview.front().keys.empty()) return std::nullopt;
  std::vector<std::string> columns;
  std::set<std::string> seen;
  for (const auto& k : preview.front().keys) {
    if (seen.insert(k).second) columns.push_back(k);
  }
  ColumnLabels labels;
  if (const Json* vt = member(formats, "1c_VT"); vt && vt->is_string()) {
    if (auto l = column_types_from1_cvt(vt->get<std::string>())) labels = *l;
  }
  if (auto l = column_types_from_logs(type_logs_for_report(report, logs), columns)) {
    // emplace does not overwrite, so labels from the format text take priority and the logs fill
    // the gaps.
    for (const auto& [k, v] : *l) labels.emplace(k, v);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : columns) {
    if (auto it = labels.find(c); it != labels.end()) out.emplace_back(c, it->second);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Gathers logs, row counts and payloads in one pass over the sections, then picks the payload to
// show: the wanted sheet, else the largest one, else an entry of "demo_payloads". The two output
// pointers may be null.
DemoResult extract_demo_result(const Json& report, int64_t wanted, int64_t* detect_window_rows, int64_t* read_rows) {
  DemoResult res;
  int64_t dwr = 0, rr = 0;
  std::map<int64_t, Json> payloads;
  if (const Json* sheets = member(report, "sheets"); sheets && sheets->is_object()) {
    for (auto it = sheets->begin(); it != sheets->end(); ++it) {
      const Json& s = it.value();
      if (!s.is_object()) continue;
      append_logs(res.logs, member(s, "logs"));
      if (const Json* st = member(s, "stats"); st && st->is_object()) {
        // Sections may each report their own figures; the largest is kept, not the sum.
        if (const Json* v = member(*st, "detect_window_rows"); v && v->is_number()) dwr = std::max(dwr, as_int(*v));
        if (const Json* v = member(*st, "read_rows"); v && v->is_number()) rr = std::max(rr, as_int(*v));
      }
      if (const Json* r = member(s, "rows"); r && r->is_number()) res.rows = std::max(res.rows, as_int(*r));
      if (const Json* p = member(s, "payload"); p && p->is_object() && !p->empty()) {
        auto [kind, index] = classify_report_section(it.key());
        if (kind == 1 || kind == 2) payloads[index] = *p;
      }
    }
  }
  if (auto it = payloads.find(wanted); it != payloads.end()) {
    res.formats = it->second;
  } else if (!payloads.empty()) {
    std::map<int64_t, int64_t> score;
    // Sheets are scored by area. If sheet 5 is wanted but only 0 (10 by 3) and 1 (50 by 4) have
    // payloads, the scores are 30 and 200 and sheet 1 is used.
    for (const auto& e : collect_sheet_data(report, "")) score[e.sd.index] = e.sd.rows * e.sd.columns;
    int64_t best_index = payloads.begin()->first, best = -1;
    for (const auto& [idx, p] : payloads) {
      int64_t sc = score.count(idx) ? score[idx] : 0;
      // Starting from -1 lets a sheet with score 0 qualify, and the strict comparison gives a tie
      // to the lower number.
      if (sc > best) {
        best = sc;
        best_index = idx;
      }
    }
    res.formats = payloads[best_index];
  }
  // True for null as well as for an empty object, so this covers a report without usable section
  // payloads. The first object found is taken, even if it is empty.
  if (res.formats.empty()) {
    if (const Json* dp = member(report, "demo_payloads"); dp && dp->is_object()) {
      for (auto it = dp->begin(); it != dp->end(); ++it) {
        if (it->is_object()) {
          res.formats = *it;
          break;
        }
      }
    }
  }
  if (const Json* j = member(res.formats, "json"); j && j->is_string() && !j->get_ref<const std::string&>().empty()) {
    // A preview that cannot be parsed leaves the list empty and does not make the whole result
    // fail.
    if (auto rows = parse_ordered_preview(j->get<std::string>())) res.preview = std::move(*rows);
  }
  append_logs(res.logs, member(report, "global_logs"));
  if (detect_window_rows) *detect_window_rows = dwr;
  if (read_rows) *read_rows = rr;
  // When no section reported its rows, the number of preview rows stands in.
  if (res.rows == 0) res.rows = static_cast<int64_t>(res.preview.size());
  return res;
}

}  // namespace gw::web
