// Helpers shared by the stages: kind look-up, configuration readers and the add-or-replace step.
#include <unordered_map>

#include "preprocessing/transformer/stages.h"

namespace gw::tf {

// A kinds list shorter than the frame is allowed; positions past its end count as String.
ColumnKind kind_at(const std::vector<ColumnKind>& kinds, size_t position) {
  return position < kinds.size() ? kinds[position] : ColumnKind::String;
}

Result<DataFrame> with_columns(const DataFrame& frame, std::vector<std::pair<std::string, ColumnPtr>> columns) {
  if (columns.empty()) return frame;
  std::vector<std::string> names = frame.names();
  std::vector<ColumnPtr> cols = frame.columns();
  std::unordered_map<std::string, size_t> where;
  where.reserve(names.size() + columns.size());
  // emplace keeps the first position if a name occurs twice, so an update replaces the first such
  // column.
  for (size_t i = 0; i < names.size(); ++i) where.emplace(names[i], i);
  for (auto& [name, col] : columns) {
    auto it = where.find(name);
    if (it != where.end()) {
      cols[it->second] = std::move(col);
    } else {
      where.emplace(name, names.size());
      // The name was entered in the map before being moved from here. A later update with the same
      // name therefore replaces this new column instead of adding a second one.
      names.push_back(std::move(name));
      cols.push_back(std::move(col));
    }
  }
  return DataFrame::make(std::move(names), std::move(cols));
}

}  // namespace gw::tf
