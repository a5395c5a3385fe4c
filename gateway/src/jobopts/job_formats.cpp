// Fixed name sets and the small checks and mappings of the job configuration.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/text/strings.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"
#include "util/log.h"

namespace gw::jobopts {

// The list is built once, on the first call, and the reference stays good afterwards. Entries must
// be lower case, because the lookups compare them directly with lowered input.
const std::vector<std::string>& read_formats() {
  static const std::vector<std::string> v = {"xlsx", "xlsm", "xlsb",    "xls",     "csv", "jsonl",
                                             "ndjson", "json", "ods", "parquet", "1c_vt"};
  return v;
}

namespace {
// The argument must already be lowered. "1c_vt" itself is missing here because it is a regular
// entry of read_formats().
bool is_read_alias(std::string_view lower) { return lower == "vt" || lower == "1cvt" || lower == "1c_value_table"; }
}  // namespace

// Some entries have capitals, so lookups lower both sides. The spelling given here is the one that
// ends up in the configuration.
const std::vector<std::string>& write_formats() {
  static const std::vector<std::string> v = {"1c_VT", "1c_value_table", "csv",   "json",    "jsonb", "json1c",
                                             "1c_json", "xml",          "xml1c", "1c_xml", "parquet", "xlsx"};
  return v;
}

// Only the part after the last dot counts: "Report.XLSX" gives "xlsx", while "data.csv.gz" looks
// up "gz" and gives an empty result. Empty means that no format could be told, and resolve_formats
// decides what follows.
std::string format_from_file_name(std::string_view name) {
  size_t dot = name.rfind('.');
  // A name without a dot, or with the dot as its last character, has no extension.
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return {};
  std::string ext = str::lower(name.substr(dot + 1));
  for (const auto& f : read_formats()) {
    if (f == ext) return f;
  }
  if (is_read_alias(ext)) return "1c_vt";
  return {};
}

// " XLSX " becomes "xlsx" and "1CVT" becomes "1c_vt". An unknown name comes back trimmed in its
// own case and without an error, so the caller has to check membership first.
std::string canonical_read_format(std::string_view f) {
  std::string t = str::trimmed(f);
  if (t.empty()) return t;
  std::string l = str::lower(t);
  if (is_read_alias(l)) return "1c_vt";
  for (const auto& n : read_formats()) {
    if (n == l) return n;
  }
  return t;
}

// "1C_vt" becomes "1c_VT". An unknown name is returned trimmed, which is how "demo" gets through
// after resolve_formats has accepted it.
std::string canonical_write_format(std::string_view f) {
  std::string t = str::trimmed(f);
  if (t.empty()) return t;
  std::string l = str::lower(t);
  for (const auto& n : write_formats()) {
    if (str::lower(n) == l) return n;
  }
  return t;
}

// Case and outer blanks are ignored, so " Int64 " passes. An empty type is refused. The caller's
// value is only checked, not rewritten.
bool column_type_allowed(std::string_view t) {
  static const char* kTypes[] = {"str", "string", "int", "int64", "float", "float64", "f64", "date", "bool", "boolean"};
  std::string l = str::lower(str::trimmed(t));
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* k) { return l == k; });
}

// This only feeds the error text. check_plugins compares against its own "transform" literal, so a
// new module has to be added in both places.
std::string available_plugin_modules() { return "transform"; }

// An empty result means "not an archive", and that covers "none", an empty setting and unknown
// names.
std::string archive_compression_ext(std::string_view compression) {
  std::string c = str::lower(str::trimmed(compression));
  if (c == "zip") return "zip";
  if (c == "gzip" || c == "gz") return "gz";
  return {};
}

// The result is a value for the compression setting and not an extension: ".gz" gives "gzip".
std::string detect_input_compression(std::string_view file_name) {
  std::string n = str::lower(str::trimmed(file_name));
  // The size test comes first, since for a name shorter than the suffix the unsigned subtraction
  // would wrap.
  auto ends = [&](std::string_view suf) { return n.size() >= suf.size() && n.compare(n.size() - suf.size(), suf.size(), suf) == 0; };
  if (ends(".zip")) return "zip";
  if (ends(".gz")) return "gzip";
  return {};
}

