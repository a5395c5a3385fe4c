// Row filter validation: the checks a filter condition passes before it runs (length, dangerous tokens,
// regular-expression operators, column references, functions and complexity of its plan). The
// switches are core server settings ("security.sql_filter.*"), never job settings: a job cannot turn
// its own guard off. Whatever the validation says, the query itself always runs under FrameQuery's
// guard (authorizer, limits, the conversion's time budget).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/report.h"
#include "preprocessing/transformer/frame_sql.h"

namespace gw {

struct ComplexityWeights {
  uint32_t join = 10;
  uint32_t groupby = 5;
  uint32_t aggregate = 5;
  uint32_t sort = 3;
  uint32_t subquery = 2;
  uint32_t function = 1;
};

struct SqlFilterSettings {
  bool enabled = true;                // validation checks on (the query guard is always on)
  uint64_t max_length = 2048;         // characters
  uint32_t sample_size = 10;          // rows named in plan-building messages
  uint32_t max_plan_complexity = 100;
  std::vector<std::string> blocked_functions;  // lower-case
  std::vector<std::string> blocked_tokens;     // upper-case, matched as plain text
  bool allow_regex = false;
  ComplexityWeights weights;
  uint64_t timeout_ms = 10000;        // time budget of all filters of one conversion

  static std::vector<std::string> default_blocked_functions();
  static std::vector<std::string> default_blocked_tokens();
};

// The settings from the core settings file:
//   security.sql_filter.enabled (bool, true), .max_length, .sample_size, .max_plan_complexity,
//   .allow_regex (bool), .timeout_ms, .complexity_weights.{join,groupby,aggregate,sort,subquery,function},
//   .blocked_functions and .blocked_tokens (comma-separated texts that replace the built-in lists; an
//   empty text blocks nothing).
SqlFilterSettings load_sql_filter_settings();

// Steps 2-4: length, tokens, regular-expression markers. The refusal text, or none.
std::optional<std::string> check_filter_text(const SqlFilterSettings& settings, std::string_view condition);

// Step 5: warnings about column names the condition seems to use but the frame lacks.
std::vector<std::string> column_reference_warnings(std::string_view condition, const std::vector<std::string>& columns);

// The complexity score of a prepared filter.
uint32_t plan_complexity(const PlanFacts& facts, const ComplexityWeights& weights);

// Validates the condition against the frame and prepares `query` with it. Accepted: none (the query
// is prepared). Refused: the reason text. Logs its DEBUG and WARN lines into `report`.
std::optional<std::string> validate_sql_filter(const SqlFilterSettings& settings, std::string_view condition,
                                               const DataFrame& frame, FrameQuery& query, const ReportHandle& report);

}  // namespace gw
