// Test helper: the rows of a column as their default texts, "<null>" for a missing value, so a whole
// column is compared in one assertion. Header-only (the support sources link into every test binary).
#pragma once

#include <string>
#include <vector>

#include "frame/column.h"
#include "frame/value_text.h"

namespace gw::test {

inline std::vector<std::string> texts(const Column& c) {
  std::vector<std::string> out;
  for (size_t i = 0; i < c.size(); ++i) out.push_back(c.is_null(i) ? "<null>" : value_text(c, i));
  return out;
}

}  // namespace gw::test
