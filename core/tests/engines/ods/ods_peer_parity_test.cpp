// ODS parity with a mainstream reader: the committed fixtures (written by odfpy, converted by gnumeric's
// ssconvert and by LibreOffice; see tests/fixtures/ods/make_fixtures.sh) are read by us and by python3-odf
// (tests/peers/ods_cells.py); both must see the same sheets and the same cells in the same places.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "engines/ods/ods_workbook.h"
#include "engines/workbook/sheet_cells.h"
#include "base/zip/random_access_input.h"
#include "support/peer_process.h"

namespace gw {
namespace {

// Checks cells read from a fixture against a second reader's output. expect_same_as_peer runs the
// peer script first and parses its JSON, then opens the same file with OdsWorkbook and walks the
// sheets by index. Collect receives read_sheet's callbacks and turns them into PeerCell, the form
// the JSON cells are also reduced to. The two vectors are compared whole, so the order of cells
// counts as well as their content.
struct PeerCell {
  uint32_t row, col;
  std::string kind;
  double number = 0;
  std::string text;
  // The tolerance is relative to this cell's number: 37800 accepts a difference of up to 0.0378.
  // At 0 it shrinks to nothing, so zero matches only through the exact test.
  bool operator==(const PeerCell& o) const {
    return row == o.row && col == o.col && kind == o.kind && text == o.text &&
           (number == o.number || std::fabs(number - o.number) <= 1e-6 * std::fabs(number));
  }
};

// GoogleTest prints cells through this operator when the vectors differ.
std::ostream& operator<<(std::ostream& os, const PeerCell& c) {
  return os << c.row << ":" << c.col << " " << c.kind << " " << c.number << " '" << c.text << "'";
}

// "2024-02-29T12:00:00" of a serial date-time (whole seconds).
std::string iso_of(double serial) {
  const int64_t micros = wb::serial_to_micros(serial);
  // Adding 0.5 and flooring rounds to the nearest second on both sides of 1970: -1.7 s gives
  // floor(-1.2) = -2, where a plain cast would cut towards zero.
  const time_t secs = static_cast<time_t>(std::floor(static_cast<double>(micros) / 1e6 + 0.5));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

class Collect final : public wb::SheetCellSink {
 public:
  void on_cell(uint32_t row, uint32_t col, const wb::SourceCell& c) override {
    PeerCell p{row, col, "", 0, ""};
    switch (c.kind) {
      case CellKind::Float: p.kind = "n"; p.number = c.number; break;
      case CellKind::Bool: p.kind = "b"; p.number = c.boolean ? 1 : 0; break;
      case CellKind::Error: p.kind = "e"; p.text = std::string(c.text); break;
      // A date-time under a day is a time of day: the reader gave it from a time value.
      case CellKind::DateTime:
        if (c.number >= 0 && c.number < 1) {
          p.kind = "t";
          // A fraction of a day becomes seconds, the unit compared with the peer's "t" numbers:
          // 0.4375 gives 37800.
          p.number = c.number * 86400;
        } else {
          p.kind = "date";
          p.text = iso_of(c.number);
        }
        break;
      // Kinds without a case of their own are compared by their text, under "s".
      default: p.kind = "s"; p.text = std::string(c.text); break;
    }
    cells.push_back(std::move(p));
  }
  std::vector<PeerCell> cells;
};

void expect_same_as_peer(const std::string& fixture) {
  SCOPED_TRACE(fixture);
  auto peer = test::run_peer("/usr/bin/python3 ../tests/peers/ods_cells.py '" + fixture + "'");
  ASSERT_EQ(peer.exit_code, 0) << "the python3-odf peer failed (Debian package python3-odf)";
  const auto doc = nlohmann::json::parse(peer.out);

  auto file = zip::MappedFileInput::open(fixture);
  ASSERT_TRUE(file.ok()) << file.error().message();
  auto ours = ods::OdsWorkbook::open(*file);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  const auto& sheets = doc.at("sheets");
  // This must stop the test on a mismatch, because the loop below indexes our names by the peer's
  // sheet count.
  ASSERT_EQ(sheets.size(), (*ours)->sheet_names().size());
  size_t total = 0;
  for (size_t s = 0; s < sheets.size(); ++s) {
    EXPECT_EQ(sheets[s].at("name").get<std::string>(), (*ours)->sheet_names()[s]);
    std::vector<PeerCell> theirs;
    for (const auto& c : sheets[s].at("cells")) {
      // A peer cell is an array of row, column, kind and value; the kind decides which JSON type
      // the value is read as.
      PeerCell p{c[0].get<uint32_t>(), c[1].get<uint32_t>(), c[2].get<std::string>(), 0, ""};
      if (p.kind == "n" || p.kind == "t") {
        p.number = c[3].get<double>();
      } else if (p.kind == "b") {
        p.number = c[3].get<bool>() ? 1 : 0;
      } else {
        p.text = c[3].get<std::string>();
        // iso_of writes a time in its result, so a bare ten-character date gets midnight added
        // before the comparison.
        if (p.kind == "date" && p.text.size() == 10) p.text += "T00:00:00";
      }
      theirs.push_back(std::move(p));
    }
    Collect collect;
    auto st = (*ours)->read_sheet(s, collect);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(collect.cells, theirs) << "sheet " << s;
    total += theirs.size();
  }
  // Two readers that both found nothing would agree, so at least 11 cells are required over the
  // whole fixture.
  EXPECT_GT(total, 10u);
}

TEST(OdsPeerParity, FixturesFromThreeWritersMatchPython3Odf) {
  for (const char* f : {"parity_ssconvert.ods", "parity_libreoffice.ods", "shapes.ods"}) {
    expect_same_as_peer(std::string("tests/fixtures/ods/") + f);
  }
}

}  // namespace
}  // namespace gw
