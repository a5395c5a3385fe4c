// DataFrame operations: construction checks, column selection and renaming (shared columns), and
// the row operations that copy (filter, take).
#include "frame/dataframe.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace gw {
namespace {

std::string quoted(std::string_view s) {
  std::string q = "'";
  q += s;
  q += "'";
  return q;
}

// The first repeated name, if any.
std::optional<std::string> first_duplicate(const std::vector<std::string>& names) {
  // Holds views into names, which is not changed while the set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const auto& n : names) {
    if (!seen.insert(n).second) return n;
  }
  return std::nullopt;
}

}  // namespace

Result<DataFrame> DataFrame::make(std::vector<std::string> names, std::vector<ColumnPtr> columns) {
  // Checked first because the loop below reads names[i] for every column.
  if (names.size() != columns.size()) {
    return make_error(std::to_string(names.size()) + " column names for " + std::to_string(columns.size()) +
                      " columns");
  }
  size_t rows = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Must come before any use of the column's size, which would read through the null pointer.
    if (!columns[i]) return make_error("column " + quoted(names[i]) + " is missing");
    if (i == 0) {
      // The first column sets the row count the others must match. Without columns the count stays
      // 0.
      rows = columns[i]->size();
    } else if (columns[i]->size() != rows) {
      return make_error("column " + quoted(names[i]) + " has " + std::to_string(columns[i]->size()) +
                        " rows, expected " + std::to_string(rows));
    }
  }
  if (auto dup = first_duplicate(names)) return make_error("duplicate column name " + quoted(*dup));
  DataFrame df;
  df.names_ = std::move(names);
  df.columns_ = std::move(columns);
  df.rows_ = rows;
  return df;
}

// The names are unique by the time make() sees them, so only a count mismatch, a missing column or
// unequal lengths can still fail.
Result<DataFrame> DataFrame::make_unique_names(std::vector<std::string> names, std::vector<ColumnPtr> columns) {
  return make(unique_names(std::move(names)), std::move(columns));
}

ColumnPtr DataFrame::column(std::string_view name) const {
  auto idx = index_of(name);
  return idx ? columns_[*idx] : nullptr;
}

// A linear scan. Names are unique within a frame, so the first match is the only one.
std::optional<size_t> DataFrame::index_of(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

DataFrame DataFrame::select(const std::vector<size_t>& indices) const {
  // Out-of-range indices are skipped and repeated ones kept once, so the result is always valid.
  DataFrame df;
  std::vector<uint8_t> taken(columns_.size(), 0);
  for (size_t i : indices) {
    // The range test has to come first, since taken has one entry per existing column. With three
    // columns, the indices 2, 9, 2, 0 give column 2 followed by column 0.
    if (i >= columns_.size() || taken[i]) continue;
    taken[i] = 1;
    df.names_.push_back(names_[i]);
    df.columns_.push_back(columns_[i]);
  }
  // A frame without columns has 0 rows, a rule that slice, take and drop keep as well.
  df.rows_ = df.columns_.empty() ? 0 : rows_;
  return df;
}

// Stricter than the overload by index: an unknown or repeated name is an error. The indices passed
// on are therefore valid and distinct, and none is skipped. An unknown name is reported before a
// repeated one.
Result<DataFrame> DataFrame::select(const std::vector<std::string>& names) const {
  std::vector<size_t> idx;
  idx.reserve(names.size());
  for (const auto& n : names) {
    auto i = index_of(n);
    if (!i) return make_error("no column named " + quoted(n));
    idx.push_back(*i);
  }
  if (auto dup = first_duplicate(names)) return make_error("column " + quoted(*dup) + " selected twice");
  return select(idx);
}

DataFrame DataFrame::slice(size_t offset, size_t length) const {
  DataFrame df;
  df.names_ = names_;
  df.columns_.reserve(columns_.size());
  for (const auto& c : columns_) df.columns_.push_back(c->slice(offset, length));
  // Read back from the sliced column instead of taken from length, so the count matches the rows
  // the slice really holds.
  df.rows_ = df.columns_.empty() ? 0 : df.columns_[0]->size();
  return df;
}

Result<DataFrame> DataFrame::rename(size_t index, std::string new_name) const {
  if (index >= columns_.size()) return make_error("no column at index " + std::to_string(index));
  for (size_t i = 0; i < names_.size(); ++i) {
    // The column itself is left out of the comparison, so renaming it to its present name
    // succeeds.
    if (i != index && names_[i] == new_name) return make_error("duplicate column name " + quoted(new_name));
  }
  // Copying the frame copies names and column pointers; the values stay shared.
  DataFrame df = *this;
  df.names_[index] = std::move(new_name);
  return df;
}

Result<DataFrame> DataFrame::with_names(std::vector<std::string> names) const {
  if (names.size() != columns_.size()) {
    return make_error(std::to_string(names.size()) + " column names for " + std::to_string(columns_.size()) +
                      " columns");
  }
  if (auto dup = first_duplicate(names)) return make_error("duplicate column name " + quoted(*dup));
  DataFrame df = *this;
  df.names_ = std::move(names);
  return df;
}

Result<DataFrame> DataFrame::with_column(std::string name, ColumnPtr column) const {
  // An existing column keeps its position. replace_column then does the checks for a missing
  // column and for length.
  if (auto idx = index_of(name)) return replace_column(*idx, std::move(column));
  if (!column) return make_error("column " + quoted(name) + " is missing");
  // A frame without columns accepts any length, and the new column then sets the row count.
  if (!columns_.empty() && column->size() != rows_) {
    return make_error("column " + quoted(name) + " has " + std::to_string(column->size()) + " rows, expected " +
                      std::to_string(rows_));
  }
  DataFrame df = *this;
  // The size is read before the column is moved into the frame, because the moved-from pointer is
  // null.
  df.rows_ = column->size();
  df.names_.push_back(std::move(name));
  df.columns_.push_back(std::move(column));
  return df;
}

Result<DataFrame> DataFrame::replace_column(size_t index, ColumnPtr column) const {
  if (index >= columns_.size()) return make_error("no column at index " + std::to_string(index));
  if (!column) return make_error("column " + quoted(names_[index]) + " is missing");
  // A frame of one column may change its length with the replacement; otherwise lengths must agree.
  if (columns_.size() > 1 && column->size() != rows_) {
    return make_error("column " + quoted(names_[index]) + " has " + std::to_string(column->size()) +
                      " rows, expected " + std::to_string(rows_));
  }
  DataFrame df = *this;
  // Matters for a single-column frame, whose length may change. It has to precede the move below,
  // which leaves column null.
  df.rows_ = column->size();
  df.columns_[index] = std::move(column);
  return df;
}

DataFrame DataFrame::drop(size_t index) const {
  DataFrame df = *this;
  // An index out of range is not an error; the result is an unchanged copy.
  if (index >= columns_.size()) return df;
  // Names and columns are parallel lists, so both lose the same position.
  df.names_.erase(df.names_.begin() + static_cast<std::ptrdiff_t>(index));
  df.columns_.erase(df.columns_.begin() + static_cast<std::ptrdiff_t>(index));
  if (df.columns_.empty()) df.rows_ = 0;
  return df;
}

Result<DataFrame> DataFrame::filter(const std::vector<uint8_t>& mask) const {
  if (mask.size() != rows_) {
    return make_error("filter mask has " + std::to_string(mask.size()) + " entries for " + std::to_string(rows_) +
                      " rows");
  }
  std::vector<size_t> rows;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) rows.push_back(i);
  }
  // When every row is kept the columns are shared instead of gathered again, so their identities
  // stay the same and memory_bytes_beyond counts nothing new for them.
  if (rows.size() == rows_) return *this;
  return take(rows);
}

