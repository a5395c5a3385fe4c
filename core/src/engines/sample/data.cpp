// Column and sample statistics, and the sample as a frame of text columns.
#include "engines/sample/data.h"

#include <algorithm>

#include <fmt/format.h>

namespace gw::sample {

// Gathers statistics over a sheet's first rows and turns chosen rows into text columns. from_rows
// fixes the column count, feeds the cells within it to ColumnSample::observe, then derives shares
// and empty counts from those tallies. observe files non-empty cells under cell_kind, whose codes
// 0 to 6 index kind_counts_; the first matching test wins, so a formula that is also an error
// counts as 6. Both frame conversions only pick row indices and leave the building to frame_of.
uint8_t cell_kind(const SampleCell& cell) {
  if (cell.is_error()) return 6;
  if (cell.is_formula()) return 5;
  if (cell.is_date_time()) return 4;
  if (cell.number_class() != NumberClass::None) return 3;
  if (cell.is_boolean()) return 2;
  if (cell.text()) return 1;
  return 0;
}

ColumnSample::ColumnSample(size_t index) : index_(index), name_(fmt::format("column_{}", index)) {}

// Empty cells get no kind and no example, and cells_ stays the sum of the other two counts.
void ColumnSample::observe(const SampleCell& cell) {
  ++cells_;
  if (cell.is_empty()) {
    ++empty_cells_;
    return;
  }
  ++non_empty_cells_;
  const uint8_t kind = cell_kind(cell);
  kinds_.insert(kind);
  ++kind_counts_[kind];
  if (examples_.size() < kMaxExamples) examples_.push_back(cell.display_text());
}

DataSample DataSample::from_rows(std::vector<SampleRow> rows, std::string source) {
  DataSample s;
  s.rows_ = std::move(rows);
  s.source_ = std::move(source);
  const size_t cols = s.rows_.empty() ? 0 : s.rows_.front().size();
  s.columns_.reserve(cols);
  for (size_t c = 0; c < cols; ++c) s.columns_.emplace_back(c);

  for (size_t r = 0; r < s.rows_.size(); ++r) {
    const SampleRow& row = s.rows_[r];
    // A short row adds nothing to the columns it does not reach.
    const size_t n = std::min(row.size(), cols);
    for (size_t c = 0; c < n; ++c) s.columns_[c].observe(*row[c]);
    bool any = false;
    // Scans the whole row, past the column count too, so a row whose only content lies beyond the
    // last column is not empty, and a formula there still sets the flag.
    for (const SampleCellPtr& cell : row) {
      if (cell->is_empty()) continue;
      any = true;
      s.has_formulas_ = s.has_formulas_ || cell->is_formula();
      s.has_errors_ = s.has_errors_ || cell->is_error();
    }
    s.empty_rows_ += !any;
  }

  uint64_t empty_cells = 0;
  for (ColumnSample& col : s.columns_) {
    if (col.cells_ != 0) col.empty_share_ = static_cast<float>(col.empty_cells_) / static_cast<float>(col.cells_);
    s.empty_cols_ += col.non_empty_cells_ == 0;
    empty_cells += col.empty_cells_;
  }
  const uint64_t positions = uint64_t{s.rows_.size()} * cols;
  // With no positions the sample counts as fully empty, which also avoids dividing by zero.
  s.empty_ratio_ = positions == 0 ? 1.0f : static_cast<float>(empty_cells) / static_cast<float>(positions);
  return s;
}

Status DataSample::set_column_names(const std::vector<std::string>& names) {
  if (names.size() != columns_.size()) {
    return make_error(fmt::format("Column names count mismatch: got {}, expected {}", names.size(), columns_.size()));
  }
  for (size_t c = 0; c < names.size(); ++c) columns_[c].set_name(names[c]);
  return Status::success();
}

// A row without cells counts as empty too. r must be a valid index.
bool DataSample::row_is_empty(size_t r) const {
  return std::all_of(rows_[r].begin(), rows_[r].end(), [](const SampleCellPtr& c) { return c->is_empty(); });
}

// The subtraction cannot underflow, since a row adds at most one to empty_rows_.
uint64_t DataSample::data_rows(uint64_t limit) const { return std::min<uint64_t>(rows() - empty_rows_, limit); }

// Rows appear in the order of row_indices, which must all be valid.
Result<DataFrame> DataSample::frame_of(const std::vector<size_t>& row_indices) const {
  std::vector<std::string> names;
  std::vector<ColumnPtr> columns;
  names.reserve(columns_.size());
  columns.reserve(columns_.size());
  for (const ColumnSample& col : columns_) {
    StringColumnBuilder b(row_indices.size());
    for (size_t r : row_indices) {
      const SampleRow& row = rows_[r];
      // The size test must come first: a short row has no cell here and gives null, as an empty
      // cell does.
      if (col.index() < row.size() && !row[col.index()]->is_empty()) {
        row[col.index()]->write_text(b);
      } else {
        b.append_null();
      }
    }
    names.push_back(col.name());
    columns.push_back(b.finish());
  }
  auto frame = DataFrame::make(std::move(names), std::move(columns));
  if (!frame.ok()) return make_error(fmt::format("Failed to create DataFrame: {}", frame.error().message()));
  return frame;
}

Result<DataFrame> DataSample::to_data_frame(size_t offset, size_t limit) const {
  std::vector<size_t> chosen;
  // Capping limit at the row count keeps a huge limit from wrapping the sum: with 10 rows and
  // offset 4, the largest limit gives min(10, 14) = 10. An offset past the end selects no rows.
  const size_t end = limit == 0 ? rows_.size() : std::min(rows_.size(), offset + std::min(limit, rows_.size()));
  for (size_t r = offset; r < end; ++r) chosen.push_back(r);
  return frame_of(chosen);
}

Result<DataFrame> DataSample::to_data_frame_non_empty(size_t start) const {
  std::vector<size_t> chosen;
  for (size_t r = start; r < rows_.size(); ++r) {
    if (!row_is_empty(r)) chosen.push_back(r);
  }
  return frame_of(chosen);
}

std::string DataSample::debug_string() const {
  return fmt::format(
      "DataSample {{ rows: {}, cols: {}, non_empty_rows: {}, non_empty_cols: {}, empty_ratio: {}, "
      "has_formulas: {}, has_errors: {}, source: {:?} }}",
      rows(), cols(), rows() - empty_rows_, cols() - empty_cols_, empty_ratio_, has_formulas_, has_errors_, source_);
}

}  // namespace gw::sample
