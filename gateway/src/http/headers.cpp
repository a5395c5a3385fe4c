// Header container operations.
#include "http/headers.h"

#include <algorithm>

#include "base/text/strings.h"

namespace gw::http {

// Keeps header fields as a list in insertion order, duplicates included, and compares names
// without regard to case. set replaces each field of a name, while add appends beside them.
bool Headers::name_equal(std::string_view a, std::string_view b) { return str::iequals(a, b); }

void Headers::set(std::string_view name, std::string_view value) {
  // Drops all fields of that name first, so one remains, at the end of the list. `name` and
  // `value` must not view into this container's own fields, which the erase may destroy.
  erase(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return name_equal(f.first, name); }),
                fields_.end());
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return name_equal(f.first, name); });
}

// With duplicates the first added wins; a field present but empty gives an empty string, not
// nullopt.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (name_equal(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (name_equal(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace gw::http
