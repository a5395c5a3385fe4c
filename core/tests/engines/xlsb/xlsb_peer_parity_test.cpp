// XLSB parity with a mainstream reader: workbooks from the test writer of BIFF12 records are read by
// us and by the npm package xlsx (tests/peers, installed with `npm ci`); both must see the same sheets,
// visibility and cells. Integers from RK records compare by value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engines/workbook/workbook_source.h"
#include "engines/xlsb/xlsb_workbook.h"
#include "base/zip/random_access_input.h"
#include "support/peer_process.h"
#include "support/xlsb_fixture.h"

namespace gw {
namespace {

// Compares our XLSB reader with a Node script on identical bytes. A test builds a workbook, the
// script reads it from a temporary file and prints JSON, and our reader opens the same bytes from
// memory. Both results are reduced to lists of PeerCell and compared sheet by sheet, along with
// the sheet names and visibility. Integers and floats share the kind "n", so a different storage
// form does not count as a mismatch.
struct PeerCell {
  uint32_t row, col;
  std::string kind;
  double number = 0;
  std::string text;
  // Position, kind and text must match exactly; numbers may differ by one part in 10^9 of the left
  // value. For 45001.25 that allows about 0.000045, while a left value of zero allows no
  // difference.
  bool operator==(const PeerCell& o) const {
    if (row != o.row || col != o.col || kind != o.kind || text != o.text) return false;
    return number == o.number || std::fabs(number - o.number) <= 1e-9 * std::fabs(number);
  }
};

// GoogleTest prints mismatched cells through this operator. The quotes make empty texts and outer
// spaces visible.
std::ostream& operator<<(std::ostream& os, const PeerCell& c) {
  return os << c.row << ":" << c.col << " " << c.kind << " " << c.number << " '" << c.text << "'";
}

// Appends cells as they are delivered, so the comparison covers their order as well as their
// contents.
class Collect final : public wb::SheetCellSink {
 public:
  void on_cell(uint32_t row, uint32_t col, const wb::SourceCell& c) override {
    PeerCell p{row, col, "", 0, ""};
    // Maps our kinds to the script's one-letter codes. Booleans travel as 1 or 0 in the number,
    // errors as text.
    switch (c.kind) {
      case CellKind::Int: p.kind = "n"; p.number = static_cast<double>(c.integer); break;
      case CellKind::Float: p.kind = "n"; p.number = c.number; break;
      case CellKind::DateTime: p.kind = "d"; p.number = c.number; break;
      case CellKind::Bool: p.kind = "b"; p.number = c.boolean ? 1 : 0; break;
      case CellKind::Error: p.kind = "e"; p.text = std::string(c.text); break;
      default: p.kind = "s"; p.text = std::string(c.text); break;
    }
    cells.push_back(std::move(p));
  }
  std::vector<PeerCell> cells;
};

// The file at path must hold the same data as bytes, since each reader gets its own copy. The
// ASSERT macros return from this function only, so a caller carries on after a failure.
void expect_same_as_peer_at(const std::string& path, const std::string& bytes) {
  auto peer = test::run_peer("node ../tests/peers/workbook_cells.js '" + path + "'");
  // Deleted before the first assertion, so a failing run leaves no file behind. Setting
  // GW_KEEP_PEER_FILES to any value keeps it for inspection.
  if (!std::getenv("GW_KEEP_PEER_FILES")) std::remove(path.c_str());
  // Checked before parsing, because the output of a failed script may not be JSON and parse would
  // throw.
  ASSERT_EQ(peer.exit_code, 0) << "the npm peer failed; install it with `npm ci` in tests/peers";
  const auto doc = nlohmann::json::parse(peer.out);
  auto ours = xlsb::XlsbWorkbook::open(zip::MemoryInput::copy_of(bytes));
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  const auto& sheets = doc.at("sheets");
  ASSERT_EQ(sheets.size(), (*ours)->sheet_names().size());
  for (size_t s = 0; s < sheets.size(); ++s) {
    EXPECT_EQ(sheets[s].at("name").get<std::string>(), (*ours)->sheet_names()[s]);
    EXPECT_EQ(sheets[s].at("hidden").get<int>(), static_cast<int>((*ours)->sheets()[s].state));
    std::vector<PeerCell> theirs;
    for (const auto& c : sheets[s].at("cells")) {
      // A peer cell is row, column, kind and value; the kind tells which JSON type the value has.
      PeerCell p{c[0].get<uint32_t>(), c[1].get<uint32_t>(), c[2].get<std::string>(), 0, ""};
      if (p.kind == "s" || p.kind == "e") {
        p.text = c[3].get<std::string>();
      } else if (p.kind == "b") {
        p.number = c[3].get<bool>() ? 1 : 0;
      } else {
        // Dates arrive here too, as serial numbers.
        p.number = c[3].get<double>();
      }
      theirs.push_back(std::move(p));
    }
    Collect collect;
    ASSERT_TRUE((*ours)->read_sheet(s, collect).ok());
    EXPECT_EQ(collect.cells, theirs) << "sheet " << s;
  }
}

void expect_same_as_peer(const std::string& bytes) {
  const std::string path = test::temp_file(bytes, ".xlsb");
  ASSERT_FALSE(path.empty());
  expect_same_as_peer_at(path, bytes);
}

TEST(XlsbPeerParity, CellsSheetsAndVisibilityMatchTheNpmReader) {
  using namespace test;
  // The header's last cell is a rich string record (flags, text, an empty run list).
  std::string rows = xlsb_row(0) + xlsb_isst(0, 0) + xlsb_isst(1, 1) + xlsb_isst(2, 2) + xlsb_isst(3, 3) +
                     xlsb_cell(62, 4, std::string(1, '\1') + wide_string("Богатый") + le_u32(0));
  // The first column runs from -19000 to 20000 and passes zero at row 20; r / 3.0 gives fractions
  // that mostly have no exact binary form.
  for (int32_t r = 1; r <= 40; ++r) {
    const auto u = static_cast<uint32_t>(r);
    rows += xlsb_row(u) + xlsb_rk_int(0, r * 1000 - 20000) + xlsb_real(1, r / 3.0) + xlsb_rk_float(2, r * 0.5) +
            xlsb_rk_int(3, r * 7, 0, true) + xlsb_text(4, "Строка " + std::to_string(r)) + xlsb_bool(5, r % 2 == 0) +
            xlsb_real(6, 45000 + r + 0.25, 1) + xlsb_rk_int(7, 45000 + r, 2) + xlsb_fmla_num(8, r * 1.5) +
            xlsb_fmla_text(9, "f" + std::to_string(r)) + xlsb_fmla_bool(10, r % 3 == 0);
  }
  const uint8_t errors[] = {0x00, 0x07, 0x0F, 0x17, 0x1D, 0x24, 0x2A};
  rows += xlsb_row(41);
  // The same seven codes appear as plain error cells in row 41 and as formula results in row 42,
  // so both record forms are compared.
  for (uint32_t i = 0; i < 7; ++i) rows += xlsb_error(i, errors[i]);
  rows += xlsb_row(42);
  for (uint32_t i = 0; i < 7; ++i) rows += xlsb_fmla_error(i, errors[i]);
  XlsbParts p;
  // The last four numbers are the used range: rows 0 to 42, columns 0 to 10.
  p.sheets.push_back({"Данные", rows, 0, {0, 42, 0, 10}});
  // The emoji needs a surrogate pair in UTF-16, so this text also tests the conversion to UTF-8.
  p.sheets.push_back({"Hidden", xlsb_row(5) + xlsb_text(3, "tab\tand 😀"), 1, {5, 5, 3, 3}});
  // A sheet without rows must still be listed and give no cells.
  p.sheets.push_back({"Empty", "", 0});
  p.shared_strings = {"Код", "Сумма", "Дата", "Примечание"};
  p.formats = {{164, "dd.mm.yyyy"}};
  // Cells refer to this list by index: 1 leads to built-in date format 14 and 2 to the custom
  // format 164 above.
  p.cell_xf_formats = {0, 14, 164};
  expect_same_as_peer(build_xlsb(p));
}

TEST(XlsbPeerParity, DatesOfA1904WorkbookMatchTheNpmReader) {
  using namespace test;
  XlsbParts p;
  // Serial 0 and a serial with a half day carry the date style, while 2.5 has none and must stay a
  // plain number.
  p.sheets.push_back({"S", xlsb_row(0) + xlsb_rk_int(0, 0, 1) + xlsb_real(1, 40000.5, 1) + xlsb_real(2, 2.5), 0,
                      {0, 0, 0, 2}});
  p.cell_xf_formats = {0, 14};
  p.date1904 = true;
  expect_same_as_peer(build_xlsb(p));
}

// The account-like number 40702810900000012345 exceeds 64 bits, so the JSON parser turns it into a
// double and it is compared with the relative tolerance.
TEST(XlsbPeerParity, ShortCellRecordsOfTheNpmWriterMatchItsReader) {
  // Text, numbers, booleans, a left-out cell (the next one goes back to the long form) and an empty
  // text, over two sheets.
  const auto sheets = nlohmann::json::parse(R"({"sheets": [
    {"name": "Счета", "rows": [["id", "name", "amount", "ok"],
                               [1, "Иван", 10.5, true],
                               [2, "", -7.25, false],
                               [3, null, 40702810900000012345, null],
                               [null, "only the second", null, 1e-300],
                               [4, "x", 0.1, "tail"]]},
    {"name": "Two", "rows": [[null, null, "c"], ["a", "b", 1234567]]}]})");
  // The npm package writes the short record forms after the first cell of a row.
  const std::string bytes = test::npm_written_book(sheets.dump(), "xlsb");
  ASSERT_FALSE(bytes.empty()) << "the npm peer failed; install it with `npm ci` in tests/peers";
  expect_same_as_peer_at(test::temp_file(bytes, ".xlsb"), bytes);
  // The whole first row as text, so a skipped short record cannot hide behind a smaller peer list.
  auto ours = xlsb::XlsbWorkbook::open(zip::MemoryInput::copy_of(bytes));
  ASSERT_TRUE(ours.ok());
  Collect first;
  ASSERT_TRUE((*ours)->read_sheet(0, first).ok());
  // Guards the access to cells[3] below.
  ASSERT_GE(first.cells.size(), 4u);
  EXPECT_EQ(first.cells[3].text, "ok");
  // The column is checked as well as the text, since short records must still land in the right
  // place.
  EXPECT_EQ(first.cells[3].col, 3u);
}

}  // namespace
}  // namespace gw