Status validate_input_file_name(std::string_view name) {
  if (name.empty()) return {};
  // The limit is in bytes: 255 pass and 256 do not. A Cyrillic letter takes two bytes in UTF-8, so
  // 128 of them are already too many.
  if (name.size() >= 256) return make_error("input.file_name is too long");
  // The two dots are refused anywhere in the name, so "a..csv" fails too.
  if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return make_error("input.file_name contains invalid characters (запрещены '/', '\\' и path traversal '..')");
  }
  return {};
}

Status compile_header_pattern(std::string_view pattern) {
  // The jobs' dialect: \uXXXX escapes and (?<name>...) groups; everything else is RE2 syntax.
  std::string p;
  p.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      if (pattern[i + 1] == 'u' && i + 5 < pattern.size() &&
          std::all_of(pattern.begin() + i + 2, pattern.begin() + i + 6, hex)) {
        p += "\\x{";
        p.append(pattern.substr(i + 2, 4));
        p += '}';
        i += 5;
        continue;
      }
      p += c;
      p += pattern[++i];
      continue;
    }
    // (?<name> becomes (?P<name>. The lookbehind openings (?<= and (?<! are left as they are, and
    // RE2 then reports them as errors.
    if (c == '(' && pattern.substr(i, 3) == "(?<" && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
        pattern[i + 3] != '!') {
      p += "(?P<";
      i += 2;
      continue;
    }
    p += c;
  }
  RE2::Options opts;
  // The error text goes back to the caller, so RE2 need not log it as well.
  opts.set_log_errors(false);
  // The budget is 8 MiB. A pattern whose program does not fit makes ok() false and is refused like
  // a syntax error.
  opts.set_max_mem(8 << 20);
  RE2 re(p, opts);
  if (!re.ok()) return make_error(re.error());
  return {};
}

bool rule_compatible_with_separator(std::string_view pattern,
                                    const std::vector<std::pair<std::string, std::string>>& repl,
                                    std::string_view sep) {
  for (const auto& [from, to] : repl) {
    // With separator ".", the pair "," to "." is refused because it would make a decimal point of
    // another character. With ",", the same pair passes.
    if (from != sep && to == ".") return false;
    // Deleting the separator would join the whole and fractional digits, as in 1,5 becoming 15.
    if (from == sep && to.empty()) return false;
  }
  // Replacements that pass settle the matter; the pattern is looked at only when there are none.
  if (!repl.empty()) return true;
  std::string_view other = sep == "," ? "." : ",";
  // With ",", a pattern like \d+\.\d+ mentions only the other sign and is refused. \d+ mentions
  // neither and passes.
  return !(pattern.find(sep) == std::string_view::npos && pattern.find(other) != std::string_view::npos);
}

std::vector<nlohmann::json> apply_decimal_separator(const std::vector<nlohmann::json>& rules, std::string_view sep_in) {
  std::string sep = str::trimmed(sep_in);
  // Without a recognised separator there is nothing to filter by, so the list is returned
  // unchanged.
  if ((sep != "," && sep != ".") || rules.empty()) return rules;
  std::vector<nlohmann::json> kept;
  for (const auto& r : rules) {
    // A rule that is not an object cannot be judged, so it is kept.
    if (!r.is_object()) {
      kept.push_back(r);
      continue;
    }
    std::string pattern;
    if (auto it = r.find("pattern"); it != r.end() && it->is_string()) pattern = it->get<std::string>();
    std::vector<std::pair<std::string, std::string>> repl;
    if (auto it = r.find("replaces"); it != r.end() && it->is_object()) {
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (m.value().is_string()) repl.emplace_back(m.key(), m.value().get<std::string>());
      }
    }
    if (rule_compatible_with_separator(pattern, repl, sep)) kept.push_back(r);
  }
  // If no rule fits, the full list is returned below, so filtering never turns a non-empty list
  // into an empty one.
  if (!kept.empty()) {
    if (kept.size() != rules.size()) {
      log::printf("[validator] float_decimal_separator={}: применено {} правил из {}", str::quoted(sep_in), kept.size(),
                  rules.size());
    }
    return kept;
  }
  log::printf("[validator] float_decimal_separator={}: совместимых правил нет, набор оставлен без изменений",
              str::quoted(sep_in));
  return rules;
}

}  // namespace gw::jobopts
