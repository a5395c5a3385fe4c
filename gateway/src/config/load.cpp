// Reading the configuration file: the first of config.{json,toml,yaml,yml,...} in the directory,
// flattened into dotted lower-case keys. YAML, JSON, TOML and environment-file forms are read;
// the other listed extensions are refused as unsupported.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "base/text/strings.h"
#include "config/config.h"
#include "config/settings.h"
#include "util/log.h"

namespace gw::config {

namespace {

using FlatMap = std::map<std::string, Value>;

// Only k is lowercased, because prefix was built by earlier calls and is lowercase already:
// "server" and "Host" give "server.host". Names that differ only in case therefore share one flat
// key, and a key written with its dot, "server.host", lands in the same place as the nested form.
std::string join_key(const std::string& prefix, const std::string& k) {
  std::string lk = str::lower(k);
  return prefix.empty() ? lk : prefix + "." + lk;
}

// Plain YAML scalars resolve to booleans and numbers (YAML 1.2 core schema); quoted ones stay text.
Value yaml_scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // yaml-cpp tags a plain scalar "?", so a quoted "8080" returns here as text while a bare 8080
  // goes on to become an integer.
  if (n.Tag() != "?") return s;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // On empty text strtoll consumes nothing and end would equal the end of the string, which the
  // test below would take for a valid 0.
  if (!s.empty()) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // reject good numbers. An integer too large for 64 bits fails the errno test and is tried as a
    // double instead.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (end == s.c_str() + s.size() && errno == 0 && s.find('.') == std::string::npos) return int64_t{v};
    bool numeric = s.find_first_of("0123456789") != std::string::npos &&
                   s.find_first_not_of("0123456789+-.eE") == std::string::npos;
    if (numeric) {
      double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size()) return d;
    }
  }
  return s;
}

// Recurses through mappings, carrying the dotted path in prefix, and writes only at leaves. A
// mapping key that is itself a list or mapping makes as<std::string>() throw, which load_file
// turns into an error.
void flatten_yaml(const YAML::Node& n, const std::string& prefix, FlatMap& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) flatten_yaml(kv.second, join_key(prefix, kv.first.as<std::string>()), out);
  } else if (n.IsScalar()) {
    // A plain null leaves the key out of the map instead of storing empty text, so the file gives
    // no value for it; a quoted "null" is kept as text.
    if (n.Tag() == "?" && (n.Scalar() == "~" || n.Scalar() == "null" || n.Scalar() == "Null" ||
                           n.Scalar() == "NULL" || n.Scalar().empty())) {
      return;
    }
    out[prefix] = yaml_scalar(n);
  } else if (n.IsSequence()) {
    // Lists are written as comma-separated text, the form the list-valued keys expect.
    std::vector<std::string> items;
    for (const auto& it : n) {
      // Nested lists and mappings inside a list are skipped: [a, {b: 1}, c] is stored as "a,c".
      if (it.IsScalar()) items.push_back(it.Scalar());
    }
    out[prefix] = str::join(items, ",");
  }
}

// JSON values carry their own types, so no text is interpreted here. A null matches no branch and
// leaves its key out, as in the YAML form.
void flatten_json(const nlohmann::json& j, const std::string& prefix, FlatMap& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) flatten_json(it.value(), join_key(prefix, it.key()), out);
  } else if (j.is_boolean()) {
    out[prefix] = j.get<bool>();
  } else if (j.is_number_integer()) {
    out[prefix] = j.get<int64_t>();
  } else if (j.is_number_float()) {
    out[prefix] = j.get<double>();
  } else if (j.is_string()) {
    out[prefix] = j.get<std::string>();
  } else if (j.is_array()) {
    std::vector<std::string> items;
    // dump() would put quotes round a string, so strings are taken directly and the rest as JSON
    // text: ["a", 1, true] becomes "a,1,true".
    for (const auto& it : j) items.push_back(it.is_string() ? it.get<std::string>() : it.dump());
    out[prefix] = str::join(items, ",");
  }
}

