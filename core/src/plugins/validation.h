// One step of a plugin, checked field by field from its JSON object into a typed PluginStep. Only
// the JSON shape is checked here (expressions compile and columns resolve when the step runs). Every
// error comes wrapped as "plugin '<name>' step <k>: <message>" (k counted from 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace gw::plugins {

using Json = nlohmann::ordered_json;

inline constexpr size_t kMaxListItems = 200;
inline constexpr size_t kMaxAggSpecs = 50;
inline constexpr size_t kMaxAssignItems = 50;
inline constexpr size_t kMaxNameBytes = 128;

struct FilterStep {
  std::string where;
};
struct AggregateStep {
  std::vector<std::string> by;
  std::vector<std::string> agg;
};
struct SortStep {
  std::vector<std::string> by;
  bool desc = false;
};
struct SelectStep {
  std::vector<std::string> columns;
};
struct LimitStep {
  uint64_t n = 1;
};
// The five operations, always run in this order whatever the order of the JSON members.
struct TransformStep {
  std::vector<std::pair<std::string, std::string>> assign;  // as, expr
  std::vector<std::string> drop;
  std::vector<std::pair<std::string, std::string>> rename;  // old, new (in member order)
  std::vector<std::pair<std::string, std::string>> cast;    // col, type name
  std::vector<std::pair<std::string, Json>> fill;           // col, value
};

using PluginStep = std::variant<TransformStep, FilterStep, AggregateStep, SortStep, SelectStep, LimitStep>;

// "transform", "filter", "aggregate", "sort", "select" or "limit".
std::string_view step_category(const PluginStep& step);

// "plugin '{name}' step {index + 1}: {message}".
std::string step_error(std::string_view plugin, size_t index, std::string_view message);

Result<PluginStep> validate_plugin_step(std::string_view plugin, size_t index, const Json& step);

// An array of at most 200 texts; `display` names the member in messages ("select.columns").
Result<std::vector<std::string>> validate_string_list(std::string_view plugin, size_t index, std::string_view display,
                                                      const Json& value);

}  // namespace gw::plugins
