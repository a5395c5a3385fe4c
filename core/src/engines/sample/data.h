// The sheet sample model: a sheet's first rows as cells, with statistics per column (emptiness, the
// kinds of cells seen, example texts) and for the whole sample, and the conversion of the sample, or a
// part of it, into a data frame of text columns. Cells are read through SampleCell, so any cell type
// can be sampled. A sample is immutable once built except for its column names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/builder.h"
#include "frame/dataframe.h"
#include "base/result.h"

namespace gw::sample {

enum class NumberClass : uint8_t { None, Integer, Float };

// What the model asks of one cell.
class SampleCell {
 public:
  virtual ~SampleCell() = default;
  virtual bool is_empty() const = 0;
  // Kind 2 below: a boolean value.
  virtual bool is_boolean() const = 0;
  // Kind 4 below: a date or time (tested before the number class, since a date is also a number).
  virtual bool is_date_time() const = 0;
  // Appends the cell's text to a text column.
  virtual void write_text(StringColumnBuilder& column) const = 0;
  // The cell's text, when it is a text cell.
  virtual std::optional<std::string> text() const = 0;
  virtual NumberClass number_class() const = 0;
  virtual bool is_formula() const = 0;
  virtual bool is_error() const = 0;
  virtual std::string display_text() const = 0;
};

using SampleCellPtr = std::unique_ptr<SampleCell>;
using SampleRow = std::vector<SampleCellPtr>;

// The kind code of a non-empty cell: 6 error, 5 formula, 4 date-time, 3 number, 2 boolean, 1 text,
// 0 anything else (tested in that order).
uint8_t cell_kind(const SampleCell& cell);

// Statistics of one column position.
class ColumnSample {
 public:
  static constexpr size_t kMaxExamples = 5;

  // An untouched column named "column_" and its position.
  explicit ColumnSample(size_t index);

  void set_name(std::string name) { name_ = std::move(name); }
  void set_source_name(std::string name) { source_name_ = std::move(name); }
  // Counts one cell of the column.
  void observe(const SampleCell& cell);
  // The kind codes seen, ascending.
  std::vector<uint8_t> kinds_in_order() const { return {kinds_.begin(), kinds_.end()}; }

  size_t index() const { return index_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& source_name() const { return source_name_; }
  uint64_t cells() const { return cells_; }
  uint64_t empty_cells() const { return empty_cells_; }
  uint64_t non_empty_cells() const { return non_empty_cells_; }
  const std::array<uint64_t, 7>& kind_counts() const { return kind_counts_; }
  // Display texts of the first non-empty cells.
  const std::vector<std::string>& examples() const { return examples_; }
  // empty_cells / cells; set when the sample is built, and only for a column that saw cells.
  std::optional<float> empty_share() const { return empty_share_; }

 private:
  friend class DataSample;

  size_t index_;
  std::string name_;
  std::optional<std::string> source_name_;
  uint64_t cells_ = 0, empty_cells_ = 0, non_empty_cells_ = 0;
  std::array<uint64_t, 7> kind_counts_{};
  std::set<uint8_t> kinds_;
  std::vector<std::string> examples_;
  std::optional<float> empty_share_;
};

class DataSample {
 public:
  // The sample of `rows` (taken over). The column count is the first row's cell count; cells past it
  // in later rows are not counted. `source` is kept as given.
  static DataSample from_rows(std::vector<SampleRow> rows, std::string source);

  // One name per column, in order; otherwise "Column names count mismatch: got {}, expected {}" and
  // nothing changes.
  Status set_column_names(const std::vector<std::string>& names);

  // Rows holding at least one non-empty cell, at most `limit`.
  uint64_t data_rows(uint64_t limit) const;
  // Rows [offset, offset + limit) as text columns (all rows from offset on when limit is 0).
  Result<DataFrame> to_data_frame(size_t offset, size_t limit) const;
  // The rows from `start` on that hold at least one non-empty cell, as text columns.
  Result<DataFrame> to_data_frame_non_empty(size_t start) const;

  const std::vector<ColumnSample>& columns() const { return columns_; }
  uint64_t rows() const { return rows_.size(); }
  uint64_t cols() const { return columns_.size(); }
  uint64_t empty_rows() const { return empty_rows_; }
  uint64_t empty_cols() const { return empty_cols_; }
  float empty_ratio() const { return empty_ratio_; }
  bool has_formulas() const { return has_formulas_; }
  bool has_errors() const { return has_errors_; }
  const std::string& source() const { return source_; }

  // rows, cols, non_empty_rows, non_empty_cols, empty_ratio, has_formulas, has_errors, source.
  std::string debug_string() const;

 private:
  Result<DataFrame> frame_of(const std::vector<size_t>& row_indices) const;
  bool row_is_empty(size_t r) const;

  std::vector<SampleRow> rows_;
  std::vector<ColumnSample> columns_;
  uint64_t empty_rows_ = 0, empty_cols_ = 0;
  float empty_ratio_ = 1.0f;
  bool has_formulas_ = false, has_errors_ = false;
  std::string source_;
};

}  // namespace gw::sample
