// Row and column clean-up.
#include "engines/cleanup.h"

namespace gw {
namespace {

// A cell holds a value unless it is null or a text of length 0.
bool cell_has_value(const Column& col, size_t i) {
  if (col.is_null(i)) return false;
  if (col.dtype() == DType::String) return !col.string_at(i).empty();
  return true;
}

}  // namespace

bool is_technical_column_name(std::string_view name) {
  constexpr std::string_view kPrefix = "column_";
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::pair<DataFrame, size_t> drop_empty_rows(const DataFrame& frame) {
  const size_t rows = frame.num_rows();
  if (rows == 0 || frame.num_columns() == 0) return {frame, 0};
  // Column by column, only the rows not yet known to hold a value are looked at, so a row costs one
  // look once its first value is found. The rows still open are listed from the first column that can
  // hold a value on, so a table whose first column is full never lists its rows.
  std::vector<uint8_t> keep(rows, 0);
  std::vector<size_t> open;
  bool listed = false;
  for (size_t c = 0; c < frame.num_columns() && (!listed || !open.empty()); ++c) {
    const Column& col = *frame.column(c);
    if (col.dtype() == DType::Null) continue;
    if (!listed) {
      for (size_t r = 0; r < rows; ++r) {
        if (cell_has_value(col, r)) keep[r] = 1;
        else open.push_back(r);
      }
      listed = true;
      continue;
    }
    size_t w = 0;
    for (size_t r : open) {
      if (cell_has_value(col, r)) keep[r] = 1;
      else open[w++] = r;
    }
    open.resize(w);
  }
  if (!listed) {
    for (size_t r = 0; r < rows; ++r) open.push_back(r);  // only null-typed columns: every row is empty
  }
  if (open.empty()) return {frame, 0};
  const size_t removed = open.size();
  auto filtered = frame.filter(keep);
  if (!filtered.ok()) return {frame, 0};
  return {std::move(filtered).value(), removed};
}

std::pair<DataFrame, std::vector<std::string>> drop_empty_technical_columns(const DataFrame& frame,
                                                                            std::vector<std::string> names,
                                                                            const ReportHandle& report) {
  if (frame.num_rows() == 0 || frame.num_columns() == 0 || names.size() != frame.num_columns()) {
    return {frame, std::move(names)};
  }
  std::vector<size_t> kept;
  std::vector<std::string> dropped;
  for (size_t j = 0; j < names.size(); ++j) {
    const Column& col = *frame.column(j);
    if (is_technical_column_name(names[j]) && col.null_count() == col.size()) {
      dropped.push_back(names[j]);
    } else {
      kept.push_back(j);
    }
  }
  if (dropped.empty()) return {frame, std::move(names)};
  DataFrame out = frame.select(kept);
  std::vector<std::string> out_names;
  out_names.reserve(kept.size());
  for (size_t j : kept) out_names.push_back(std::move(names[j]));
  std::string list = "[";
  for (size_t i = 0; i < dropped.size(); ++i) {
    if (i) list += ", ";
    list += '"';
    list += dropped[i];
    list += '"';
  }
  list += ']';
  report.info("[COLUMNS] Удалено пустых технических колонок: " + std::to_string(dropped.size()) + " " + list);
  report.add_stat("columns_dropped_empty", static_cast<double>(dropped.size()));
  return {std::move(out), std::move(out_names)};
}

}  // namespace gw
