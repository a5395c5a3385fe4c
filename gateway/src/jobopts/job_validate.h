// ParseAndValidateConfig: the job-options text of a request to a checked, normalised
// FullJobConfig, or a refusal whose kind tells the endpoint how to answer (ValidationError 422,
// UnsupportedFileTypeError 415, anything else 400). Also the format-name sets and mappings, the
// options-text decoding (base64:, base64+zlib:, URL-encoded), the webhook address check and the
// preset date formats and number rules. Thread-safe; the presets load once per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

ConfigOutcome ParseAndValidateConfig(std::string_view text);

// Undoes "base64+zlib:" and "base64:"; any other text is returned unchanged.
Result<std::string> decompressJobOptions(std::string_view text);
// True when the options text decodes to {} or null.
bool blankJobOptions(std::string_view text);

const std::vector<std::string>& readFormats();
const std::vector<std::string>& writeFormats();
std::string formatFromFileName(std::string_view name);
std::string canonicalReadFormat(std::string_view f);
std::string canonicalWriteFormat(std::string_view f);
bool columnTypeAllowed(std::string_view t);
std::string availablePluginModules();
// "zip" / "gz" / "" for a compression name; "zip" / "gzip" / "" for a file name's ending.
std::string archiveCompressionExt(std::string_view compression);
std::string detectInputCompression(std::string_view file_name);

Status validateInputFileName(std::string_view name);
Status validateWebhookURL(std::string_view url);
bool isPrivateOrLoopbackIP(std::string_view address);
// Checks a header pattern the way the core compiles it; the error is the compiler's message.
Status compileHeaderPattern(std::string_view pattern);

std::vector<nlohmann::json> applyDecimalSeparator(const std::vector<nlohmann::json>& rules, std::string_view sep);
bool ruleCompatibleWithSeparator(std::string_view pattern, const std::vector<std::pair<std::string, std::string>>& repl,
                                 std::string_view sep);

// Preset files of app.default_config_path ("./config/" when empty), loaded on the first call.
void loadValidatorPresets();
const std::vector<std::string>& presetDateFormats();
const std::vector<nlohmann::json>& presetFloatRules();
Status validateWithinRoot(const std::string& root, const std::string& path);
Result<std::vector<std::string>> loadJsonList(const std::string& path, const std::string& key);
Result<std::vector<nlohmann::json>> loadJsonListRaw(const std::string& path);
// Test hook: forget the loaded presets so the next call loads again.
void resetValidatorPresetsForTests();

}  // namespace gw::jobopts
