// Core settings: once-per-process loading from the search order, dotted-key lookups with per-type
// qualification, reload and the test hook.
#include "settings/core_settings.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logging/diag_log.h"
#include "base/text/utf8.h"
#include "settings/core_options.h"
#include "settings/settings_table.h"

namespace gw::settings {

namespace {

constexpr std::string_view kTarget = "gridwell_core::settings";

// The order is the precedence: the first place that loads supplies the whole table, and files are
// not merged. A setting absent from that file falls to its default even if a later file has it.
const std::vector<std::string>& search_places() {
  static const std::vector<std::string> kPlaces = {"/etc/core/config.toml", "/usr/local/etc/core/config.toml",
                                                  "./core.toml", "./config/core_config.toml"};
  return kPlaces;
}

const std::vector<std::string>& reload_places() {
  static const std::vector<std::string> kPlaces = {"/etc/core/config.toml", "/usr/local/etc/core/config.toml",
                                                  "./core.toml", "./config/core.toml"};
  return kPlaces;
}

// `mu` guards the two pointers, not what they point to. The pointed-to objects are const, so a
// reader needs the lock just long enough to copy a pointer.
struct Global {
  std::shared_mutex mu;
  SettingsPtr table;
  std::shared_ptr<const CoreSettings> typed;  // read from `table` whenever it is replaced
};

Global& global() {
  // Built on the first call, so it exists even when another file's static initialiser asks for a
  // setting.
  static Global g;
  return g;
}

// Replaces the table and its typed reading together (the caller holds no lock).
void install(SettingsPtr table) {
  // Built before the lock is taken, so readers wait just for two pointer moves. It must also come
  // before `table` is moved away, and `table` must not be null.
  auto typed = std::make_shared<const CoreSettings>(CoreSettings::from_table(*table));
  // Both pointers change under one exclusive lock. A caller that fetches the table and the typed
  // settings in two calls can still get them from either side of a reload.
  std::unique_lock lock(global().mu);
  global().table = std::move(table);
  global().typed = std::move(typed);
}

std::once_flag g_load_once;

void ensure_loaded() {
  // Threads that arrive during the first load wait for it to finish. Nothing inside may call
  // `core_config` or `core_settings`, since they would enter the same flag again; `from_table`
  // therefore uses the look-ups that take an explicit table.
  std::call_once(g_load_once, [] {
    install(load_core_config_from(search_places()));
  });
}

// The node at a dotted key: split at every '.', each further part a member of a table.
const toml::node* find_node(const SettingsTable& t, std::string_view key) {
  // For "type_detection.sample_size" the first round finds the dot at 14 and steps into the table
  // "type_detection"; the second starts at 15, finds no dot and returns the node "sample_size".
  // The result points into `t` and is valid as long as `t` lives.
  const toml::table* current = &t.table;
  size_t pos = 0;
  while (true) {
    const size_t dot = key.find('.', pos);
    const std::string_view part = key.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    const toml::node* node = current->get(part);
    if (node == nullptr) return nullptr;
    // The last part may be a node of any type, a table included; the callers check the type.
    if (dot == std::string_view::npos) return node;
    // A middle part must be a table. With `a = 1`, the key "a.b" ends here with null, just like a
    // missing key.
    current = node->as_table();
    if (current == nullptr) return nullptr;
    pos = dot + 1;
  }
}

std::optional<double> number_at(const SettingsTable& t, std::string_view key) {
  const toml::node* n = find_node(t, key);
  if (n == nullptr) return std::nullopt;
  // TOML keeps 1 and 1.0 apart, so both types are tried; a threshold written as 1 is read as 1.0.
  if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
  if (const auto* f = n->as_floating_point()) return f->get();
  return std::nullopt;
}

}  // namespace

SettingsPtr parse_core_config_text(std::string_view text, std::string_view source) {
  if (!is_valid_utf8(text)) return nullptr;
#if TOML_EXCEPTIONS
  // The TOML library reports a syntax error by exception or by a result object, depending on how
  // it is built. Both branches turn it into null.
  try {
    auto table = toml::parse(text, source);
    return std::make_shared<const SettingsTable>(SettingsTable{std::move(table)});
  } catch (const toml::parse_error&) {
    return nullptr;
  }
#else
  auto result = toml::parse(text, source);
  if (!result) return nullptr;
  return std::make_shared<const SettingsTable>(SettingsTable{std::move(result).table()});
#endif
}

SettingsPtr load_core_config_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  std::string text;
  char buf[16384];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // `fread` returns 0 at the end and on an error alike, so the stream has to be asked, and before
  // `fclose` makes `f` invalid.
  const bool failed = std::ferror(f) != 0;  // e.g. a directory: opens, then fails to read
  std::fclose(f);
  // Text read before the error is dropped; a cut-off file could still parse and pass for a
  // complete one.
  if (failed) return nullptr;
  return parse_core_config_text(text, path);
}

