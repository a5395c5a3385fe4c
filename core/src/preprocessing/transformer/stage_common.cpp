// Helpers shared by the stages: kind look-up, configuration readers and the add-or-replace step.
#include <unordered_map>

#include "preprocessing/transformer/stages.h"

namespace gw::tf {

ColumnKind kind_at(const std::vector<ColumnKind>& kinds, size_t position) {
  return position < kinds.size() ? kinds[position] : ColumnKind::String;
}

bool auto_detect_enabled(const Json* config) {
  if (const Json* v = json_at(config, "/transform/auto_detect")) return v->is_boolean() && v->get<bool>();
  return json_bool_at(config, "/transform/auto_detect_column_type").value_or(false);
}

double dirty_threshold(const Json* config) { return json_f64_at(config, "/transform/dirty_threshold").value_or(0.5); }

uint32_t u32_setting(const Json* config, std::string_view pointer, uint32_t def) {
  const std::optional<uint64_t> v = json_u64_at(config, pointer);
  return v ? static_cast<uint32_t>(*v & 0xFFFFFFFFu) : def;
}

Result<DataFrame> with_columns(const DataFrame& frame, std::vector<std::pair<std::string, ColumnPtr>> columns) {
  if (columns.empty()) return frame;
  std::vector<std::string> names = frame.names();
  std::vector<ColumnPtr> cols = frame.columns();
  std::unordered_map<std::string, size_t> where;
  where.reserve(names.size() + columns.size());
  for (size_t i = 0; i < names.size(); ++i) where.emplace(names[i], i);
  for (auto& [name, col] : columns) {
    auto it = where.find(name);
    if (it != where.end()) {
      cols[it->second] = std::move(col);
    } else {
      where.emplace(name, names.size());
      names.push_back(std::move(name));
      cols.push_back(std::move(col));
    }
  }
  return DataFrame::make(std::move(names), std::move(cols));
}

}  // namespace gw::tf
