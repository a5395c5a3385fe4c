// parse_and_validate_config: the job-options text of a request to a checked, normalised
// FullJobConfig, or a refusal whose kind tells the endpoint how to answer (ValidationError 422,
// UnsupportedFileTypeError 415, anything else 400). Also the format-name sets and mappings, the
// options-text decoding (base64:, base64+zlib:, URL-encoded), the webhook address check and the
// preset date formats and number rules. Thread-safe; the presets load once per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "jobopts/job_config.h"

namespace gw::jobopts {

struct ConfigError {
  enum class Kind { kPlain, kValidation, kUnsupportedFileType };
  Kind kind = Kind::kPlain;
  std::string msg;                    // the text (for kUnsupportedFileType built from detected)
  std::string detected;               // kUnsupportedFileType
  std::vector<std::string> expected;  // kUnsupportedFileType

  static ConfigError plain(std::string m) { return {Kind::kPlain, std::move(m), {}, {}}; }
  static ConfigError validation(std::string m) { return {Kind::kValidation, std::move(m), {}, {}}; }
  static ConfigError unsupported(std::string detected, std::vector<std::string> expected);
};

struct ConfigOutcome {
  FullJobConfig config;
  std::optional<ConfigError> error;
  bool ok() const { return !error.has_value(); }
};

// What the checks read of the gateway's settings.
struct ValidationSettings {
  bool webhook_allow_local = false;  // webhook.allow_local: loopback webhook addresses allowed
  std::string default_config_path;   // app.default_config_path: the folder of the preset files

  static ValidationSettings from(const config::Settings& s) {
    return {s.security.webhook_allow_local, s.conversions.default_config_path};
  }
};

ConfigOutcome parse_and_validate_config(std::string_view text, const ValidationSettings& settings);

// Undoes "base64+zlib:" and "base64:"; any other text is returned unchanged.
Result<std::string> decompress_job_options(std::string_view text);
// True when the options text decodes to {} or null.
bool blank_job_options(std::string_view text);

const std::vector<std::string>& read_formats();
const std::vector<std::string>& write_formats();
std::string format_from_file_name(std::string_view name);
std::string canonical_read_format(std::string_view f);
std::string canonical_write_format(std::string_view f);
bool column_type_allowed(std::string_view t);
std::string available_plugin_modules();
// "zip" / "gz" / "" for a compression name; "zip" / "gzip" / "" for a file name's ending.
std::string archive_compression_ext(std::string_view compression);
std::string detect_input_compression(std::string_view file_name);

Status validate_input_file_name(std::string_view name);
Status validate_webhook_url(std::string_view url, bool allow_local);
bool is_private_or_loopback_ip(std::string_view address);
// Checks a header pattern the way the core compiles it; the error is the compiler's message.
Status compile_header_pattern(std::string_view pattern);

std::vector<nlohmann::json> apply_decimal_separator(const std::vector<nlohmann::json>& rules, std::string_view sep);
bool rule_compatible_with_separator(std::string_view pattern,
                                    const std::vector<std::pair<std::string, std::string>>& repl, std::string_view sep);

// Preset files of `root` (app.default_config_path; "./config/" when empty), loaded on the first call:
// the root of that call holds for the process.
void load_validator_presets(const std::string& root);
const std::vector<std::string>& preset_date_formats();
const std::vector<nlohmann::json>& preset_float_rules();
Status validate_within_root(const std::string& root, const std::string& path);
Result<std::vector<std::string>> load_json_list(const std::string& path, const std::string& key);
Result<std::vector<nlohmann::json>> load_json_list_raw(const std::string& path);
// Test hook: forget the loaded presets so the next call loads again.
void reset_validator_presets_for_tests();

}  // namespace gw::jobopts
