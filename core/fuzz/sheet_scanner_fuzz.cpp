// Fuzz target: arbitrary bytes as a worksheet part (and as a shared string part). The sheet is
// scanned whole and in small pieces, with and without the fast path for common cells; all four
// scans must agree on success and, when they succeed, deliver the same cells, or the target aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/xlsx/sheet_scanner.h"

namespace {

class Recorder final : public gw::xlsx::CellSink {
 public:
  bool on_cell(const gw::xlsx::Cell& c) override {
    std::string s = std::to_string(c.row) + ":" + std::to_string(c.col) + ":" +
                    std::to_string(static_cast<int>(c.kind)) + ":" + (c.has_formula ? "f" : "") + ":";
    switch (c.kind) {
      case gw::xlsx::CellKind::Number:
      case gw::xlsx::CellKind::DateTime:
        s += std::to_string(c.number);
        break;
      case gw::xlsx::CellKind::Bool:
        s += c.boolean ? "1" : "0";
        break;
      default:
        s.append(c.text);
        break;
    }
    cells.push_back(std::move(s));
    return cells.size() < 20000;
  }
  bool wants_merged_ranges() const override { return true; }
  void on_merged_range(const gw::xlsx::CellRange& r) override {
    cells.push_back("m" + std::to_string(r.first_row) + ":" + std::to_string(r.last_col));
  }
  std::vector<std::string> cells;
};

struct Env {
  gw::xlsx::SharedStrings strings;
  gw::xlsx::StyleTable styles;
  Env() {
    std::string sst = "<sst><si><t>a</t></si><si><t/></si><si><r><t>b</t></r></si></sst>";
    gw::xlsx::StringSource src(sst);
    strings = *gw::xlsx::SharedStrings::parse(src, "sst");
    styles = *gw::xlsx::StyleTable::parse(
        "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy\"/></numFmts>"
        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>",
        "styles");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Env env;
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  gw::xlsx::SheetContext ctx{&env.strings, &env.styles, size % 2 == 1};

  bool first = true, first_ok = false;
  std::vector<std::string> first_cells;
  for (bool fast : {true, false}) {
    for (size_t step : {SIZE_MAX, size_t{1} + size % 13}) {
      gw::xlsx::StringSource src(xml, step);
      gw::xlsx::ScanOptions opt;
      opt.max_item_bytes = 1 << 16;
      opt.chunk_bytes = step == SIZE_MAX ? (1 << 20) : 64;
      opt.fast_path = fast;
      Recorder rec;
      auto r = gw::xlsx::scan_sheet(src, "sheet.xml", ctx, rec, opt);
      if (first) {
        first = false;
        first_ok = r.ok();
        first_cells = rec.cells;
      } else if (r.ok() != first_ok || (r.ok() && rec.cells != first_cells)) {
        // A failed scan fails the whole sheet, so the cells it delivered before the fault are
        // thrown away: the paths may stop at different points (the fast path checks a whole
        // window of text before it hands out the window's cells).
        // The item limit may legitimately fail a split scan that the whole scan passes.
        if (!(step != SIZE_MAX && !r.ok() &&
              r.error().message().find("longer than the limit") != std::string::npos)) {
          abort();
        }
      }
    }
  }

  gw::xlsx::StringSource sst_src(xml, 1 + size % 7);
  (void)gw::xlsx::SharedStrings::parse(sst_src, "sst");
  return 0;
}
