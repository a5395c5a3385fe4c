// What header detection sees of a sheet: HeaderCell, one cell reduced to the questions the detector
// asks (empty? number? date-time? text?), and HeaderRow, a row of such cells stored sparsely so that a
// wide, mostly empty sheet costs only its filled cells. Also the small text forms the [HEADER] log lines
// share (durations, quoted lists). Rows borrow their texts from the sheet they were built from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/duration_text.h"

namespace gw {

// Empty: no value. Number: integer or float. DateTime: a spreadsheet serial date-time. Text: a string.
// Other: booleans, errors, ISO date/duration texts — filled, but neither number, date-time nor text.
enum class HeaderCellKind : uint8_t { Empty, Number, DateTime, Text, Other };

struct HeaderCell {
  HeaderCellKind kind = HeaderCellKind::Empty;
  std::string_view text;  // Text cells only

  static HeaderCell empty() { return {}; }
  static HeaderCell number() { return {HeaderCellKind::Number, {}}; }
  static HeaderCell datetime() { return {HeaderCellKind::DateTime, {}}; }
  static HeaderCell of_text(std::string_view t) { return {HeaderCellKind::Text, t}; }
  static HeaderCell other() { return {HeaderCellKind::Other, {}}; }

  bool is_empty() const { return kind == HeaderCellKind::Empty; }
  bool is_numeric() const { return kind == HeaderCellKind::Number; }
  bool is_datetime() const { return kind == HeaderCellKind::DateTime; }
  std::optional<std::string_view> as_text() const {
    if (kind != HeaderCellKind::Text) return std::nullopt;
    return text;
  }
};

// One row: `size()` cells, of which only the non-empty ones are stored (ascending positions).
class HeaderRow {
 public:
  struct Entry {
    uint32_t col;
    HeaderCell cell;
  };

  HeaderRow() = default;
  // From every cell of the row, empty ones included (tests, small rows).
  explicit HeaderRow(const std::vector<HeaderCell>& cells);
  // From the stored cells; `entries` must be sorted by position, each below `width`, none empty.
  HeaderRow(size_t width, std::vector<Entry> entries) : width_(width), entries_(std::move(entries)) {}

  size_t size() const { return width_; }
  // The cell at position i (an empty cell when nothing is stored there or i is past the end).
  HeaderCell operator[](size_t i) const;
  const std::vector<Entry>& entries() const { return entries_; }

  // Calls f(position, cell) for every cell, empty ones included, left to right.
  template <typename F>
  void for_each(F&& f) const {
    size_t k = 0;
    for (size_t i = 0; i < width_; ++i) {
      if (k < entries_.size() && entries_[k].col == i) {
        f(i, entries_[k++].cell);
      } else {
        f(i, HeaderCell{});
      }
    }
  }

 private:
  size_t width_ = 0;
  std::vector<Entry> entries_;
};

using HeaderRows = std::vector<HeaderRow>;


// A text in double quotes with \, ", control characters and line ends escaped: "a\"b\n".
std::string debug_quoted(std::string_view s);
// ["a", "b"]: each element quoted as above.
std::string debug_quoted_list(const std::vector<std::string>& items);

}  // namespace gw
