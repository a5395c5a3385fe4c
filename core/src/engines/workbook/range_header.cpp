// Header placement: forced by the configured first data row, or detected and confirmed.
#include "engines/workbook/range_header.h"

#include <fmt/format.h>

#include "preprocessing/header_block.h"
#include "preprocessing/header_confirmation.h"
#include "settings/core_options.h"

namespace gw::wb {
namespace {

// Turns the top of a sheet's range into a header placement: leading rows become preview rows of
// simple cell classes, a header block is chosen among them, and its cells give the column names. A
// configured data row fixes the block's last row directly; otherwise the detector or its fallback
// proposes a row, confirmation may reject it, and the multi-level step sets the block's top and
// bottom. Where no header row can be used, numbered names take its place. Row indexes are 0-based
// within the range, while the configured row counts from 1.
HeaderCell header_cell(const SheetCells& cells, size_t i) {
  switch (cells.kind(i)) {
    case CellKind::Empty: return HeaderCell::empty();
    case CellKind::Int:
    case CellKind::Float: return HeaderCell::number();
    case CellKind::DateTime: return HeaderCell::datetime();
    case CellKind::Text: return HeaderCell::of_text(cells.text(i));
    case CellKind::Bool:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso:
    case CellKind::Error: return HeaderCell::other();
  }
  return HeaderCell::other();
}

// Both header indexes get the same value here. With header and data start both 0, row 0 is still
// read as data, so no row is lost to the made-up header.
HeaderPlacement synthetic(size_t columns, uint64_t header, uint64_t data_start) {
  return HeaderPlacement{synthetic_column_names(columns), header, header, data_start};
}

}  // namespace

size_t header_preview_rows() { return settings::core_settings()->header_detection.max_rows_to_scan; }

// A row without cells still gets an entry of full width, so index r in the preview is also row r
// of the range.
HeaderRows preview_rows(const SheetCells& cells, uint64_t max_rows) {
  HeaderRows rows;
  const uint64_t n = std::min(cells.height(), max_rows);
  rows.reserve(static_cast<size_t>(n));
  const size_t width = static_cast<size_t>(cells.width());
  for (uint64_t r = 0; r < n; ++r) {
    const SheetCells::Span span = cells.row(r);
    std::vector<HeaderRow::Entry> entries;
    entries.reserve(span.size());
    for (size_t i = span.begin; i < span.end; ++i) entries.push_back({cells.rel_col(i), header_cell(cells, i)});
    rows.emplace_back(width, std::move(entries));
  }
  return rows;
}

std::vector<std::string> synthetic_column_names(size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t c = 0; c < count; ++c) names.push_back(fmt::format("column_{}", c));
  return names;
}

HeaderPlacement detect_range_header(const SheetCells& cells, std::optional<uint64_t> forced, const ReportHandle& report,
                                    std::string_view tag, const HeaderPatterns& patterns) {
  const HeaderRows preview = preview_rows(cells, header_preview_rows());
  const size_t columns = preview.empty() ? 0 : preview.front().size();

  size_t top = 0, bottom = 0;
  if (forced) {
    const uint64_t n = *forced;
    report.info(fmt::format("{} Forced data start at row: {}", tag, n));
    if (n <= 1) {
      report.info(fmt::format("{} data_start_row <= 1: шапки нет, все строки — данные", tag));
      return synthetic(columns, 0, 0);
    }
    // n is at least 2 here, so n - 2 cannot wrap below zero. With 100 preview rows, n = 101 puts
    // the header at index 99 and is the last value that reads real names.
    if (n - 2 >= preview.size()) {
      report.warn(fmt::format("{} data_start_row={} beyond preview ({} rows); using synthetic names", tag, n,
                              preview.size()));
      return synthetic(columns, n - 2, n - 1);
    }
    // For n = 5 the data starts at index 4 and the header ends at index 3. The block then grows
    // upwards over rows that hold cells: with index 1 blank and index 2 filled, top becomes 2.
    bottom = static_cast<size_t>(n - 2);
    top = bottom;
    while (top > 0 && !preview[top - 1].entries().empty()) --top;
  } else {
    HeaderDetector detector(preview, report, patterns);
    std::optional<size_t> found = detector.detect_header_row();
    size_t r = 0;
    if (found) {
      r = *found;
      report.info(fmt::format("{} Base header detected at row {}", tag, r + 1));
    } else {
      report.warn(fmt::format("{} Header detection failed, using fallback", tag));
      r = fallback_header_row(preview, report);
    }
    // The check comes before preview[r] is read, since r may lie past the preview. A rejected row
    // makes the whole range data, from row 0 on.
    if (r < std::min(preview.size(), detector.settings().max_rows_to_scan)) {
      const RowFeatures features = detector.header_row_features(r, preview[r]);
      if (!confirm_header_row(preview, r, features, report)) return synthetic(columns, 0, 0);
    }
    const HeaderBlock block = detect_multi_level_header(preview, r, report);
    top = block.top;
    bottom = block.bottom;
  }

  std::vector<std::string> names;
  if (top != bottom) {
    names = merge_header_rows(preview, top, bottom, columns, report);
  } else if (bottom >= preview.size()) {
    report.warn(fmt::format("{} header index {} beyond preview ({} rows); using synthetic names", tag, bottom,
                            preview.size()));
    return synthetic(columns, bottom, uint64_t{bottom} + 1);
  } else {
    names = header_names_from_row(preview[top], columns);
  }
  // Reached only with names read from header rows; the synthetic exits return earlier and record
  // none of these stats.
  report.add_stat("header_row_index", static_cast<double>(top));
  report.add_stat("actual_header_row_index", static_cast<double>(bottom));
  report.add_stat("column_count", static_cast<double>(names.size()));
  report.info(fmt::format("Header detected: base_row={}, actual_row={}, columns={}, data_start={}", top + 1, bottom + 1,
                          names.size(), bottom + 1));
  return HeaderPlacement{std::move(names), top, bottom, uint64_t{bottom} + 1};
}

}  // namespace gw::wb
