// Sparse header rows and the text forms shared by the header log lines.
#include "preprocessing/header_common.h"

#include <algorithm>

#include "base/text/strings.h"

namespace gw {

HeaderRow::HeaderRow(const std::vector<HeaderCell>& cells) : width_(cells.size()) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].is_empty()) entries_.push_back(Entry{static_cast<uint32_t>(i), cells[i]});
  }
}

HeaderCell HeaderRow::operator[](size_t i) const {
  if (i >= width_) return {};
  // Dense rows keep position i at index i; try that before searching.
  if (i < entries_.size() && entries_[i].col == i) return entries_[i].cell;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), i,
                             [](const Entry& e, size_t pos) { return e.col < pos; });
  if (it == entries_.end() || it->col != i) return {};
  return it->cell;
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  str::append_debug_escaped(out, s, '"');
  out.push_back('"');
  return out;
}

std::string debug_quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace gw
