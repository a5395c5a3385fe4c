// Shape checks of plugin step objects, in the order their messages promise.
#include "plugins/validation.h"

#include <fmt/format.h>

#include "plugins/expr_parser.h"

namespace gw::plugins {
namespace {

// Turns one JSON step object into a typed PluginStep, or into the first error met.
// validate_plugin_step takes the object's single key and hands its value to the StepValidator
// method for that category, which copies what it needs out of the JSON. The validator carries the
// plugin name and step index, so each failure gets its prefix from step_error at the point where
// it arises and callers pass it up unchanged. Only transform refuses members it does not know; the
// other categories ignore extra ones.
const Json* member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The limit counts bytes, not characters: 64 two-byte Cyrillic letters fill the 128 bytes, and a
// 65th makes the name invalid.
bool valid_name(const std::string& s) { return !s.empty() && s.size() <= kMaxNameBytes; }

class StepValidator {
 public:
  StepValidator(std::string_view plugin, size_t index) : plugin_(plugin), index_(index) {}

  // Takes the message as a view, which is fine for temporaries from fmt::format because step_error
  // copies it into the final text before they go away.
  Error fail(std::string_view message) const { return Error(step_error(plugin_, index_, message)); }

  // A required array of texts with its own messages (sort.by, aggregate.by).
  Result<std::vector<std::string>> key_list(const Json& obj, std::string_view cat) const {
    // A missing 'by', a null and a value of another type all get the same message. Emptiness is
    // tested only after the loop, and the keys keep their order and any duplicates.
    const Json* by = member(obj, "by");
    if (by == nullptr || !by->is_array()) return fail(fmt::format("{}: 'by' array is required", cat));
    std::vector<std::string> out;
    for (const auto& item : *by) {
      if (!item.is_string()) return fail(fmt::format("{}.by: items must be strings", cat));
      out.push_back(item.get<std::string>());
    }
    if (out.empty()) return fail(fmt::format("{}: 'by' must not be empty", cat));
    return out;
  }

  Result<PluginStep> sort(const Json& v) const {
    if (!v.is_object()) return fail("sort must be an object {by, desc}");
    SortStep s;
    GW_ASSIGN_OR_RETURN(s.by, key_list(v, "sort"));
    const Json* desc = member(v, "desc");
    // Only a JSON true sorts descending; "true", 1 or null quietly leave the ascending default.
    // The type test must stay before get<bool>, which throws on other types.
    s.desc = desc != nullptr && desc->is_boolean() && desc->get<bool>();
    return PluginStep(std::move(s));
  }

  Result<PluginStep> limit(const Json& v) const {
    if (!v.is_object()) return fail("limit must be an object {n}");
    const Json* n = member(v, "n");
    // Only plain digits count: 5.0 and 1e2 are floats to the JSON reader.
    if (n == nullptr || !n->is_number_integer()) return fail("limit: 'n' must be a positive integer");
    // The JSON parser stores a non-negative integer as unsigned, so reading it as uint64_t keeps
    // values above the int64_t range intact. 0 fails the inner test and falls through to the error
    // below, while -3 takes the signed branch and ends there too. A number too large for uint64_t
    // is parsed as a float and was refused above.
    if (n->is_number_unsigned()) {
      const uint64_t u = n->get<uint64_t>();
      if (u >= 1) return PluginStep(LimitStep{u});
    } else if (n->get<int64_t>() >= 1) {
      // Reached when the Json value was built in code from a signed integer instead of parsed. The
      // value is at least 1 here, so the cast cannot change it.
      return PluginStep(LimitStep{static_cast<uint64_t>(n->get<int64_t>())});
    }
    return fail("limit: 'n' must be a positive integer");
  }

  Result<PluginStep> filter(const Json& v) const {
    if (!v.is_object()) return fail("filter must be an object {where}");
    const Json* where = member(v, "where");
    if (where == nullptr || !where->is_string()) return fail("filter: 'where' (string expression) is required");
    // The expression is stored as plain text, so even an empty string passes this check.
    return PluginStep(FilterStep{where->get<std::string>()});
  }

