// The `plugins` section of a job and its run over one sheet. The section is parsed and validated once
// per run (parse_plugins_config); each transformed sheet then goes through every plugin in order
// (apply_plugins). A step is first planned against the names of the frame's columns (expressions
// compiled, every referenced column checked), then executed into a new frame, which the next step
// sees. Stateless: calls on different frames may run at the same time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dataframe.h"
#include "logging/report.h"
#include "plugins/validation.h"
#include "base/result.h"

namespace gw::plugins {

inline constexpr size_t kMaxPluginsSectionBytes = 65536;
inline constexpr size_t kMaxPlugins = 10;
inline constexpr size_t kMaxPluginNameChars = 128;
inline constexpr size_t kMaxSteps = 100;

struct PluginSpec {
  std::string name;
  std::vector<PluginStep> steps;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Status validate_steps(std::string_view name, const std::vector<PluginStep>& steps) const = 0;
  virtual Result<DataFrame> run(DataFrame frame, std::string_view name, const std::vector<PluginStep>& steps,
                                const ReportHandle& report) const = 0;
};

class TransformPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "transform"; }
  Status validate_steps(std::string_view name, const std::vector<PluginStep>& steps) const override;
  Result<DataFrame> run(DataFrame frame, std::string_view name, const std::vector<PluginStep>& steps,
                        const ReportHandle& report) const override;
};

// The plugin of that exact name, or null.
const Plugin* find_plugin(std::string_view name);
std::vector<std::string> available_plugins();
std::string unknown_plugin_message(std::string_view name);

// The `plugins` member of a job (null pointer when absent). Empty for absent or null.
Result<std::vector<PluginSpec>> parse_plugins_config(const Json* plugins);

// Every plugin over the frame in order; the frame unchanged for an empty list.
Result<DataFrame> apply_plugins(DataFrame frame, const std::vector<PluginSpec>& plugins, const ReportHandle& report);

// One step planned against the frame's column names; executing it gives the step's result.
class StepPlan {
 public:
  struct Op;
  StepPlan();
  ~StepPlan();
  StepPlan(StepPlan&&) noexcept;
  StepPlan& operator=(StepPlan&&) noexcept;

  Result<DataFrame> execute(DataFrame frame) const;

 private:
  friend Result<StepPlan> apply_plugin_step(const PluginStep& step, const std::vector<std::string>& columns);
  std::vector<std::unique_ptr<Op>> ops_;
};

// Compiles the step's expressions and checks every column it names against `columns` (errors
// unwrapped; TransformPlugin wraps them with the plugin name and step number).
Result<StepPlan> apply_plugin_step(const PluginStep& step, const std::vector<std::string>& columns);

}  // namespace gw::plugins
