// Test helpers for the XLS reader: BIFF record builders and a sink that records cells (the compound
// document writer is in cfb_image.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engines/workbook/workbook_source.h"
#include "engines/xls/cfb_image.h"

namespace gw::xlstest {

// BIFF records.
inline void record(Bytes& out, uint16_t type, const Bytes& data) {
  add16(out, type);
  add16(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}
inline Bytes bof(uint16_t version, uint16_t kind) {
  Bytes d;
  add16(d, version);
  add16(d, kind);
  add32(d, 0);
  if (version == 0x0600) add32(d, 0), add32(d, 0);
  return d;
}
// A BIFF8 unicode string with a 2-byte count, compressed (Latin-1) when every character fits a byte.
inline Bytes ustr(std::u16string_view s, bool count16 = true) {
  Bytes d;
  if (count16) add16(d, static_cast<uint32_t>(s.size())); else d.push_back(static_cast<uint8_t>(s.size()));
  bool wide = false;
  for (char16_t c : s) wide |= c > 0xFF;
  d.push_back(wide ? 1 : 0);
  for (char16_t c : s) {
    if (wide) add16(d, c); else d.push_back(static_cast<uint8_t>(c));
  }
  return d;
}
inline Bytes cell_head(uint16_t row, uint16_t col, uint16_t xf) {
  Bytes d;
  add16(d, row);
  add16(d, col);
  add16(d, xf);
  return d;
}

// Records the cells a source delivers, as texts: "r,c:kind:value".
class CellLog final : public wb::SheetCellSink {
 public:
  void on_cell(uint32_t row, uint32_t col, const wb::SourceCell& c) override {
    std::string v;
    switch (c.kind) {
      case CellKind::Int: v = "i:" + std::to_string(c.integer); break;
      case CellKind::Float: v = "f:" + fmt_num(c.number); break;
      case CellKind::DateTime: v = "d:" + fmt_num(c.number); break;
      case CellKind::Bool: v = std::string("b:") + (c.boolean ? "1" : "0"); break;
      case CellKind::Error: v = "e:" + std::string(c.text); break;
      default: v = "s:" + std::string(c.text); break;
    }
    cells.push_back(std::to_string(row) + "," + std::to_string(col) + ":" + v);
  }
  static std::string fmt_num(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
  }
  std::vector<std::string> cells;
};

}  // namespace gw::xlstest

namespace gw::xlstest {

struct Rec {
  uint16_t type;
  Bytes data;
};

// A whole workbook stream: BOF, the globals, one BOUNDSHEET per sheet (offsets filled in), EOF, then
// each sheet's substream (BOF, its records, EOF). BIFF5 names are 8-bit bytes as given.
inline Bytes workbook_stream(uint16_t version, const std::vector<Rec>& globals,
                             const std::vector<std::pair<std::string, std::vector<Rec>>>& sheets,
                             uint8_t visibility_of_second = 0) {
  const bool biff8 = version == 0x0600;
  Bytes out;
  record(out, 0x0809, bof(version, 0x0005));
  for (const auto& r : globals) record(out, r.type, r.data);
  std::vector<size_t> offset_at;
  for (size_t i = 0; i < sheets.size(); ++i) {
    Bytes d;
    add32(d, 0);
    d.push_back(i == 1 ? visibility_of_second : 0);
    d.push_back(0);
    const std::string& name = sheets[i].first;
    d.push_back(static_cast<uint8_t>(name.size()));
    if (biff8) d.push_back(0);
    add_bytes(d, name);
    offset_at.push_back(out.size() + 4);
    record(out, 0x0085, d);
  }
  record(out, 0x000A, {});
  for (size_t i = 0; i < sheets.size(); ++i) {
    put32(out, offset_at[i], static_cast<uint32_t>(out.size()));
    record(out, 0x0809, bof(version, 0x0010));
    for (const auto& r : sheets[i].second) record(out, r.type, r.data);
    record(out, 0x000A, {});
  }
  return out;
}

}  // namespace gw::xlstest