  Result<PluginStep> select(const Json& v) const {
    if (!v.is_object()) return fail("select must be an object {columns}");
    const Json* cols = member(v, "columns");
    // A missing member gets its own message here; a null or other non-array value is reported by
    // validate_string_list instead.
    if (cols == nullptr) return fail("select: 'columns' array is required");
    GW_ASSIGN_OR_RETURN(std::vector<std::string> list, validate_string_list(plugin_, index_, "select.columns", *cols));
    if (list.empty()) return fail("select: 'columns' must not be empty");
    return PluginStep(SelectStep{std::move(list)});
  }

  Result<PluginStep> aggregate(const Json& v) const {
    if (!v.is_object()) return fail("aggregate must be an object {by, agg}");
    AggregateStep a;
    GW_ASSIGN_OR_RETURN(a.by, key_list(v, "aggregate"));
    const Json* agg = member(v, "agg");
    if (agg == nullptr || !agg->is_array()) return fail("aggregate: 'agg' array is required");
    // The count is checked before the items are read: 50 specs pass, while 0 or 51 fail whatever
    // they contain. The text of a spec is not parsed here.
    if (agg->empty() || agg->size() > kMaxAggSpecs) {
      return fail(fmt::format("aggregate: 'agg' must have 1..{} items", kMaxAggSpecs));
    }
    for (const auto& item : *agg) {
      if (!item.is_string()) return fail("aggregate.agg: items must be strings like 'sum(x) as y'");
      a.agg.push_back(item.get<std::string>());
    }
    return PluginStep(std::move(a));
  }

  Result<PluginStep> transform(const Json& v) const {
    if (!v.is_object()) return fail("transform must be an object");
    TransformStep t;
    // ordered_json keeps the members in insertion order, so of two bad members the earlier one is
    // reported. That order does not otherwise matter between operations, since each one fills its
    // own list.
    for (const auto& [key, value] : v.items()) {
      if (key == "drop") {
        GW_ASSIGN_OR_RETURN(t.drop, validate_string_list(plugin_, index_, "transform.drop", value));
      } else if (key == "cast") {
        if (!value.is_array()) return fail("transform.cast must be an array");
        for (const auto& item : value) {
          if (!item.is_object()) return fail("cast item must be an object {col, to}");
          const Json* col = member(item, "col");
          if (col == nullptr || !col->is_string()) return fail("cast item: 'col' is required");
          const Json* to = member(item, "to");
          if (to == nullptr || !to->is_string()) return fail("cast item: 'to' is required");
          const std::string type = to->get<std::string>();
          // The parsed type serves only as a test; the step keeps the type's text.
          if (!parse_cast_type(type)) return fail(fmt::format("cast item: unknown type '{}'", type));
          t.cast.emplace_back(col->get<std::string>(), type);
        }
      } else if (key == "fill") {
        if (!value.is_array()) return fail("transform.fill must be an array");
        for (const auto& item : value) {
          if (!item.is_object()) return fail("fill item must be an object {col, value}");
          const Json* col = member(item, "col");
          if (col == nullptr || !col->is_string()) return fail("fill item: 'col' is required");
          const Json* val = member(item, "value");
          // Only a missing member is refused. For an explicit null, member returns a pointer to
          // that null value, so null and any other JSON type are accepted and copied into the
          // step.
          if (val == nullptr) return fail("fill item: 'value' is required");
          t.fill.emplace_back(col->get<std::string>(), *val);
        }
      } else if (key == "assign") {
        if (!value.is_array()) return fail("transform.assign must be an array");
        // Checked before the items are looked at, so 51 items are reported as "(51 > 50)" even if
        // the first one is malformed.
        if (value.size() > kMaxAssignItems) {
          return fail(fmt::format("transform.assign: too many ({} > {})", value.size(), kMaxAssignItems));
        }
        for (const auto& item : value) {
          if (!item.is_object()) return fail("assign item must be an object {as, expr}");
          const Json* as = member(item, "as");
          if (as == nullptr || !as->is_string()) return fail("assign item: 'as' (string) is required");
          const std::string name = as->get<std::string>();
          if (!valid_name(name)) return fail(fmt::format("assign item: invalid name '{}'", name));
          const Json* expr = member(item, "expr");
          if (expr == nullptr || !expr->is_string()) return fail("assign item: 'expr' (string) is required");
          t.assign.emplace_back(name, expr->get<std::string>());
        }
      } else if (key == "rename") {
        if (!value.is_object()) return fail("transform.rename must be an object {old: new}");
        // Only the new name has to pass valid_name; the old one is taken as it stands, whatever
        // its length.
        for (const auto& [old_name, target] : value.items()) {
          if (!target.is_string()) return fail("rename values must be strings");
          const std::string new_name = target.get<std::string>();
          if (!valid_name(new_name)) return fail("rename: invalid target name");
          t.rename.emplace_back(old_name, new_name);
        }
      } else {
        // A misspelt key such as "renam" ends here instead of silently losing an operation.
        return fail(fmt::format("unknown transform op '{}' (allowed: assign, drop, rename, cast, fill)", key));
      }
    }
    // Members can be well formed and still ask for nothing: {}, {"drop": []} and {"rename": {}}
    // all reach this point with five empty lists and are refused.
    if (t.assign.empty() && t.drop.empty() && t.rename.empty() && t.cast.empty() && t.fill.empty()) {
      return fail("transform step is empty");
    }
    return PluginStep(std::move(t));
  }

