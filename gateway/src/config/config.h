// The gateway's settings store: typed values addressed by case-insensitive dotted keys, read from
// three layers (bound environment variables, the configuration file, built-in defaults; highest
// first). Filled once at start-up by init_config() and only read afterwards, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace gw::config {

using Value = std::variant<std::string, int64_t, double, bool>;
using EnvSource = std::function<std::optional<std::string>(const std::string&)>;

class Store {
 public:
  Store();

  void set_default(const std::string& key, Value v);
  void bind_env(const std::string& key, std::vector<std::string> names);
  void set_file_values(std::map<std::string, Value> values);  // keys already lower-case, dotted
  // Where environment variables come from (the process environment unless replaced, e.g. in tests).
  void set_env_source(EnvSource src) { env_ = std::move(src); }

  // The value of the highest layer that holds one.
  std::optional<Value> lookup(const std::string& key) const;
  bool is_set(const std::string& key) const { return lookup(key).has_value(); }
  // Whether the file or a bound variable holds a value (the built-in default does not count).
  bool configured(const std::string& key) const;

  std::string get_string(const std::string& key) const;
  int64_t get_int(const std::string& key) const;
  double get_float(const std::string& key) const;
  bool get_bool(const std::string& key) const;
  std::chrono::nanoseconds get_duration(const std::string& key) const;

  // The key's boolean when set, else `def`.
  bool bool_with_default(const std::string& key, bool def) const;
  // The key's integer when set and above 0, else `def`.
  int64_t int_with_default(const std::string& key, int64_t def) const;

 private:
  std::map<std::string, Value> defaults_;
  std::map<std::string, std::vector<std::string>> bindings_;
  std::map<std::string, Value> file_;
  EnvSource env_;
};

// Conversions used by the typed reads (exposed for tests).
bool to_bool(const Value& v);
int64_t to_int(const Value& v);
double to_float(const Value& v);
std::string to_string(const Value& v);
std::chrono::nanoseconds to_duration(const Value& v);

// Registers every built-in default and environment binding of the gateway.
void register_defaults(Store& s);

// Reads the first configuration file named `config` with a known extension from `dir` into `s`.
// Returns false in `found` when there is none. A file that exists but cannot be read or parsed, or
// has an unsupported format, is an error whose message is the reader's text.
Status load_file(Store& s, const std::string& dir, bool* found, std::string* path_out = nullptr);

// The process-wide store.
Store& global();
inline Store& cfg() { return global(); }

// Start-up loading: defaults, bindings, the file in the working directory. A fatal condition logs
// the Russian line and ends the process with status 1.
void init_config();

}  // namespace gw::config
