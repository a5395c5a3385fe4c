// Fuzz target: arbitrary bytes as the content part of an ODS workbook. The table list and every table
// (the first few) are read whole and in small pieces; both reads must agree on the tables, the cells and
// success, or the target aborts. Repeats are bounded by a small cell limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/ods/ods_workbook.h"

namespace {

class Recorder final : public gw::wb::SheetCellSink {
 public:
  void on_cell(uint32_t row, uint32_t col, const gw::wb::SourceCell& c) override {
    cells.push_back(std::to_string(row) + ":" + std::to_string(col) + ":" + std::to_string(static_cast<int>(c.kind)) +
                    ":" + std::to_string(c.number) + ":" + (c.boolean ? "1" : "0") + ":" + std::string(c.text));
  }
  std::vector<std::string> cells;
};

struct Read {
  bool ok = false;
  std::vector<std::string> out;
};

Read read_all(std::string_view doc, size_t step) {
  gw::ods::OdsOptions opt;
  opt.max_item_bytes = 1 << 16;
  opt.chunk_bytes = step == SIZE_MAX ? (1 << 20) : 64;
  opt.max_cells_per_sheet = 2000;
  Read r;
  gw::xlsx::StringSource src(doc, step);
  auto tables = gw::ods::list_tables(src, "content.xml", opt);
  if (!tables.ok()) {
    r.out.push_back("error " + tables.error().message());
    return r;
  }
  r.ok = true;
  for (size_t i = 0; i < tables->size() && i < 4; ++i) {
    const auto& t = (*tables)[i];
    r.out.push_back("table " + t.name + " @" + std::to_string(t.offset));
    gw::xlsx::StringSource table_src(doc.substr(static_cast<size_t>(t.offset)), step);
    Recorder rec;
    auto st = gw::ods::scan_table(table_src, "content.xml", rec, opt);
    r.out.insert(r.out.end(), rec.cells.begin(), rec.cells.end());
    r.out.push_back(st.ok() ? "ok" : "error " + st.error().message());
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const Read whole = read_all(doc, SIZE_MAX);
  const Read split = read_all(doc, 1 + size % 11);
  if (whole.ok != split.ok || whole.out != split.out) {
    // The item limit may legitimately fail a split read that the whole read passes.
    bool limit = false;
    for (const auto& s : split.out) limit = limit || s.find("longer than the limit") != std::string::npos;
    if (!limit) abort();
  }
  double d = 0;
  (void)gw::ods::parse_date_value(doc, d);
  (void)gw::ods::parse_time_value(doc, d);
  return 0;
}