 private:
  // Borrowed, not copied: the plugin name must outlive the validator. validate_plugin_step meets
  // this by keeping the validator local to the call.
  std::string_view plugin_;
  size_t index_;
};

}  // namespace

std::string_view step_category(const PluginStep& step) {
  // Indexed by the position of the alternative in the PluginStep variant, so both lists must keep
  // the same order. A SortStep is alternative 3 and gives "sort"; reordering the variant alone
  // would return wrong names without a compile error.
  static constexpr std::string_view kNames[] = {"transform", "filter", "aggregate", "sort", "select", "limit"};
  return kNames[step.index()];
}

std::string step_error(std::string_view plugin, size_t index, std::string_view message) {
  return fmt::format("plugin '{}' step {}: {}", plugin, index + 1, message);
}

Result<std::vector<std::string>> validate_string_list(std::string_view plugin, size_t index, std::string_view display,
                                                      const Json& value) {
  if (!value.is_array()) return Error(step_error(plugin, index, fmt::format("{} must be an array of strings", display)));
  // Tested before the reserve and the copying, so an oversized list costs nothing: 200 items pass,
  // 201 do not. An empty array is valid here and the caller decides what it means: select refuses
  // it, while transform.drop accepts it as long as another operation has work.
  if (value.size() > kMaxListItems) {
    return Error(step_error(plugin, index,
                            fmt::format("{}: too many items ({} > {})", display, value.size(), kMaxListItems)));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return Error(step_error(plugin, index, fmt::format("{}: item must be a string", display)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<PluginStep> validate_plugin_step(std::string_view plugin, size_t index, const Json& step) {
  const StepValidator v(plugin, index);
  // Must come before the size test, because a JSON string also has size 1 and would pass it, after
  // which key() would throw on a non-object.
  if (!step.is_object()) return v.fail("step must be an object");
  // Exactly one member also guarantees that begin() below points at a real entry.
  if (step.size() != 1) {
    return v.fail("step must have exactly one category key (transform|filter|aggregate|sort|select|limit)");
  }
  const auto first = step.begin();
  const std::string& key = first.key();
  const Json& value = first.value();
  if (key == "sort") return v.sort(value);
  if (key == "limit") return v.limit(value);
  if (key == "filter") return v.filter(value);
  if (key == "select") return v.select(value);
  if (key == "aggregate") return v.aggregate(value);
  if (key == "transform") return v.transform(value);
  // Keys are compared exactly, so "Sort" is unknown too.
  return v.fail(fmt::format("unknown step category '{}' (allowed: transform, filter, aggregate, sort, select, limit)", key));
}

}  // namespace gw::plugins
