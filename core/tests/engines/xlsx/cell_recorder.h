// A CellSink for tests that records every cell as one short line ("B2 s:text", "A1 n:1.5 f", ...),
// so expectations read as a list of strings.
#pragma once

#include <charconv>
#include <string>
#include <vector>

#include "engines/xlsx/cell_ref.h"
#include "engines/xlsx/cell_sink.h"

namespace gw::xlsx::test {

// Turns delivered cells into text that tests can compare, or merely counts them. CellRecorder
// passes each cell to describe, which joins the reference, a kind prefix and the value, with
// number_text giving the shortest digits that read back as the same double. The result of on_cell
// tells the reader whether to go on.
inline std::string number_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so the end pointer sets the length; 1.0 becomes "1".
  return std::string(buf, r.ptr);
}

inline std::string describe(const Cell& c) {
  std::string s = cell_ref_text(c.row, c.col) + " ";
  switch (c.kind) {
    case CellKind::Number:
      s += "n:" + number_text(c.number);
      break;
    case CellKind::DateTime:
      s += "d:" + number_text(c.number);
      break;
    case CellKind::String:
      s += "s:" + std::string(c.text);
      break;
    case CellKind::Bool:
      s += c.boolean ? "b:1" : "b:0";
      break;
    case CellKind::Error:
      s += "e:" + std::string(cell_error_text(c.error));
      break;
    case CellKind::IsoDate:
      s += "iso:" + std::string(c.text);
      break;
  }
  if (c.has_formula) s += " f";
  return s;
}

class CellRecorder : public CellSink {
 public:
  explicit CellRecorder(size_t stop_after = SIZE_MAX, bool merges = false)
      : stop_after_(stop_after), merges_(merges) {}
  bool on_cell(const Cell& c) override {
    cells.push_back(describe(c));
    // The cell is stored before the limit is tested: a limit of 2 returns true, then false with
    // two cells kept. A limit of 0 still keeps one.
    return cells.size() < stop_after_;
  }
  bool wants_merged_ranges() const override { return merges_; }
  void on_merged_range(const CellRange& r) override {
    merged.push_back(cell_ref_text(r.first_row, r.first_col) + ":" + cell_ref_text(r.last_row, r.last_col));
  }

  std::vector<std::string> cells;
  std::vector<std::string> merged;

 private:
  size_t stop_after_;
  bool merges_;
};

// Counts cells without keeping them (for large inputs).
class CellCounter : public CellSink {
 public:
  bool on_cell(const Cell& c) override {
    ++count;
    last_row = c.row;
    last_col = c.col;
    return true;
  }
  uint64_t count = 0;
  uint32_t last_row = 0, last_col = 0;
};

}  // namespace gw::xlsx::test