// The result has one row per entry of rows, in that order.
DataFrame DataFrame::take(const std::vector<size_t>& rows) const {
  DataFrame df;
  df.names_ = names_;
  df.columns_.reserve(columns_.size());
  for (const auto& c : columns_) df.columns_.push_back(c->take(rows));
  df.rows_ = df.columns_.empty() ? 0 : rows.size();
  return df;
}

// The pointers are plain addresses and keep nothing alive. They serve as the `earlier` argument of
// memory_bytes_beyond.
std::vector<const Column*> DataFrame::column_ids() const {
  std::vector<const Column*> ids;
  ids.reserve(columns_.size());
  for (const ColumnPtr& c : columns_) {
    ids.push_back(c.get());
    if (c && c->is_dictionary()) ids.push_back(c->dictionary().get());  // so later frames know it is held
  }
  return ids;
}

size_t DataFrame::memory_bytes_beyond(const std::vector<const Column*>& earlier) const {
  const std::unordered_set<const Column*> kept(earlier.begin(), earlier.end());
  // A dictionary shared by several columns is counted once, and not at all when an earlier column
  // already held it (a filtered or sorted dictionary column gathers only its indices). The earlier
  // columns may be gone: their addresses are compared, never read.
  std::unordered_set<const Column*> dictionaries(earlier.begin(), earlier.end());
  size_t total = 0;
  for (const ColumnPtr& c : columns_) {
    // A column passed on by pointer from the earlier frame adds nothing, dictionary included.
    if (!c || kept.contains(c.get())) continue;
    total += c->memory_bytes();
    // The column's own figure counts its dictionary, so it is taken off again when the address was
    // already in the set. Two new columns of 500 bytes each, 400 of them one shared new
    // dictionary, give 500 + 500 - 400 = 600.
    if (c->is_dictionary() && !dictionaries.insert(c->dictionary().get()).second) {
      total -= c->dictionary()->memory_bytes();
    }
  }
  return total;
}

// With no earlier columns everything counts, a shared dictionary still only once.
size_t DataFrame::memory_bytes() const { return memory_bytes_beyond({}); }

std::vector<std::string> unique_names(std::vector<std::string> names, std::string_view empty_name_prefix) {
  // Names given by the input win over generated ones: a suffix or a generated name never takes a
  // name that appears anywhere in the input.
  std::unordered_set<std::string> original;
  for (const auto& n : names) {
    // Empty names are left out, since they are replaced and reserve nothing.
    if (!n.empty()) original.insert(n);
  }
  std::unordered_set<std::string> used;
  used.reserve(names.size());
  std::unordered_map<std::string, size_t> next_suffix;  // keeps many repeats of one name linear
  for (size_t i = 0; i < names.size(); ++i) {
    const bool generated = names[i].empty();
    std::string base = generated ? std::string(empty_name_prefix) + std::to_string(i + 1) : names[i];
    std::string candidate = base;
    // The first use of a given name is kept as it stands; only repeats, and generated names that
    // clash, get a suffix. With the default prefix, an empty first name beside a given "column_1"
    // becomes "column_1_1".
    if (used.count(candidate) || (generated && original.count(candidate))) {
      // The counter belongs to the base name and is kept between repeats, so each search resumes
      // after the last suffix tried.
      size_t& k = next_suffix[base];
      do {
        // For "a", "a", "a_1" the second name tries "a_1", finds it among the input names and
        // becomes "a_2"; the third keeps "a_1".
        candidate = base + "_" + std::to_string(++k);
      } while (used.count(candidate) || original.count(candidate));
    }
    // Inserted before the move below, which empties candidate.
    used.insert(candidate);
    names[i] = std::move(candidate);
  }
  return names;
}

}  // namespace gw
