// The gateway's preset date formats and number rules (custom_dates.json, custom_floats.json in
// app.default_config_path), loaded once per process and then only read.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "jobopts/job_validate.h"
#include "util/log.h"

namespace gw::jobopts {

namespace fs = std::filesystem;

namespace {

// mu is held while the lists are loaded or reset. The getters take no lock and hand out
// references, so loading must have finished before the lists are read.
struct Presets {
  std::mutex mu;
  bool loaded = false;
  std::vector<std::string> dates;
  std::vector<nlohmann::json> floats;
};

// The object is never deleted, so references to its lists stay usable during static destruction at
// exit.
Presets& presets() {
  static Presets* p = new Presets();
  return *p;
}

// An empty file yields an empty string, which the JSON parse of the callers then refuses.
Result<std::string> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return make_error("open " + path + ": cannot read");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Status validate_within_root(const std::string& root, const std::string& path) {
  std::error_code ec;
  fs::path abs_root = fs::absolute(root, ec).lexically_normal();
  fs::path abs_path = fs::absolute(path, ec).lexically_normal();
  // canonical follows symbolic links but needs an existing path; for a file that is absent the
  // normalised absolute path is compared instead.
  fs::path resolved = fs::canonical(abs_path, ec);
  if (ec) resolved = abs_path;
  // Normalising "./config/" keeps its final slash, which has to go before the comparison below
  // adds its own.
  std::string r = abs_root.string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  std::string p = resolved.string();
  // The added slash keeps the match on whole folder names: with root /srv/config,
  // /srv/config/a.json passes and /srv/config2/a.json does not.
  if (p == r || p.rfind(r + "/", 0) == 0) return {};
  return make_error("path " + path + " is outside config root " + root);
}

// Takes the value under key from each object of the array, in file order with duplicates kept.
// Everything is checked before anything is collected, so one non-string value, even under another
// key, refuses the whole list.
Result<std::vector<std::string>> load_json_list(const std::string& path, const std::string& key) {
  GW_ASSIGN_OR_RETURN(std::string text, read_all(path));
  std::vector<std::string> out;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return make_error("json: cannot unmarshal into []map[string]string");
    for (const auto& e : j) {
      if (!e.is_object()) return make_error("json: cannot unmarshal into []map[string]string");
      for (auto it = e.begin(); it != e.end(); ++it) {
        if (!it.value().is_string()) return make_error("json: cannot unmarshal into []map[string]string");
      }
    }
    for (const auto& e : j) {
      // An object without the key is skipped: [{"f":"a"},{"g":"b"}] read with key "f" gives just
      // "a".
      if (auto it = e.find(key); it != e.end()) out.push_back(it->get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  }
  return out;
}

// Checks only that the top level is an array; its elements are passed on with whatever JSON type
// they have.
Result<std::vector<nlohmann::json>> load_json_list_raw(const std::string& path) {
  GW_ASSIGN_OR_RETURN(std::string text, read_all(path));
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return make_error("json: cannot unmarshal into []json.RawMessage");
    return std::vector<nlohmann::json>(j.begin(), j.end());
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  }
}

void load_validator_presets(const std::string& configured_root) {
  Presets& p = presets();
  std::lock_guard lk(p.mu);
  if (p.loaded) return;
  // Set before any work, so a failed load is not tried again by later calls.
  p.loaded = true;
  std::string root = configured_root;
  if (root.empty()) root = "./config/";
  std::string dates = (fs::path(root) / "custom_dates.json").string();
  std::string floats = (fs::path(root) / "custom_floats.json").string();
  if (Status st = validate_within_root(root, dates); !st.ok()) {
    log::printf("[validator] invalid dates path: {}", st.error().message());
    return;
  }
  if (Status st = validate_within_root(root, floats); !st.ok()) {
    log::printf("[validator] invalid floats path: {}", st.error().message());
    return;
  }
  // The two files are independent here: one that is missing or malformed leaves its own list
  // empty, without a log line, and the other still loads.
  if (auto d = load_json_list(dates, "f"); d.ok()) p.dates = std::move(*d);
  if (auto f = load_json_list_raw(floats); f.ok()) p.floats = std::move(*f);
  if (!p.dates.empty()) log::printf("Loaded {} date formats from {}", p.dates.size(), dates);
  if (!p.floats.empty()) log::printf("Loaded {} float rules from {}", p.floats.size(), floats);
}

const std::vector<std::string>& preset_date_formats() { return presets().dates; }
const std::vector<nlohmann::json>& preset_float_rules() { return presets().floats; }

void reset_validator_presets_for_tests() {
  Presets& p = presets();
  std::lock_guard lk(p.mu);
  p.loaded = false;
  p.dates.clear();
  p.floats.clear();
}

}  // namespace gw::jobopts