// Dates and times match none of the branches, so such keys are not stored.
void flatten_toml(const toml::node& n, const std::string& prefix, FlatMap& out) {
  if (auto t = n.as_table()) {
    for (auto&& [k, v] : *t) flatten_toml(v, join_key(prefix, std::string(k.str())), out);
  } else if (auto b = n.as_boolean()) {
    out[prefix] = b->get();
  } else if (auto i = n.as_integer()) {
    out[prefix] = int64_t{i->get()};
  } else if (auto f = n.as_floating_point()) {
    out[prefix] = f->get();
  } else if (auto s = n.as_string()) {
    out[prefix] = s->get();
  } else if (auto a = n.as_array()) {
    std::vector<std::string> items;
    for (auto&& it : *a) {
      if (auto s2 = it.as_string()) items.push_back(s2->get());
    }
    out[prefix] = str::join(items, ",");
  }
}

// Every value stays text, and names are only lowercased: SERVER_PORT becomes server_port, with the
// underscore kept. Parsing stops at the first bad line, leaving earlier entries in out, so the
// caller must discard it on error.
Status parse_env_file(const std::string& text, FlatMap& out) {
  std::istringstream in(text);
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    std::string_view l = str::trim(line);
    if (l.empty() || l[0] == '#') continue;
    if (str::starts_with(l, "export ")) l = str::trim(l.substr(7));
    // The first '=' splits the line, so a value may contain more of them: dsn=a=b gives "a=b".
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) return make_error("line " + std::to_string(no) + ": missing '='");
    std::string key = str::lower(str::trim(l.substr(0, eq)));
    std::string_view val = str::trim(l.substr(eq + 1));
    // The length test stops a lone quote from counting as its own pair, which would make size() -
    // 2 wrap round. Trimming came first, so blanks inside the quotes survive.
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
      val = val.substr(1, val.size() - 2);
    }
    out[key] = std::string(val);
  }
  return {};
}

}  // namespace

// A missing file is success with *found false; path_out is written only when a file was found, and
// even if reading it then fails.
Status load_file(Store& s, const std::string& dir, bool* found, std::string* path_out) {
  static const char* exts[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop",
                               "hcl", "tfvars", "dotenv", "env", "ini"};
  *found = false;
  std::string path, ext;
  // List order is precedence: with both config.json and config.yaml present, only the JSON file is
  // read, and nothing is merged.
  for (const char* e : exts) {
    std::filesystem::path p = std::filesystem::path(dir) / (std::string("config.") + e);
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) {
      path = p.string();
      ext = e;
      break;
    }
  }
  if (path.empty()) return {};
  *found = true;
  if (path_out) *path_out = path;

  std::ifstream f(path, std::ios::binary);
  if (!f) return make_error("open " + path + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << f.rdbuf();
  if (f.bad()) return make_error("read " + path + ": " + std::strerror(errno));
  std::string text = buf.str();

  FlatMap flat;
  try {
    if (ext == "yaml" || ext == "yml") {
      YAML::Node root = YAML::Load(text);
      // An empty or null document is accepted and yields no values; a bare list or scalar at the
      // top has no key to be stored under.
      if (root && !root.IsNull() && !root.IsMap()) return make_error("yaml: top level is not a mapping");
      flatten_yaml(root, "", flat);
    } else if (ext == "json") {
      auto j = nlohmann::json::parse(text);
      if (!j.is_object()) return make_error("json: top level is not an object");
      flatten_json(j, "", flat);
    } else if (ext == "toml") {
      toml::table t = toml::parse(text, path);
      flatten_toml(t, "", flat);
    } else if (ext == "dotenv" || ext == "env") {
      GW_RETURN_IF_ERROR(parse_env_file(text, flat));
    } else {
      return make_error("Unsupported Config Type \"" + ext + "\"");
    }
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  // Reached only after the whole file has parsed, so an error never hands the store half a file.
  s.set_file_values(std::move(flat));
  return {};
}

// Order matters: defaults and file values must be in the store before load_settings() copies them
// into the typed snapshot. An unreadable file ends the process, while an absent one is normal.
void init_config() {
  Store& s = global();
  register_defaults(s);
  bool found = false;
  Status st = load_file(s, ".", &found);
  if (!st.ok()) {
    log::printf("Не удалось прочитать config.yaml: {} (исправьте файл или удалите его, чтобы использовать "
                "значения по умолчанию)",
                st.error().message());
    std::exit(1);
  }
  if (!found) log::line("Notice: config.yaml not found, using defaults");
  load_settings();
}

}  // namespace gw::config
