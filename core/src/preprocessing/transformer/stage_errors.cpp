// Error consolidation stage: counts the entries of every "_errors" column, folds them row by row into
// one text column "parsing_errors" ({'amount': 'abc',  'date': 'x'}) and removes the individual columns.
// A data column that already holds that name keeps its data under a free suffixed name.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "frame/builder.h"
#include "frame/value_text.h"
#include "preprocessing/transformer/stages.h"

namespace gw::tf {
namespace {

std::string remove_all(std::string s, std::string_view what) {
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) s.erase(pos, what.size());
  return s;
}

constexpr std::string_view kConsolidatedName = "parsing_errors";

// Moves a data column named like the consolidated error column out of its way: the first free name of
// "parsing_errors_1", "parsing_errors_2", ... The column keeps its place and data.
DataFrame free_consolidated_name(const ReportHandle& report, const DataFrame& frame) {
  std::vector<std::string> names = frame.names();
  auto it = std::find(names.begin(), names.end(), kConsolidatedName);
  if (it == names.end()) return frame;
  const std::unordered_set<std::string> taken(names.begin(), names.end());
  std::string free_name;
  for (size_t k = 1;; ++k) {
    free_name = fmt::format("{}_{}", kConsolidatedName, k);
    if (taken.count(free_name) == 0) break;
  }
  report.warn(fmt::format("Column '{}' renamed to '{}': the name belongs to the consolidated error column",
                          kConsolidatedName, free_name));
  *it = free_name;
  auto renamed = frame.with_names(std::move(names));
  return renamed.ok() ? std::move(*renamed) : frame;
}

}  // namespace

DataFrame consolidate_errors(const ReportHandle& report, DataFrame frame) {
  StageTimer timer(report, "Transform:Error consolidation");
  const std::vector<std::string> names = error_column_names(frame.names());
  if (names.empty()) {
    report.debug("No error columns found ");
    return frame;
  }
  struct ErrorColumn {
    std::string base;
    ColumnPtr column;  // null when the column is not text
  };
  std::vector<ErrorColumn> columns;
  std::vector<std::string> entries;
  size_t total = 0;
  for (const std::string& name : names) {
    ColumnPtr col = frame.column(name);
    ErrorColumn ec{remove_all(name, kErrorSuffix), nullptr};
    size_t count = 0;
    if (col) {
      count = col->size() - col->null_count();
      ec.column = std::move(col);
    }
    if (count > 0) {
      report.debug(fmt::format("Column '{}': {} parsing errors ", ec.base, count));
      entries.push_back(fmt::format("\"{}:{}\"", ec.base, count));
    }
    total += count;
    columns.push_back(std::move(ec));
  }

  if (total > 0) {
    report.warn(fmt::format("Consolidated {} parsing errors from {} columns: [{}] ", total, names.size(),
                            fmt::join(entries, ", ")));
    const size_t rows = frame.num_rows();
    StringColumnBuilder cells(rows);
    std::string cell;
    std::string text;
    for (size_t r = 0; r < rows; ++r) {
      cell.clear();
      for (const ErrorColumn& ec : columns) {
        if (!ec.column || ec.column->is_null(r)) continue;
        cell += cell.empty() ? "{" : ",  ";
        cell += '\'';
        cell += ec.base;
        cell += "': '";
        if (ec.column->dtype() == DType::String) {
          cell += ec.column->string_at(r);
        } else {
          text.clear();
          append_value_text(text, *ec.column, r);
          cell += text;
        }
        cell += '\'';
      }
      if (cell.empty()) {
        cells.append_null();
      } else {
        cell += '}';
        cells.append(cell);
      }
    }
    DataFrame freed = free_consolidated_name(report, frame);
    auto with = with_columns(freed, {{std::string(kConsolidatedName), cells.finish()}});
    if (with.ok()) {
      frame = std::move(*with);
    } else {
      report.warn(fmt::format("Failed to build parsing_errors column: {}", with.error().message()));
    }
  } else {
    report.debug("No actual parsing errors found, removing error columns ");
  }
  std::vector<size_t> keep;
  keep.reserve(frame.num_columns());
  for (size_t i = 0; i < frame.num_columns(); ++i) {
    const std::string& n = frame.name(i);
    if (std::find(names.begin(), names.end(), n) == names.end()) keep.push_back(i);
  }
  return frame.select(keep);
}

}  // namespace gw::tf
