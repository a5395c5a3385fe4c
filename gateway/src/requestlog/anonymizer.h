// What the gateway stores of a job configuration and a run report. With app.anonymize_logs on,
// sheet and column names become neutral numbered names, other quoted texts are hidden, per-sheet
// and mapping rules become counts, and a text that cannot be masked with certainty becomes a fixed
// notice. With it off, texts are stored as received except that webhook credentials never are.
// All functions are pure (the setting apart: requestlog::configure) and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace gw::requestlog {

inline constexpr std::string_view kHiddenFileData = "[скрыто: содержит данные файла]";
inline constexpr std::string_view kNotStored = "[строка не сохранена: не удалось обезличить]";
// The report notice: a whole report that cannot be read or written.
std::string report_notice();

// With app.anonymize_logs on, a report longer than this is stored as the report notice unmasked.
inline constexpr size_t kMaxMaskedReportBytes = size_t{4} << 20;
std::string anonymized_for_storage(const std::string& report);
// Bounded like every stored configuration (request_log.h, kMaxStoredConfigBytes).
std::string anonymized_request_config_for_storage(const std::string& config);
std::string anonymize_site_report(const std::string& report);
std::string anonymize_site_request_config(const std::string& config);
void strip_client_names(nlohmann::json& cfg);
bool is_safe_quoted(std::string_view text);
std::vector<std::string> extract_quoted_sheets(std::string_view text);
// Every quoted part that is not safe becomes the hidden-data notice (rejection messages).
std::string mask_quoted_for_log(std::string_view text);
// True when the extension (with its dot) is kept by a neutral stored file name (".xlsx").
bool stored_extension_allowed(std::string_view ext);

// The name tables of one report.
class SiteAnonymizer {
 public:
  explicit SiteAnonymizer(const nlohmann::json& report);
  std::string mask_text(const std::string& text);
  void mask_log_entries(nlohmann::json& list);
  std::string mask_name(const std::string& name, bool sheet_table, bool sheet_rule);
  std::string mask_sheet_key(const std::string& key);
  const std::map<std::string, std::string>& sheets() const { return sheets_; }
  const std::map<std::string, std::string>& cols() const { return cols_; }

 private:
  std::map<std::string, std::string> sheets_;
  std::map<std::string, std::string> cols_;
};

}  // namespace gw::requestlog
