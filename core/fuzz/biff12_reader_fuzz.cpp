// Fuzz target: arbitrary bytes as the binary parts of an XLSB workbook (a sheet, the workbook part,
// the shared strings and the styles). The sheet is read whole and in small pieces; both reads must
// deliver the same cells and agree on success, or the target aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/xlsb/xlsb_workbook.h"

namespace {

class Recorder final : public gw::wb::SheetCellSink {
 public:
  void on_cell(uint32_t row, uint32_t col, const gw::wb::SourceCell& c) override {
    cells.push_back(std::to_string(row) + ":" + std::to_string(col) + ":" + std::to_string(static_cast<int>(c.kind)) +
                    ":" + std::to_string(c.number) + ":" + std::to_string(c.integer) + ":" + (c.boolean ? "1" : "0") +
                    ":" + std::string(c.text));
  }
  std::vector<std::string> cells;
};

struct Env {
  gw::xlsb::StringTable strings;
  gw::xlsb::DateStyles styles;
  Env() {
    // Two shared strings: records 19 with flags, a count and UTF-16 units.
    const std::string sst("\x13\x07\x00\x01\x00\x00\x00\x61\x00\x13\x05\x00\x00\x00\x00\x00", 16);
    gw::xlsx::StringSource src(sst);
    strings = *gw::xlsb::parse_shared_strings(src, "sst");
    styles.date_xf = {0, 1, 0};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Env env;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  gw::xlsb::XlsbOptions opt;
  opt.max_record_bytes = 1 << 16;
  const gw::xlsb::SheetContext ctx{&env.strings, &env.styles, size % 2 == 1};

  bool first = true, first_ok = false;
  std::vector<std::string> first_cells;
  for (size_t step : {SIZE_MAX, size_t{1} + size % 13}) {
    gw::xlsx::StringSource src(bytes, step);
    Recorder rec;
    auto st = gw::xlsb::scan_sheet(src, "sheet.bin", ctx, rec, opt);
    if (first) {
      first = false;
      first_ok = st.ok();
      first_cells = rec.cells;
    } else if (st.ok() != first_ok || rec.cells != first_cells) {
      abort();
    }
  }
  {
    gw::xlsx::StringSource src(bytes, 1 + size % 5);
    (void)gw::xlsb::parse_workbook(src, "workbook.bin", opt);
  }
  {
    gw::xlsx::StringSource src(bytes, 1 + size % 7);
    (void)gw::xlsb::parse_shared_strings(src, "sst.bin", opt);
  }
  {
    gw::xlsx::StringSource src(bytes);
    (void)gw::xlsb::parse_styles(src, "styles.bin", opt);
  }
  return 0;
}
