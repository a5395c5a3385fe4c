// A SheetCellSink for tests that records every cell a workbook source delivers as one short line
// ("B2 s:text", "A1 i:7", "C3 d:45292.5", ...), so expectations read as a list of strings.
#pragma once

#include <charconv>
#include <string>
#include <vector>

#include "engines/workbook/workbook_source.h"
#include "engines/xlsx/cell_ref.h"

namespace gw::wbtest {

inline std::string describe_cell(uint32_t row, uint32_t col, const wb::SourceCell& c) {
  auto num = [](double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  };
  std::string s = xlsx::cell_ref_text(row, col) + " ";
  switch (c.kind) {
    case CellKind::Float: s += "n:" + num(c.number); break;
    case CellKind::Int: s += "i:" + std::to_string(c.integer); break;
    case CellKind::DateTime: s += "d:" + num(c.number); break;
    case CellKind::Bool: s += c.boolean ? "b:1" : "b:0"; break;
    case CellKind::Text: s += "s:" + std::string(c.text); break;
    case CellKind::Error: s += "e:" + std::string(c.text); break;
    case CellKind::DateTimeIso: s += "iso:" + std::string(c.text); break;
    case CellKind::DurationIso: s += "dur:" + std::string(c.text); break;
    case CellKind::Empty: s += "empty"; break;
  }
  return s;
}

class SourceRecorder final : public wb::SheetCellSink {
 public:
  void on_cell(uint32_t row, uint32_t col, const wb::SourceCell& c) override {
    cells.push_back(describe_cell(row, col, c));
  }
  std::vector<std::string> cells;
};

}  // namespace gw::wbtest
