// Test helpers for the workbook engine: sheets of cells written as tables (C("text"), F(1.5), I(3),
// Dt(serial), Bo(true), Er("#N/A"), E() for an empty cell), frames rendered as texts, log look-ups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/workbook/sheet_cells.h"
#include "frame/dataframe.h"
#include "frame/value_text.h"
#include "logging/report.h"

namespace gw::wbtest {

// Turns small literal tables into the cells a workbook source would deliver, and turns frames and
// logs back into plain values that tests can compare. The short makers each fill a TCell with a
// kind and the one field that kind uses. cells_of walks a Table of them and hands each to put,
// which feeds a SheetCellsBuilder. On the result side, frames become texts and dtypes, and the log
// helpers scan a report's snapshot.
struct TCell {
  CellKind kind = CellKind::Empty;
  // Holds the value of a Float and also the day serial of a DateTime; kind tells which.
  double number = 0;
  int64_t integer = 0;
  bool boolean = false;
  std::string text;
};

inline TCell E() { return {}; }
inline TCell C(std::string t) { return {CellKind::Text, 0, 0, false, std::move(t)}; }
inline TCell F(double v) { return {CellKind::Float, v, 0, false, {}}; }
inline TCell I(int64_t v) { return {CellKind::Int, 0, v, false, {}}; }
inline TCell Dt(double serial) { return {CellKind::DateTime, serial, 0, false, {}}; }
inline TCell Bo(bool b) { return {CellKind::Bool, 0, 0, b, {}}; }
inline TCell Er(std::string t) { return {CellKind::Error, 0, 0, false, std::move(t)}; }
// Makes a duration text, not a date: the kind is DurationIso.
inline TCell Iso(std::string t) { return {CellKind::DurationIso, 0, 0, false, std::move(t)}; }

using Table = std::vector<std::vector<TCell>>;

inline void put(wb::SheetCellsBuilder& b, uint32_t row, uint32_t col, const TCell& c) {
  switch (c.kind) {
    // An empty cell is never reported to the builder, so E() only holds a place in the table and
    // shifts the cells after it.
    case CellKind::Empty: break;
    case CellKind::Float: b.on_cell(row, col, wb::SourceCell::of_number(c.number)); break;
    case CellKind::Int: b.on_cell(row, col, wb::SourceCell::of_integer(c.integer)); break;
    case CellKind::Bool: b.on_cell(row, col, wb::SourceCell::of_bool(c.boolean)); break;
    case CellKind::DateTime: b.on_cell(row, col, wb::SourceCell::of_datetime_days(c.number)); break;
    // Text, Error and both ISO kinds carry their value in text, so the kind is passed along to
    // keep them apart.
    default: b.on_cell(row, col, wb::SourceCell::of_text(c.text, c.kind)); break;
  }
}

// The table's cells placed from sheet position (row0, col0).
inline wb::SheetCells cells_of(const Table& t, uint32_t row0 = 0, uint32_t col0 = 0) {
  wb::SheetCellsBuilder b;
  for (size_t r = 0; r < t.size(); ++r) {
    for (size_t c = 0; c < t[r].size(); ++c) {
      // Rows may differ in length. With row0 = 2 and col0 = 1, the cell t[1][3] lands at row 3,
      // column 4, both counted from zero.
      put(b, row0 + static_cast<uint32_t>(r), col0 + static_cast<uint32_t>(c), t[r][c]);
    }
  }
  return std::move(b).finish();
}

// `n` copies of a row.
inline Table repeat(const std::vector<TCell>& row, size_t n) { return Table(n, row); }

inline Table concat(Table a, const Table& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Row-major texts of a frame ("" for nulls, "∅" marks them to tell them from empty texts).
inline std::vector<std::vector<std::string>> frame_texts(const DataFrame& f) {
  std::vector<std::vector<std::string>> out(f.num_rows());
  for (size_t r = 0; r < f.num_rows(); ++r) {
    for (size_t c = 0; c < f.num_columns(); ++c) {
      const Column& col = *f.column(c);
      // The null test comes first, so a null never reaches value_text.
      out[r].push_back(col.is_null(r) ? std::string("∅") : value_text(col, r));
    }
  }
  return out;
}

inline std::vector<DType> frame_dtypes(const DataFrame& f) {
  std::vector<DType> out;
  for (const auto& c : f.columns()) out.push_back(c->dtype());
  return out;
}

// The whole message and the level must both match.
inline bool has_log(const ReportHandle& r, LogLevel level, const std::string& msg) {
  for (const auto& e : r.snapshot().logs) {
    if (e.level == level && e.msg == msg) return true;
  }
  return false;
}

inline bool has_log_starting(const ReportHandle& r, LogLevel level, const std::string& prefix) {
  for (const auto& e : r.snapshot().logs) {
    // rfind from position 0 can match only at the start of the message.
    if (e.level == level && e.msg.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Unlike the two look-ups above, this one ignores the level.
inline bool has_log_containing(const ReportHandle& r, const std::string& part) {
  for (const auto& e : r.snapshot().logs) {
    if (e.msg.find(part) != std::string::npos) return true;
  }
  return false;
}

inline std::string dump_logs(const ReportHandle& r) {
  std::string out;
  for (const auto& e : r.snapshot().logs) out += std::string(log_level_name(e.level)) + " " + e.msg + "\n";
  return out;
}

}  // namespace gw::wbtest
