// Column type detection: classifies each column of a freshly read frame as text, number, date or
// boolean from its first rows, naming the number rule and date rule that fit a text column best. Only a
// sample is examined and the frame is never changed; decisions are logged into the given report
// section. Thread-safe: shares only the regex caches and the core settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dataframe.h"
#include "logging/report.h"
#include "settings/core_options.h"
#include "preprocessing/date_rules.h"
#include "base/result.h"

namespace gw {

// One byte per column.
enum class ColumnKind : uint8_t { Unknown = 0, String = 1, Number = 2, Date = 3, Boolean = 4 };

struct ColumnTypeDetection {
  std::vector<ColumnKind> kinds;
  std::vector<std::optional<size_t>> number_rules;  // index into the float rules passed in
  std::vector<std::optional<size_t>> date_rules;    // index into the date rules passed in
};

TypeDetectionSettings load_type_detection_settings();
size_t auto_sample_lines(const TypeDetectionSettings& s);

// Detection with the float rules given by their patterns (the rule order is the index order).
ColumnTypeDetection detect_column_types_with_patterns(const DataFrame& frame, const ReportHandle& report,
                                                      const std::vector<std::string_view>& float_patterns,
                                                      const DateRules& date_rules);

// Detection with a list of float rules: any rule type with a `pattern` text member.
template <typename FloatRuleList>
ColumnTypeDetection detect_column_types(const DataFrame& frame, const ReportHandle& report,
                                        const FloatRuleList& float_rules, const DateRules& date_rules) {
  std::vector<std::string_view> patterns;
  patterns.reserve(float_rules.size());
  for (const auto& r : float_rules) patterns.emplace_back(r.pattern);
  return detect_column_types_with_patterns(frame, report, patterns, date_rules);
}

// The compiled patterns, in rule order, or "Invalid float regex: {}" / "Invalid date regex: {}".
Result<std::vector<RegexPtr>> compile_float_patterns(const std::vector<std::string_view>& patterns);
Result<std::vector<RegexPtr>> compile_date_regexes(const DateRules& rules);

// The earlier detector (one count per value, no strategies); kept for comparison tools.
Result<std::vector<ColumnKind>> detect_column_types_vectorized_old(const DataFrame& frame, const ReportHandle& report,
                                                                  const std::vector<std::string_view>& float_patterns,
                                                                  const DateRules& date_rules);

}  // namespace gw
