// DataFrame: an ordered list of uniquely named columns of equal length. Columns are shared and
// immutable, so select, rename, reorder and slice never copy values; operations return new frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/column.h"
#include "base/result.h"

namespace gw {

class DataFrame {
 public:
  DataFrame() = default;

  // Fails when lengths differ, counts differ, or names repeat.
  static Result<DataFrame> make(std::vector<std::string> names, std::vector<ColumnPtr> columns);
  // As make(), but repeated or empty names are made unique first (see unique_names).
  static Result<DataFrame> make_unique_names(std::vector<std::string> names, std::vector<ColumnPtr> columns);

  size_t num_rows() const { return rows_; }
  size_t num_columns() const { return columns_.size(); }
  bool empty() const { return columns_.empty() || rows_ == 0; }

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<ColumnPtr>& columns() const { return columns_; }
  const std::string& name(size_t i) const { return names_[i]; }
  const ColumnPtr& column(size_t i) const { return columns_[i]; }
  // Null when there is no such column.
  ColumnPtr column(std::string_view name) const;
  std::optional<size_t> index_of(std::string_view name) const;

  // New frames (no value copies unless stated).
  DataFrame select(const std::vector<size_t>& indices) const;
  Result<DataFrame> select(const std::vector<std::string>& names) const;
  DataFrame slice(size_t offset, size_t length) const;
  DataFrame head(size_t n) const { return slice(0, n); }
  Result<DataFrame> rename(size_t index, std::string new_name) const;
  Result<DataFrame> with_names(std::vector<std::string> names) const;
  // Replaces the column of that name, or appends it when absent.
  Result<DataFrame> with_column(std::string name, ColumnPtr column) const;
  Result<DataFrame> replace_column(size_t index, ColumnPtr column) const;
  DataFrame drop(size_t index) const;
  // Copies: keep rows whose mask byte is non-zero / gather rows.
  Result<DataFrame> filter(const std::vector<uint8_t>& mask) const;
  DataFrame take(const std::vector<size_t>& rows) const;

  size_t memory_bytes() const;
  // The columns by identity, and the memory of those not among `earlier`: what a step that took a
  // frame with `earlier` columns built anew (a shared string dictionary counts once, and only when new;
  // column_ids lists the dictionaries too).
  std::vector<const Column*> column_ids() const;
  size_t memory_bytes_beyond(const std::vector<const Column*>& earlier) const;

 private:
  std::vector<std::string> names_;
  std::vector<ColumnPtr> columns_;
  size_t rows_ = 0;
};

// Makes names unique in order: an empty name becomes "column_{index}" (1-based) unless
// `empty_name_prefix` is given, and a repeated name gets "_1", "_2", ... appended (skipping names
// already taken).
std::vector<std::string> unique_names(std::vector<std::string> names, std::string_view empty_name_prefix = "column_");

}  // namespace gw
