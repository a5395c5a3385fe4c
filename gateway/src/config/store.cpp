// Layer look-up and the typed conversions of the settings store.
#include "config/config.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/strings.h"

namespace gw::config {

namespace {

// Resolves settings by key through layers and converts whatever it finds to the type the caller
// asked for. Setters fill the default, file and environment-binding maps. Every getter goes
// through lookup, which takes the first layer holding a value, and passes the result to the
// matching to_* function. Environment values arrive as text, so those functions also parse
// strings, and text they cannot read becomes zero or false instead of an error. Nothing here locks
// the maps, so fill them before threads start reading.
std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Strict integer text: optional sign, digits, optionally "." and digits (dropped).
std::optional<int64_t> parse_int_text(std::string_view s) {
  // Returns nullopt unless the whole text matches: "-12.7" gives -12, while "12.", ".5" and "12 "
  // are refused.
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  size_t digits_start = i;
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so that v * 10 + 9 still fits; the largest magnitude accepted is
    // 9223372036854775799.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (i == digits_start) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != '.') return std::nullopt;
    ++i;
    size_t frac_start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    }
    if (i == frac_start || i != s.size()) return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<double> parse_float_text(const std::string& s) {
  // strtod skips leading white space by itself, so it has to be refused here to keep the match
  // strict.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Requires the number to reach the end of the text; "1.5x" stops early and is refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

Store::Store() : env_(process_env) {}

void Store::set_default(const std::string& key, Value v) { defaults_[str::lower(key)] = std::move(v); }

void Store::bind_env(const std::string& key, std::vector<std::string> names) {
  bindings_[str::lower(key)] = std::move(names);
}

// Replaces the whole file layer. Keys are stored as given but looked up in lower case, so they
// must arrive in lower case.
void Store::set_file_values(std::map<std::string, Value> values) { file_ = std::move(values); }

// Precedence is environment, file, derived default, registered default. Bound variable names are
// tried in their order in the binding.
std::optional<Value> Store::lookup(const std::string& key_in) const {
  std::string key = str::lower(key_in);
  if (auto b = bindings_.find(key); b != bindings_.end()) {
    for (const auto& name : b->second) {
      auto v = env_(name);
      // An empty variable counts as unset, so it cannot blank out a file value.
      if (v && !v->empty()) return Value(*v);
    }
  }
  if (auto f = file_.find(key); f != file_.end()) return f->second;
  // Derived default: log rows are kept 90 days when anonymisation is on, else 0.
  if (key == "app.retention_logs_days") return Value(int64_t{get_bool("app.anonymize_logs") ? 90 : 0});
  if (auto d = defaults_.find(key); d != defaults_.end()) return d->second;
  return std::nullopt;
}

// Tells whether the environment or the file supplies the key; defaults, registered or derived, do
// not count.
bool Store::configured(const std::string& key_in) const {
  std::string key = str::lower(key_in);
  if (auto b = bindings_.find(key); b != bindings_.end()) {
    for (const auto& name : b->second) {
      if (auto v = env_(name); v && !v->empty()) return true;
    }
  }
  return file_.count(key) > 0;
}

std::string Store::get_string(const std::string& key) const {
  auto v = lookup(key);
  return v ? to_string(*v) : std::string();
}
int64_t Store::get_int(const std::string& key) const {
  auto v = lookup(key);
  return v ? to_int(*v) : 0;
}
double Store::get_float(const std::string& key) const {
  auto v = lookup(key);
  return v ? to_float(*v) : 0.0;
}
bool Store::get_bool(const std::string& key) const {
  auto v = lookup(key);
  return v ? to_bool(*v) : false;
}
std::chrono::nanoseconds Store::get_duration(const std::string& key) const {
  auto v = lookup(key);
  return v ? to_duration(*v) : std::chrono::nanoseconds(0);
}

bool Store::bool_with_default(const std::string& key, bool def) const {
  auto v = lookup(key);
  return v ? to_bool(*v) : def;
}

// Zero, negative and unreadable values also yield def, so this suits only settings that must be
// positive.
int64_t Store::int_with_default(const std::string& key, int64_t def) const {
  auto v = lookup(key);
  if (!v) return def;
  int64_t n = to_int(*v);
  return n > 0 ? n : def;
}

bool to_bool(const Value& v) {
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto i = std::get_if<int64_t>(&v)) return *i != 0;
  if (auto d = std::get_if<double>(&v)) return *d != 0.0;
  const std::string& s = std::get<std::string>(v);
  // The spelling must match exactly: "yes", "on" and " true" are all false.
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

int64_t to_int(const Value& v) {
  if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) {
    // Casting NaN or a double outside the int64_t range is undefined; the bound sits just below
    // 2^63, about 9.22e18.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(*d));
  }
  return parse_int_text(std::get<std::string>(v)).value_or(0);
}

double to_float(const Value& v) {
  if (auto b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (auto i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&v)) return *d;
  return parse_float_text(std::get<std::string>(v)).value_or(0.0);
}

std::string to_string(const Value& v) {
  if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return std::get<std::string>(v);
}

// Bare numbers are nanoseconds. Text that is empty, has an unknown unit or lacks one after a
// fraction gives 0.
std::chrono::nanoseconds to_duration(const Value& v) {
  using std::chrono::nanoseconds;
  if (auto i = std::get_if<int64_t>(&v)) return nanoseconds(*i);
  if (auto d = std::get_if<double>(&v)) return nanoseconds(static_cast<int64_t>(*d));
  if (std::get_if<bool>(&v)) return nanoseconds(0);
  std::string s(str::trim(std::get<std::string>(v)));
  if (s.empty()) return nanoseconds(0);
  // "1500" ends here as 1500 ns; "1.5" is kept out by its point and then fails below for want of a
  // unit.
  if (auto n = parse_int_text(s); n && s.find('.') == std::string::npos) return nanoseconds(*n);
  // Sequence of <number><unit>, optionally signed: "1h30m", "500ms", "1.5s".
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  long double total = 0;
  bool any = false;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == start) return nanoseconds(0);
    long double num = std::strtold(s.substr(start, i - start).c_str(), nullptr);
    size_t ustart = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string unit = s.substr(ustart, i - ustart);
    long double mul;
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mul = 1e3;
    else if (unit == "ms") mul = 1e6;
    else if (unit == "s") mul = 1e9;
    else if (unit == "m") mul = 60e9;
    else if (unit == "h") mul = 3600e9;
    else return nanoseconds(0);
    // For "1h30m" the total grows from 3.6e12 to 5.4e12 ns. One bad pair discards the whole sum.
    total += num * mul;
    any = true;
  }
  if (!any) return nanoseconds(0);
  return nanoseconds(static_cast<int64_t>(neg ? -total : total));
}

Store& global() {
  // Allocated on first use and not deleted, so it stays usable while other static objects are
  // destroyed at exit.
  static Store* s = new Store();
  return *s;
}

}  // namespace gw::config
