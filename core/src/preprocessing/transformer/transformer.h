// The per-conversion Transformer (number rules, date rules and the parsed job configuration) and the
// staged column transformation every sheet passes through between read and write:
//   Sample collection -> Float cleaning -> Date detection -> Type application -> Rename columns ->
//   SQL filter -> String truncation -> Logical plan execution -> Error consolidation.
// A Transformer is immutable after construction and may be shared by threads (its filter time budget is
// the one thread-safe counter it carries); one call of transform_with_type_hints runs wholly on its
// caller's thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/dataframe.h"
#include "logging/report.h"
#include "preprocessing/date_rules.h"
#include "preprocessing/transformer/sql_filter.h"
#include "preprocessing/type_detection.h"
#include "base/result.h"
#include "settings/job_options.h"

namespace gw {

using ReplacementPairs = std::vector<std::pair<std::string, std::string>>;

// The rule used when the configuration yields none: optional (no-break) spaces, digits, white space,
// points and commas; spaces removed, the comma read as the decimal point.
FloatRule default_float_rule();
// The configured number rules, or the one default rule when there are none. Never empty.
FloatRules float_rules_or_default(const FloatRules& configured);

// Per column position: the index of the number or date rule the reader matched, when it matched one.
using RuleHints = std::vector<std::optional<size_t>>;

class FilterTimeBudget;

class Transformer {
 public:
  // From the job's transform options.
  static Transformer from_options(TransformOptions options);
  // From a job configuration's text, for tools and tests ("Failed to parse config JSON: <parser error>"
  // on bad JSON).
  static Result<Transformer> create(std::string_view config_text);

  const FloatRules& float_rules() const { return float_rules_; }
  const DateRules& date_rules() const { return date_rules_; }
  const TransformOptions& options() const { return *options_; }
  // The row filter's guard switches: server settings (a job cannot loosen its own guard), read once
  // when the Transformer is made, so every sheet of a run is filtered under the same ones.
  const SqlFilterSettings& filter_settings() const { return *filter_settings_; }
  // The time the row filters of this conversion may spend together, shared by every sheet the
  // Transformer (or a copy of it) transforms.
  const std::shared_ptr<FilterTimeBudget>& filter_budget() const { return filter_budget_; }

 private:
  FloatRules float_rules_;
  DateRules date_rules_;
  std::shared_ptr<const TransformOptions> options_;
  std::shared_ptr<const SqlFilterSettings> filter_settings_;
  std::shared_ptr<FilterTimeBudget> filter_budget_;
};

// The rule's replacement pairs in application order (pure removals first, then by from-text in byte
// order); none when `index` is outside the list.
std::optional<ReplacementPairs> ordered_replacements(const FloatRules& rules, size_t index);

// (position, name) of every column whose null count equals its length (all columns of an empty frame).
std::vector<std::pair<size_t, std::string>> all_null_columns(const DataFrame& frame);

// Names ending in "_errors" but not in "parsing_errors", in order.
std::vector<std::string> error_column_names(const std::vector<std::string>& names);

// The frame with every column renamed as `rename_map` says (unmapped columns keep their names), in the
// original column order. Fails when the resulting names repeat.
Result<DataFrame> rename_columns(const DataFrame& frame, const std::map<std::string, std::string>& rename_map);

// The staged transformation of one sheet. `kinds` and the rule hints come from the reader's type
// detection (absent hints: nullptr). Errors read "Transformation pipeline failed: <cause chain>".
Result<DataFrame> transform_with_type_hints(const Transformer& transformer, DataFrame table,
                                            const std::vector<ColumnKind>& kinds, const RuleHints* number_rule_hints,
                                            const RuleHints* date_rule_hints, const ReportHandle& report);
// The same without rule hints.
Result<DataFrame> transform_with_kinds(const Transformer& transformer, DataFrame table, const ReportHandle& report,
                                       const std::vector<ColumnKind>& kinds);

}  // namespace gw
