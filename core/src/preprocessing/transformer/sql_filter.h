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
#include "settings/core_options.h"
#include "preprocessing/transformer/frame_sql.h"

namespace gw {

// The process's settings (CoreSettings::sql_filter, security.sql_filter.* of the core settings file).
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
