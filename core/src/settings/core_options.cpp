// Reading CoreSettings from the settings table: every key and default of the core's settings file.
#include "settings/core_options.h"

#include <string_view>

#include "settings/core_settings.h"

namespace gw {
namespace {

// Comma-separated names. Leading blanks are separators' padding; trailing blanks stay (tokens such as
// "DROP " use them).
std::vector<std::string> split_list(const std::string& text, bool upper) {
  // Cuts the text at each comma and folds the ASCII letters to one case, so "pow, Exp" with
  // `upper` false gives {"pow", "exp"}. Order and duplicates are kept.
  std::vector<std::string> out;
  size_t start = 0;
  // The test is `<=` so that the piece after the last comma is visited too. For "a," the second
  // round has start 2 == size 2 and yields an empty item, which is dropped; an empty text takes
  // one such round and returns an empty list.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    size_t b = 0;
    while (b < item.size() && item[b] == ' ') ++b;
    item.erase(0, b);
    // Pieces that are empty or held just blanks vanish here, so "a,,b" and "a, ,b" both give two
    // items.
    if (!item.empty()) {
      for (char& c : item) {
        // 32 is the distance between the two ASCII cases ('a' 97, 'A' 65). Bytes outside the
        // tested range stay as they are, so UTF-8 sequences of several bytes survive.
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      out.push_back(std::move(item));
    }
    // For the last item `end` is the text's size, so this sets `start` one past it and ends the
    // loop.
    start = end + 1;
  }
  return out;
}

using Table = settings::SettingsTable;

// One value of the table into its field; a missing key or a value of another shape keeps the field's
// default. 32-bit figures keep the low 32 bits; booleans are read only when the key is there.
void read_value(const Table& t, std::string_view key, uint64_t& v) { v = settings::get_usize(t, key, v); }
void read_value(const Table& t, std::string_view key, uint32_t& v) {
  // The field's own value goes in as the default and comes back unchanged when the key is missing,
  // negative or not an integer. The mask works on what was read: 4294967297 becomes 1.
  v = static_cast<uint32_t>(settings::get_usize(t, key, v) & 0xFFFFFFFFu);
}
void read_value(const Table& t, std::string_view key, double& v) { v = settings::get_f64(t, key, v); }
void read_value(const Table& t, std::string_view key, float& v) { v = settings::get_f32(t, key, v); }
void read_value(const Table& t, std::string_view key, std::string& v) { v = settings::get_string(t, key, v); }
void read_value(const Table& t, std::string_view key, bool& v) {
  // `get_bool` takes no default and returns false for a missing key. Without this test, a field
  // that starts as true, such as the SQL filter's `enabled`, would turn false whenever its key is
  // absent.
  if (settings::has_setting(t, key)) v = settings::get_bool(t, key);
}

// A dotted key and the path of members, from CoreSettings down, that its value fills.
struct Binding {
  std::string_view key;
  // A plain function pointer gives all bindings one type, whatever the type of the field they
  // fill, so they fit in one constexpr array.
  void (*read)(const Table&, std::string_view, CoreSettings&);
};

// The members are template arguments, so every path gets its own small function and the path needs
// no storage in the binding.
template <auto... Path>
void read_into(const Table& t, std::string_view key, CoreSettings& c) {
  // The fold applies the member pointers from left to right: `kSql, kWeights, &Weights::join`
  // becomes `c.sql_filter.weights.join`. The field's type then picks the `read_value` overload;
  // since that takes a non-const reference, a field of a type without an overload does not
  // compile.
  read_value(t, key, (c .* ... .* Path));
}

// Pairs a key with the reader for its path; nothing is read until `from_table` calls the pointer.
// The key is a view, so it must come from text that outlives the table, as the literals below do.
template <auto... Path>
constexpr Binding at(std::string_view key) {
  return {key, &read_into<Path...>};
}

// Short names for the first step of a path, the part of CoreSettings that holds the field.
constexpr auto kType = &CoreSettings::type_detection;
constexpr auto kHeader = &CoreSettings::header_detection;
constexpr auto kSql = &CoreSettings::sql_filter;
// This is a second step: it starts from SqlFilterSettings, so in a path it has to follow `kSql`.
constexpr auto kWeights = &SqlFilterSettings::weights;
constexpr auto kPerf = &CoreSettings::performance;
constexpr auto kEngine = &CoreSettings::workbook_engine;
constexpr auto kLimits = &CoreSettings::limits;
constexpr auto kLog = &CoreSettings::logging;
using Type = TypeDetectionSettings;
using Header = HeaderDetectorSettings;
using Sql = SqlFilterSettings;
using Weights = ComplexityWeights;
using Limits = LimitsSettings;

// Every key of the core's settings file but the SQL filter's two lists (read below, as lists).
constexpr Binding kBindings[] = {
    at<kType, &Type::sample_size>("type_detection.sample_size"),
    at<kType, &Type::date_threshold>("type_detection.date_threshold"),
    at<kType, &Type::number_threshold>("type_detection.number_threshold"),
    at<kType, &Type::bool_threshold>("type_detection.bool_threshold"),
    at<kType, &Type::purity_threshold>("type_detection.auto.purity_threshold"),
    at<kType, &Type::sample_lines_for_auto>("type_detection.auto.sample_lines_for_auto"),
    at<kType, &Type::strategy>("type_detection.strategy"),

    at<kHeader, &Header::max_rows_to_scan>("header_detection.max_rows_to_scan"),
    at<kHeader, &Header::max_header_length>("header_detection.max_header_length"),
    at<kHeader, &Header::min_header_length>("header_detection.min_header_length"),
    at<kHeader, &Header::translit_ratio_threshold>("header_detection.translit_ratio_threshold"),
    at<kHeader, &Header::max_empty_streak>("header_detection.max_empty_streak"),
    at<kHeader, &Header::fallback_max_rows>("header_detection.fallback_max_rows"),

    at<kSql, &Sql::enabled>("security.sql_filter.enabled"),
    at<kSql, &Sql::max_length>("security.sql_filter.max_length"),
    at<kSql, &Sql::sample_size>("security.sql_filter.sample_size"),
    at<kSql, &Sql::max_plan_complexity>("security.sql_filter.max_plan_complexity"),
    at<kSql, &Sql::allow_regex>("security.sql_filter.allow_regex"),
    at<kSql, &Sql::timeout_ms>("security.sql_filter.timeout_ms"),
    at<kSql, kWeights, &Weights::join>("security.sql_filter.complexity_weights.join"),
    at<kSql, kWeights, &Weights::groupby>("security.sql_filter.complexity_weights.groupby"),
    at<kSql, kWeights, &Weights::aggregate>("security.sql_filter.complexity_weights.aggregate"),
    at<kSql, kWeights, &Weights::sort>("security.sql_filter.complexity_weights.sort"),
    at<kSql, kWeights, &Weights::subquery>("security.sql_filter.complexity_weights.subquery"),
    at<kSql, kWeights, &Weights::function>("security.sql_filter.complexity_weights.function"),

    at<kPerf, &PerformanceSettings::parallel_column_threshold>("performance.parallel_column_threshold"),
    at<kPerf, &PerformanceSettings::writer_pool_size>("performance.writer_pool_size"),
    at<kPerf, &PerformanceSettings::writer_queue_size>("performance.writer_queue_size"),

    at<kEngine, &WorkbookEngineSettings::parallel_loading_threshold>("engine.calamine.parallel_loading_threshold"),
    at<kEngine, &WorkbookEngineSettings::use_fast_parser>("engine.calamine.use_fast_parser"),

    at<kLimits, &Limits::work_budget_input_multiple>("limits.work_budget_input_multiple"),
    at<kLimits, &Limits::work_budget_min_mb>("limits.work_budget_min_mb"),
    at<kLimits, &Limits::work_budget_max_mb>("limits.work_budget_max_mb"),
    at<kLimits, &Limits::max_output_mb>("limits.max_output_mb"),
    at<kLimits, &Limits::expression_max_value_bytes>("limits.expression_max_value_bytes"),
    at<kLimits, &Limits::expression_max_step_mb>("limits.expression_max_step_mb"),

    at<kLog, &LoggingSettings::level>("logging.level"),
    at<kLog, &LoggingSettings::diagnostics_enabled>("diagnostics.enabled"),
    at<kLog, &LoggingSettings::diagnostics_level>("diagnostics.level"),
};

// A list of the SQL filter: the key's text when it is there (an empty text blocks nothing), else the
// built-in list.
std::vector<std::string> sql_filter_list(const Table& t, std::string_view key, bool upper,
                                         std::vector<std::string> (*built_in)()) {
  // A given text replaces the built-in list and does not extend it: a blocked-functions value of
  // "exp" leaves that one name. The built-in function runs just when the key is absent.
  return settings::has_setting(t, key) ? split_list(settings::get_string(t, key, ""), upper) : built_in();
}

}  // namespace

// These names bypass `split_list`, so they must already be in the lower case it would give them.
std::vector<std::string> SqlFilterSettings::default_blocked_functions() {
  return {"pow", "exp", "log1p", "repeat", "explode", "cross_join", "recursive", "apply_custom", "python_udf"};
}

std::vector<std::string> SqlFilterSettings::default_blocked_tokens() {
  // The trailing blank is part of the token: as plain text "DROP " is found in "DROP TABLE" but
  // not in "DROPPED". Entries must be written in upper case, because no folding happens here.
  return {"EXEC ", "EXECUTE ", "DROP ", "DELETE ", "INSERT ", "UPDATE ", "CREATE TABLE",
          "ALTER ", "GRANT ", "REVOKE ", ";", "UNION SELECT", "OR 1=1"};
}

HeaderDetectorSettings HeaderDetectorSettings::from_core_settings() {
  // Returns a copy. The temporary shared pointer keeps the snapshot alive until the copy is made,
  // and a later reload does not alter it.
  return settings::core_settings()->header_detection;
}

// Works on the given table alone and must not ask for the process-wide settings: it also runs
// inside their first load, which would then wait on itself.
CoreSettings CoreSettings::from_table(const settings::SettingsTable& t) {
  CoreSettings c;
  // `c` starts with the defaults of its member initialisers, and each reader passes the current
  // value on as the fallback, so an empty table leaves them all in place. No two bindings fill the
  // same field, so their order does not matter.
  for (const Binding& b : kBindings) b.read(t, b.key, c);
  // The two lists stay out of the bindings because there is no `read_value` for a vector and they
  // need a case: false folds to lower, true to upper.
  c.sql_filter.blocked_functions = sql_filter_list(t, "security.sql_filter.blocked_functions", false,
                                                   &SqlFilterSettings::default_blocked_functions);
  c.sql_filter.blocked_tokens = sql_filter_list(t, "security.sql_filter.blocked_tokens", true,
                                                &SqlFilterSettings::default_blocked_tokens);
  return c;
}

}  // namespace gw
