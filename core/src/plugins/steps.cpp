// The plugins section, the plugin registry and the execution of steps over a sheet's frame.
#include "plugins/steps.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "frame/cast.h"
#include "plugins/expr_eval.h"
#include "plugins/expr_parser.h"
#include "plugins/expr_tokenizer.h"
#include "plugins/sort_group.h"
#include "util/run_context.h"

namespace gw::plugins {

// Compiles plugin steps into functions from frame to frame, runs them, and reads the plugins
// section into specs. parse_plugins_config settles names and shapes; apply_plugins then hands the
// frame from one spec to the next. Within a spec, each step is planned just before it runs,
// against the column names the previous step left. Planning compiles expressions and checks column
// names, so a bad reference fails before its step touches data. The first error ends the work, and
// no half-processed frame is returned.
struct StepPlan::Op {
  // The closures own copies of the names, literals and expressions they use, so a plan can outlive
  // the step it was made from.
  std::function<Result<DataFrame>(DataFrame)> run;
};

// These are defaulted here, after Op is complete, because destroying a list of owned Op objects
// needs the full type.
StepPlan::StepPlan() = default;
StepPlan::~StepPlan() = default;
StepPlan::StepPlan(StepPlan&&) noexcept = default;
StepPlan& StepPlan::operator=(StepPlan&&) noexcept = default;

Result<DataFrame> StepPlan::execute(DataFrame frame) const {
  for (const auto& op : ops_) {
    // A stopped run ends between operations; the columns an operation built count against the budget.
    check_cancelled();
    // Taken before the frame is moved into the operation, so that columns merely carried over are
    // not charged again.
    const std::vector<const Column*> earlier = frame.column_ids();
    GW_ASSIGN_OR_RETURN(frame, op->run(std::move(frame)));
    charge_work(frame.memory_bytes_beyond(earlier));
  }
  return frame;
}

namespace {

using Compiled = std::shared_ptr<const CompiledExpression>;

// Text for the error message alone; the check itself uses kNames in plan_agg_spec, and the two
// lists must stay in step.
constexpr std::string_view kAggFunctions = "sum, avg, min, max, median, count, first, last";

// `working` holds the names that exist at that point of the plan, and `context` is quoted in the
// message. The first missing name ends the check.
Status check_columns(const std::vector<std::string>& names, const std::vector<std::string>& working,
                     std::string_view context) {
  for (const auto& n : names) {
    if (std::find(working.begin(), working.end(), n) == working.end()) {
      return Error(fmt::format("column '{}' not found (referenced in '{}')", n, context));
    }
  }
  return Status::success();
}

Status check_column(const std::string& name, const std::vector<std::string>& working, std::string_view context) {
  return check_columns({name}, working, context);
}

// std::function needs closures that can be copied, so the compiled expression is shared between
// the copies.
Result<Compiled> compile(std::string_view text) {
  GW_ASSIGN_OR_RETURN(CompiledExpression e, compile_step_expression(text));
  return std::make_shared<const CompiledExpression>(std::move(e));
}

// Works on code points with the expression language's own white space, so a no-break space is
// trimmed too. Text made of spaces alone gives an empty string.
std::string trim_space(std::string_view s) {
  const std::u32string chars = decode_utf8(s);
  size_t a = 0, b = chars.size();
  while (a < b && is_expr_space(chars[a])) ++a;
  while (b > a && is_expr_space(chars[b - 1])) --b;
  return encode_utf8(std::u32string_view(chars).substr(a, b - a));
}

Result<Value> fill_literal(const Json& v) {
  if (v.is_null()) return Value();
  if (v.is_boolean()) return Value(v.get<bool>());
  // Must come before the integer test, which the JSON library also answers with true for unsigned
  // numbers; a value above the signed range would then be read as int64_t.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Values up to 9223372036854775807 stay integers. Larger ones become doubles and may lose
    // their low digits.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
    return Value(static_cast<double>(u));
  }
  if (v.is_number_integer()) return Value(v.get<int64_t>());
  if (v.is_number_float()) return Value(v.get<double>());
  if (v.is_string()) return Value(v.get<std::string>());
  // Arrays and objects end here. The replace handler keeps dump from throwing on invalid UTF-8
  // while the message is built.
  return Error(fmt::format("unsupported fill value (got {})", v.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// The plan checked every name against the same columns, so a miss cannot happen here; it still ends
// in an error rather than an out-of-range read if it ever did.
Result<size_t> position(const DataFrame& f, const std::string& name) {
  const auto i = f.index_of(name);
  if (!i) return Error(fmt::format("column '{}' not found", name));
  return *i;
}

Result<ColumnPtr> column_of(const DataFrame& f, const std::string& name) {
  GW_ASSIGN_OR_RETURN(const size_t i, position(f, name));
  return f.column(i);
}

using OpFn = std::function<Result<DataFrame>(DataFrame)>;

// Operations run in a fixed order: assign, drop, rename, cast, fill. `working` is a private copy
// of the column names, updated as each operation is planned, so every check sees the names that
// will exist when the operation runs. After a rename from a to b, a cast must therefore name b.
Result<std::vector<OpFn>> plan_transform(const TransformStep& t, std::vector<std::string> working) {
  std::vector<OpFn> ops;
  for (const auto& [as, expr] : t.assign) {
    GW_ASSIGN_OR_RETURN(Compiled c, compile(expr));
    // Checked before the new name is added, so an expression cannot read a column that it creates
    // itself, while a later assignment can.
    GW_RETURN_IF_ERROR(check_columns(c->columns, working, expr));
    if (std::find(working.begin(), working.end(), as) == working.end()) working.push_back(as);
    ops.push_back([c, as = as](DataFrame f) -> Result<DataFrame> {
      GW_ASSIGN_OR_RETURN(ColumnPtr col, evaluate_rows(*c->root, f));
      return f.with_column(as, std::move(col));
    });
  }
  for (const auto& name : t.drop) {
    // The check also protects the erase below, which must not be given the end iterator. Dropping
    // the same name twice fails at the second one.
    GW_RETURN_IF_ERROR(check_column(name, working, "drop"));
    working.erase(std::find(working.begin(), working.end(), name));
    ops.push_back([name](DataFrame f) -> Result<DataFrame> {
      // The index is looked up when the operation runs, because earlier operations can shift
      // positions.
      GW_ASSIGN_OR_RETURN(const size_t i, position(f, name));
      return f.drop(i);
    });
  }
  for (const auto& [old_name, new_name] : t.rename) {
    GW_RETURN_IF_ERROR(check_column(old_name, working, "rename"));
    // Has to come before the target check, which would find the column itself and report its name
    // as taken.
    if (old_name == new_name) continue;
    // Tested against the current names: renaming a to b fails while b exists, but passes once an
    // earlier drop or rename has removed b.
    if (std::find(working.begin(), working.end(), new_name) != working.end()) {
      return Error(fmt::format("rename: target column '{}' already exists", new_name));
    }
    *std::find(working.begin(), working.end(), old_name) = new_name;
    ops.push_back([o = old_name, n = new_name](DataFrame f) -> Result<DataFrame> {
      GW_ASSIGN_OR_RETURN(const size_t i, position(f, o));
      return f.rename(i, n);
    });
  }
  for (const auto& [col, type] : t.cast) {
    GW_RETURN_IF_ERROR(check_column(col, working, "cast"));
    // A type name that is not recognised falls back to String here instead of failing.
    const DType to = parse_cast_type(type).value_or(DType::String);
    ops.push_back([col = col, to](DataFrame f) -> Result<DataFrame> {
      GW_ASSIGN_OR_RETURN(const size_t i, position(f, col));
      GW_ASSIGN_OR_RETURN(ColumnPtr converted, cast(f.column(i), to, CastMode::Lenient));
      return f.replace_column(i, std::move(converted));
    });
  }
  for (const auto& [col, value] : t.fill) {
    GW_RETURN_IF_ERROR(check_column(col, working, "fill"));
    // Converted while planning, so an unsupported value fails before any operation of the step has
    // run.
    GW_ASSIGN_OR_RETURN(Value lit, fill_literal(value));
    ops.push_back([col = col, lit = std::move(lit)](DataFrame f) -> Result<DataFrame> {
      GW_ASSIGN_OR_RETURN(const size_t i, position(f, col));
      GW_ASSIGN_OR_RETURN(ColumnPtr filled, fill_nulls(f.column(i), lit));
      return f.replace_column(i, std::move(filled));
    });
  }
  return ops;
}

// One planned result column of an aggregate step. The name is already settled, but may still equal
// a key or another result.
struct AggOutput {
  std::string name;
  Compiled expr;
};

Result<AggOutput> plan_agg_spec(const std::string& spec, const std::vector<std::string>& working) {
  std::string expr_part, alias;
  // Splits at the last " as ", so an earlier one inside a text literal stays with the expression.
  // "sum(x) as total" splits at 6, giving "sum(x)" and "total".
  const size_t at = spec.rfind(" as ");
  if (at != std::string::npos) {
    expr_part = trim_space(std::string_view(spec).substr(0, at));
    alias = trim_space(std::string_view(spec).substr(at + 4));
  } else {
    expr_part = trim_space(spec);
  }
  // The limit counts bytes, not characters. An empty alias passes and leads to the default name
  // below.
  if (alias.size() > kMaxNameBytes) return Error(fmt::format("agg alias too long ({} > {})", alias.size(), kMaxNameBytes));
  const std::u32string chars = decode_utf8(expr_part);
  // Just the leading word is tested: "sum(x) / count(*)" passes this check, "1 + sum(x)" does not.
  // The word is taken whole, so "summary(x)" is not mistaken for sum.
  size_t w = 0;
  while (w < chars.size() && is_word_char(chars[w])) ++w;
  const std::string lead = encode_utf8(std::u32string_view(chars).substr(0, w));
  static constexpr std::string_view kNames[] = {"sum", "avg", "min", "max", "median", "count", "first", "last"};
  if (std::find(std::begin(kNames), std::end(kNames), lead) == std::end(kNames)) {
    return Error(fmt::format("agg spec '{}' must be an aggregation function ({})", spec, kAggFunctions));
  }
  GW_ASSIGN_OR_RETURN(Compiled c, compile(expr_part));
  GW_RETURN_IF_ERROR(check_columns(c->columns, working, spec));
  // Without an alias the result is named after the first column the expression reads (count(*) and
  // other column-free expressions after the function).
  std::string name = !alias.empty() ? alias : (!c->columns.empty() ? c->columns.front() : lead);
  return AggOutput{std::move(name), std::move(c)};
}

// Names and expressions are checked now; the closures do the work later. A transform step can give
// several operations, or none when it has nothing to do, and the frame then passes through
// unchanged. The other kinds give one each.
Result<std::vector<OpFn>> plan(const PluginStep& step, const std::vector<std::string>& columns) {
  std::vector<OpFn> ops;
  if (const auto* f = std::get_if<FilterStep>(&step)) {
    GW_ASSIGN_OR_RETURN(Compiled c, compile(f->where));
    GW_RETURN_IF_ERROR(check_columns(c->columns, columns, f->where));
    ops.push_back([c](DataFrame frame) -> Result<DataFrame> {
      GW_ASSIGN_OR_RETURN(std::vector<size_t> rows, evaluate_filter(*c->root, frame));
      if (rows.size() == frame.num_rows()) return frame;  // every row kept: nothing to copy
      return gather_rows(frame, rows);
    });
  } else if (const auto* a = std::get_if<AggregateStep>(&step)) {
    GW_RETURN_IF_ERROR(check_columns(a->by, columns, "aggregate.by"));
    std::vector<AggOutput> outs;
    for (const auto& spec : a->agg) {
      GW_ASSIGN_OR_RETURN(AggOutput o, plan_agg_spec(spec, columns));
      outs.push_back(std::move(o));
    }
    ops.push_back([by = a->by, outs = std::move(outs)](DataFrame frame) -> Result<DataFrame> {
      std::vector<ColumnPtr> keys;
      for (const auto& k : by) {
        GW_ASSIGN_OR_RETURN(ColumnPtr c, column_of(frame, k));
        keys.push_back(std::move(c));
      }
      // The row count is passed along because `by` may be empty, which puts the whole frame into
      // one group. A frame without rows gives no groups.
      GW_ASSIGN_OR_RETURN(const Grouping groups, group_rows(keys, frame.num_rows()));
      std::vector<std::string> names = by;
      std::vector<ColumnPtr> cols;
      // All rows of a group have equal keys, so its first row stands for it. Key columns and
      // results line up because both follow the group numbers.
      for (const auto& k : keys) cols.push_back(k->take(groups.first_rows));
      for (const auto& o : outs) {
        GW_ASSIGN_OR_RETURN(ColumnPtr c, evaluate_groups(*o.expr->root, frame, groups));
        names.push_back(o.name);
        cols.push_back(std::move(c));
      }
      // Names can clash: grouping by a with "sum(a)" and no alias yields a twice.
      return DataFrame::make_unique_names(std::move(names), std::move(cols));
    });
  } else if (const auto* s = std::get_if<SortStep>(&step)) {
    GW_RETURN_IF_ERROR(check_columns(s->by, columns, "sort.by"));
    ops.push_back([by = s->by, desc = s->desc](DataFrame frame) -> Result<DataFrame> {
      std::vector<ColumnPtr> keys;
      for (const auto& k : by) {
        GW_ASSIGN_OR_RETURN(ColumnPtr c, column_of(frame, k));
        keys.push_back(std::move(c));
      }
      // The same direction applies to all keys of the step.
      GW_ASSIGN_OR_RETURN(std::vector<size_t> order, sort_order(keys, desc));
      return gather_rows(frame, order);
    });
  } else if (const auto* sel = std::get_if<SelectStep>(&step)) {
    GW_RETURN_IF_ERROR(check_columns(sel->columns, columns, "select.columns"));
    ops.push_back([names = sel->columns](DataFrame frame) -> Result<DataFrame> { return frame.select(names); });
  } else if (const auto* l = std::get_if<LimitStep>(&step)) {
    // The count is kept whole: a limit beyond the row count keeps every row, however large.
    ops.push_back([n = l->n](DataFrame frame) -> Result<DataFrame> {
      // The minimum is taken in 64 bits before narrowing to size_t, so a limit of 5000000000 on
      // 100 rows gives 100 and cannot wrap.
      return frame.head(static_cast<size_t>(std::min<uint64_t>(n, frame.num_rows())));
    });
  } else if (const auto* t = std::get_if<TransformStep>(&step)) {
    // plan_transform takes the names by value, so its edits do not reach the caller's list.
    GW_ASSIGN_OR_RETURN(ops, plan_transform(*t, columns));
  }
  return ops;
}

}  // namespace

Result<StepPlan> apply_plugin_step(const PluginStep& step, const std::vector<std::string>& columns) {
  GW_ASSIGN_OR_RETURN(std::vector<OpFn> ops, plan(step, columns));
  StepPlan p;
  // The list order is the execution order, so it must stay as planned.
  for (auto& fn : ops) p.ops_.push_back(std::make_unique<StepPlan::Op>(StepPlan::Op{std::move(fn)}));
  return p;
}

// Applies the same bounds to the parsed steps that parse_plugins_config applies to the JSON array.
Status TransformPlugin::validate_steps(std::string_view name, const std::vector<PluginStep>& steps) const {
  if (steps.empty() || steps.size() > kMaxSteps) {
    return Error(fmt::format("plugin '{}': steps count must be 1..{}", name, kMaxSteps));
  }
  return Status::success();
}

Result<DataFrame> TransformPlugin::run(DataFrame frame, std::string_view name, const std::vector<PluginStep>& steps,
                                       const ReportHandle& report) const {
  report.info(fmt::format("plugin '{}': starting ({} steps)", name, steps.size()));
  for (size_t k = 0; k < steps.size(); ++k) {
    // Planned inside the loop because a step can change the columns: after an aggregate, the next
    // step sees just the keys and results.
    auto planned = apply_plugin_step(steps[k], frame.names());
    // step_error gets the zero-based index, while the progress line below counts from 1.
    if (!planned.ok()) return Error(step_error(name, k, planned.error().message()));
    // The frame is moved away here and is not usable again until the result is assigned back.
    auto executed = planned.value().execute(std::move(frame));
    // The "execute failed: " prefix tells a failure while running from one while planning.
    if (!executed.ok()) return Error(step_error(name, k, "execute failed: " + executed.error().message()));
    frame = std::move(executed).value();
    report.info(fmt::format("plugin '{}' step {} [{}]: ok", name, k + 1, step_category(steps[k])));
  }
  report.info(fmt::format("plugin '{}': done, {} rows x {} cols", name, frame.num_rows(), frame.num_columns()));
  return frame;
}

const Plugin* find_plugin(std::string_view name) {
  // Built on the first call and kept until the program ends, so the returned pointer stays valid
  // and callers must not delete it.
  static const TransformPlugin kTransform;
  return name == kTransform.name() ? &kTransform : nullptr;
}

// Must match what find_plugin accepts, since the message for an unknown name lists these.
std::vector<std::string> available_plugins() { return {"transform"}; }

std::string unknown_plugin_message(std::string_view name) {
  std::string list;
  for (const auto& p : available_plugins()) {
    if (!list.empty()) list += ", ";
    list += p;
  }
  return fmt::format("unknown plugin '{}' (available: {})", name, list);
}

Result<std::vector<PluginSpec>> parse_plugins_config(const Json* plugins) {
  std::vector<PluginSpec> out;
  // A missing section and an explicit null both mean no plugins, which is not an error.
  if (plugins == nullptr || plugins->is_null()) return out;
  // Size is measured on the compact form, so indentation in the configuration does not count
  // towards the limit.
  const std::string compact = plugins->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (compact.size() > kMaxPluginsSectionBytes) {
    return Error(fmt::format("plugins section too large ({} > {} bytes)", compact.size(), kMaxPluginsSectionBytes));
  }
  if (!plugins->is_array()) return Error("plugins must be an array of plugin objects");
  if (plugins->size() > kMaxPlugins) return Error(fmt::format("too many plugins ({} > max {})", plugins->size(), kMaxPlugins));
  for (size_t i = 0; i < plugins->size(); ++i) {
    const Json& entry = (*plugins)[i];
    if (!entry.is_object()) return Error(fmt::format("plugin #{}: must be an object", i));
    const auto name_it = entry.find("name");
    // The end test comes first so that a missing entry is never dereferenced.
    if (name_it == entry.end() || !name_it->is_string()) return Error(fmt::format("plugin #{}: 'name' (string) is required", i));
    const std::string name = name_it->get<std::string>();
    // Counted in code points, so a name of ten two-byte letters has length 10.
    const size_t chars = decode_utf8(name).size();
    if (chars == 0 || chars > kMaxPluginNameChars) {
      return Error(fmt::format("plugin #{}: invalid name '{}' (1..{} chars)", i, name, kMaxPluginNameChars));
    }
    const Plugin* plugin = find_plugin(name);
    // An unknown name fails while the configuration is read, before a frame is touched.
    if (plugin == nullptr) return Error(unknown_plugin_message(name));
    const auto steps_it = entry.find("steps");
    if (steps_it == entry.end()) return Error(fmt::format("plugin '{}': 'steps' array is required", name));
    if (!steps_it->is_array()) return Error(fmt::format("plugin '{}': 'steps' must be an array", name));
    if (steps_it->empty() || steps_it->size() > kMaxSteps) {
      return Error(fmt::format("plugin '{}': steps count must be 1..{}", name, kMaxSteps));
    }
    PluginSpec spec{name, {}};
    for (size_t k = 0; k < steps_it->size(); ++k) {
      // Each step is validated in turn, and the first bad one rejects the whole section, including
      // plugins already parsed.
      GW_ASSIGN_OR_RETURN(PluginStep step, validate_plugin_step(name, k, (*steps_it)[k]));
      spec.steps.push_back(std::move(step));
    }
    GW_RETURN_IF_ERROR(plugin->validate_steps(name, spec.steps));
    out.push_back(std::move(spec));
  }
  return out;
}

Result<DataFrame> apply_plugins(DataFrame frame, const std::vector<PluginSpec>& plugins, const ReportHandle& report) {
  for (const auto& spec : plugins) {
    // Looked up again because a spec carries the plugin's name, not a pointer to it.
    const Plugin* plugin = find_plugin(spec.name);
    if (plugin == nullptr) return Error(unknown_plugin_message(spec.name));
    // Each plugin receives the frame the previous one returned, so list order matters. With an
    // empty list the frame goes back unchanged.
    GW_ASSIGN_OR_RETURN(frame, plugin->run(std::move(frame), spec.name, spec.steps, report));
  }
  return frame;
}

}  // namespace gw::plugins
