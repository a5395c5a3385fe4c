// Core settings: a TOML table loaded once per process from the first readable, parsable file of
// /etc/core/config.toml, /usr/local/etc/core/config.toml, ./core.toml, ./config/core_config.toml (none:
// all defaults). Values are read by dotted key ("type_detection.sample_size"); a missing key or a value
// of the wrong shape gives the default, never an error. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace gw::settings {

// Opaque holder of a parsed TOML table (defined in settings/settings_table.h).
struct SettingsTable;
using SettingsPtr = std::shared_ptr<const SettingsTable>;

// A snapshot of the process-wide table (loads it on first use).
SettingsPtr core_config();

std::string get_string(std::string_view key, std::string_view def);
bool get_bool(std::string_view key);  // every boolean setting defaults to false
double get_f64(std::string_view key, double def);
size_t get_usize(std::string_view key, size_t def);
float get_f32(std::string_view key, float def);
bool has_setting(std::string_view key);

// The same on an explicit snapshot (tests, or code that reads many keys).
std::string get_string(const SettingsTable& t, std::string_view key, std::string_view def);
bool get_bool(const SettingsTable& t, std::string_view key);
double get_f64(const SettingsTable& t, std::string_view key, double def);
size_t get_usize(const SettingsTable& t, std::string_view key, size_t def);
float get_f32(const SettingsTable& t, std::string_view key, float def);
bool has_setting(const SettingsTable& t, std::string_view key);

// Null when the file cannot be read, is not UTF-8 or does not parse as TOML.
SettingsPtr load_core_config_file(const std::string& path);
// The same for a text already in memory.
SettingsPtr parse_core_config_text(std::string_view toml_text, std::string_view source = "core.toml");
// The first of `places` that loads, with its path; none when no place does.
std::optional<std::pair<SettingsPtr, std::string>> load_first_core_config(const std::vector<std::string>& places);
// The process's first load: the first of `places` that loads (TRACE "Core config loaded from: {}"), or
// an empty table (TRACE "No core config found, using defaults").
SettingsPtr load_core_config_from(const std::vector<std::string>& places);
Status reload_core_config();
// Test hook: replace the process-wide table with the given TOML text (empty: defaults).
void set_core_config_for_testing(std::string_view toml_text);

}  // namespace gw::settings
