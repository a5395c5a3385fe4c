// Reading CoreSettings from the settings table: every key and default of the core's settings file.
#include "settings/core_options.h"

#include <string_view>

#include "settings/core_settings.h"

namespace gw {
namespace {

// Comma-separated names. Leading blanks are separators' padding; trailing blanks stay (tokens such as
// "DROP " use them).
std::vector<std::string> split_list(const std::string& text, bool upper) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    size_t b = 0;
    while (b < item.size() && item[b] == ' ') ++b;
    item.erase(0, b);
    if (!item.empty()) {
      for (char& c : item) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      out.push_back(std::move(item));
    }
    start = end + 1;
  }
  return out;
}

TypeDetectionSettings type_detection_from(const settings::SettingsTable& t) {
  TypeDetectionSettings s;
  s.sample_size = settings::get_usize(t, "type_detection.sample_size", s.sample_size);
  s.date_threshold = settings::get_f64(t, "type_detection.date_threshold", s.date_threshold);
  s.number_threshold = settings::get_f64(t, "type_detection.number_threshold", s.number_threshold);
  s.bool_threshold = settings::get_f64(t, "type_detection.bool_threshold", s.bool_threshold);
  s.purity_threshold = settings::get_f64(t, "type_detection.auto.purity_threshold", s.purity_threshold);
  s.sample_lines_for_auto = settings::get_usize(t, "type_detection.auto.sample_lines_for_auto", s.sample_lines_for_auto);
  s.strategy = settings::get_string(t, "type_detection.strategy", s.strategy);
  return s;
}

HeaderDetectorSettings header_detection_from(const settings::SettingsTable& t) {
  HeaderDetectorSettings s;
  s.max_rows_to_scan = settings::get_usize(t, "header_detection.max_rows_to_scan", s.max_rows_to_scan);
  s.max_header_length = settings::get_usize(t, "header_detection.max_header_length", s.max_header_length);
  s.min_header_length = settings::get_usize(t, "header_detection.min_header_length", s.min_header_length);
  s.translit_ratio_threshold =
      settings::get_f32(t, "header_detection.translit_ratio_threshold", s.translit_ratio_threshold);
  s.max_empty_streak = settings::get_usize(t, "header_detection.max_empty_streak", s.max_empty_streak);
  s.fallback_max_rows = settings::get_usize(t, "header_detection.fallback_max_rows", s.fallback_max_rows);
  return s;
}

SqlFilterSettings sql_filter_from(const settings::SettingsTable& t) {
  constexpr std::string_view kPrefix = "security.sql_filter.";
  auto key = [&](std::string_view name) { return std::string(kPrefix) + std::string(name); };
  auto u32 = [&](std::string_view name, uint32_t def) {
    return static_cast<uint32_t>(settings::get_usize(t, key(name), def) & 0xFFFFFFFFu);
  };
  SqlFilterSettings s;
  if (settings::has_setting(t, key("enabled"))) s.enabled = settings::get_bool(t, key("enabled"));
  s.max_length = settings::get_usize(t, key("max_length"), s.max_length);
  s.sample_size = u32("sample_size", s.sample_size);
  s.max_plan_complexity = u32("max_plan_complexity", s.max_plan_complexity);
  s.allow_regex = settings::get_bool(t, key("allow_regex"));
  s.timeout_ms = settings::get_usize(t, key("timeout_ms"), s.timeout_ms);
  s.blocked_functions = settings::has_setting(t, key("blocked_functions"))
                            ? split_list(settings::get_string(t, key("blocked_functions"), ""), false)
                            : SqlFilterSettings::default_blocked_functions();
  s.blocked_tokens = settings::has_setting(t, key("blocked_tokens"))
                         ? split_list(settings::get_string(t, key("blocked_tokens"), ""), true)
                         : SqlFilterSettings::default_blocked_tokens();
  s.weights.join = u32("complexity_weights.join", s.weights.join);
  s.weights.groupby = u32("complexity_weights.groupby", s.weights.groupby);
  s.weights.aggregate = u32("complexity_weights.aggregate", s.weights.aggregate);
  s.weights.sort = u32("complexity_weights.sort", s.weights.sort);
  s.weights.subquery = u32("complexity_weights.subquery", s.weights.subquery);
  s.weights.function = u32("complexity_weights.function", s.weights.function);
  return s;
}

}  // namespace

std::vector<std::string> SqlFilterSettings::default_blocked_functions() {
  return {"pow", "exp", "log1p", "repeat", "explode", "cross_join", "recursive", "apply_custom", "python_udf"};
}

std::vector<std::string> SqlFilterSettings::default_blocked_tokens() {
  return {"EXEC ", "EXECUTE ", "DROP ", "DELETE ", "INSERT ", "UPDATE ", "CREATE TABLE",
          "ALTER ", "GRANT ", "REVOKE ", ";", "UNION SELECT", "OR 1=1"};
}

HeaderDetectorSettings HeaderDetectorSettings::from_core_settings() {
  return settings::core_settings()->header_detection;
}

CoreSettings CoreSettings::from_table(const settings::SettingsTable& t) {
  CoreSettings c;
  c.type_detection = type_detection_from(t);
  c.header_detection = header_detection_from(t);
  c.sql_filter = sql_filter_from(t);
  c.performance.parallel_column_threshold =
      settings::get_usize(t, "performance.parallel_column_threshold", c.performance.parallel_column_threshold);
  c.performance.writer_pool_size = settings::get_usize(t, "performance.writer_pool_size", c.performance.writer_pool_size);
  c.performance.writer_queue_size =
      settings::get_usize(t, "performance.writer_queue_size", c.performance.writer_queue_size);
  c.workbook_engine.parallel_loading_threshold = settings::get_usize(
      t, "engine.calamine.parallel_loading_threshold", c.workbook_engine.parallel_loading_threshold);
  c.workbook_engine.use_fast_parser = settings::get_bool(t, "engine.calamine.use_fast_parser");
  LimitsSettings& l = c.limits;
  l.work_budget_input_multiple =
      settings::get_usize(t, "limits.work_budget_input_multiple", l.work_budget_input_multiple);
  l.work_budget_min_mb = settings::get_usize(t, "limits.work_budget_min_mb", l.work_budget_min_mb);
  l.work_budget_max_mb = settings::get_usize(t, "limits.work_budget_max_mb", l.work_budget_max_mb);
  l.max_output_mb = settings::get_usize(t, "limits.max_output_mb", l.max_output_mb);
  l.expression_max_value_bytes =
      settings::get_usize(t, "limits.expression_max_value_bytes", l.expression_max_value_bytes);
  l.expression_max_step_mb = settings::get_usize(t, "limits.expression_max_step_mb", l.expression_max_step_mb);
  c.logging.level = settings::get_string(t, "logging.level", c.logging.level);
  c.logging.diagnostics_enabled = settings::get_bool(t, "diagnostics.enabled");
  c.logging.diagnostics_level = settings::get_string(t, "diagnostics.level", c.logging.diagnostics_level);
  return c;
}

}  // namespace gw