std::optional<std::pair<SettingsPtr, std::string>> load_first_core_config(const std::vector<std::string>& places) {
  for (const auto& place : places) {
    // A place that fails to read or parse is passed over and the search goes on. An empty file
    // parses to an empty table, which is not null, so it ends the search.
    if (auto table = load_core_config_file(place)) return std::make_pair(std::move(table), place);
  }
  return std::nullopt;
}

// The result is not null in either case, which `install` relies on.
SettingsPtr load_core_config_from(const std::vector<std::string>& places) {
  auto found = load_first_core_config(places);
  if (!found) {
    diag::trace(kTarget, "No core config found, using defaults");
    return std::make_shared<const SettingsTable>();
  }
  diag::trace(kTarget, "Core config loaded from: {}", found->second);
  return std::move(found->first);
}

SettingsPtr core_config() {
  ensure_loaded();
  std::shared_lock lock(global().mu);
  // The caller gets a share of the snapshot, so it stays alive and unchanged even if a reload
  // replaces it meanwhile.
  return global().table;
}

std::shared_ptr<const CoreSettings> core_settings() {
  ensure_loaded();
  std::shared_lock lock(global().mu);
  return global().typed;
}

Status reload_core_config() {
  // The first load has to be used up before the new table goes in; otherwise a later first call to
  // `core_config` would run it and overwrite the reloaded settings.
  ensure_loaded();
  auto found = load_first_core_config(reload_places());
  // Nothing has been installed at this point, so a failed reload leaves the current settings in
  // force.
  if (!found) return Error("No valid config found");
  install(std::move(found->first));
  diag::trace(kTarget, "Core config reloaded from: {}", found->second);
  return Status::success();
}

void set_core_config_for_testing(std::string_view toml_text) {
  // As in the reload, this keeps the once-only load from replacing the test's table later.
  ensure_loaded();
  SettingsPtr table = toml_text.empty() ? std::make_shared<const SettingsTable>() : parse_core_config_text(toml_text);
  // A text that does not parse also ends as an empty table, so the hook reports no error and all
  // settings take their defaults.
  if (!table) table = std::make_shared<const SettingsTable>();
  install(std::move(table));
}

// ---- lookups on a snapshot ----

std::string get_string(const SettingsTable& t, std::string_view key, std::string_view def) {
  const toml::node* n = find_node(t, key);
  if (n != nullptr) {
    // There is no conversion: a number or boolean under the key gives `def`.
    if (const auto* s = n->as_string()) return s->get();
  }
  return std::string(def);
}

bool get_bool(const SettingsTable& t, std::string_view key) {
  const toml::node* n = find_node(t, key);
  if (n != nullptr) {
    if (const auto* b = n->as_boolean()) return b->get();
  }
  return false;
}

double get_f64(const SettingsTable& t, std::string_view key, double def) { return number_at(t, key).value_or(def); }

size_t get_usize(const SettingsTable& t, std::string_view key, size_t def) {
  const toml::node* n = find_node(t, key);
  if (n != nullptr) {
    // The sign is checked before the cast, since -1 would otherwise become a huge size. A float
    // such as 200.0 is not an integer node and gives `def` too.
    if (const auto* i = n->as_integer(); i != nullptr && i->get() >= 0) return static_cast<size_t>(i->get());
  }
  return def;
}

float get_f32(const SettingsTable& t, std::string_view key, float def) {
  const auto v = number_at(t, key);
  return v ? static_cast<float>(*v) : def;
}

// True for a node of any type, so the name of a whole section counts as well.
bool has_setting(const SettingsTable& t, std::string_view key) { return find_node(t, key) != nullptr; }

// ---- lookups on the process-wide table ----

std::string get_string(std::string_view key, std::string_view def) { return get_string(*core_config(), key, def); }
// The temporary pointer from `core_config()` lives until the end of the full expression, which
// keeps the dereferenced table valid during the look-up. Each call takes its own snapshot; code
// that needs several values from one state should hold a snapshot and use the other overloads.
bool get_bool(std::string_view key) { return get_bool(*core_config(), key); }
double get_f64(std::string_view key, double def) { return get_f64(*core_config(), key, def); }
size_t get_usize(std::string_view key, size_t def) { return get_usize(*core_config(), key, def); }
float get_f32(std::string_view key, float def) { return get_f32(*core_config(), key, def); }
bool has_setting(std::string_view key) { return has_setting(*core_config(), key); }

}  // namespace gw::settings
