// XLS files written by gnumeric and LibreOffice (tests/fixtures/xls, made by make_fixtures.sh): every
// cell agrees with what Debian's python3-xlrd reads, and the workbook engine turns the XLS and the XLSX
// saved from the same source into the same frames (numbers from RK integers excepted: they stay
// integers).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engines/sheet_cache.h"
#include "engines/workbook/calamine_engine.h"
#include "engines/workbook/workbook_test_util.h"
#include "engines/xls/xls_test_util.h"
#include "engines/xls/xls_workbook.h"
#include "settings/core_settings.h"
#include "support/column_texts.h"
#include "support/job_options_of.h"

namespace gw::xls {
namespace {

// Checks the XLS reader against two references and one setting. The first test runs a Python
// script over each fixture and compares its JSON with the cells gathered by Collect. The second
// loads an XLS and an XLSX of the same book through CalamineEngine and compares the cached frames
// column by column. The third builds a BIFF5 stream in memory and loads it under two
// configurations to see which code page decodes it. Fixture and script paths are relative, so the
// tests need a working directory that contains tests/.
struct Got {
  CellKind kind;
  double number;
  int64_t integer;
  bool boolean;
  std::string text;
};

// Keeps cells by position for lookup in any order. A second cell at the same position replaces the
// first, so the map's size counts distinct positions.
class Collect final : public wb::SheetCellSink {
 public:
  void on_cell(uint32_t r, uint32_t c, const wb::SourceCell& x) override {
    // The text becomes a std::string of its own, so the entry stays valid after the callback
    // returns. The fields are copied whatever the kind; the test reads the one that the kind
    // selects.
    cells[{r, c}] = Got{x.kind, x.number, x.integer, x.boolean, std::string(x.text)};
  }
  std::map<std::pair<uint32_t, uint32_t>, Got> cells;
};

// Gives back a value that is not an object when the pipe cannot be opened or the output is not
// JSON; the caller tests is_object() before using it.
nlohmann::json xlrd_read(const std::string& path) {
  // Standard error is merged into the output, so a Python traceback shows up in the failure
  // message.
  const std::string cmd = "/usr/bin/python3 tests/engines/xls/xlrd_dump.py " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the script and returns its status, so it has to come after the output is read
  // to the end.
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << "xlrd (python3-xlrd) failed: " << out;
  // With exceptions turned off, a parse error yields a discarded value instead of a throw.
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(XlsFixtures, CellsAgreeWithXlrd) {
  for (const char* name : {"book.xls", "book_lo.xls", "book_biff5.xls", "date1904.xls"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("tests/fixtures/xls/") + name;
    const nlohmann::json peer = xlrd_read(path);
    ASSERT_TRUE(peer.is_object()) << "no JSON from xlrd";
    auto input = zip::FileInput::open(path);
    ASSERT_TRUE(input.ok()) << input.error().message();
    auto wb = XlsWorkbook::open(*input);
    ASSERT_TRUE(wb.ok()) << wb.error().message();
    // Days between the 1900 and 1904 date systems. Our reader gives serials on the 1900 scale
    // while the dump keeps the stored ones: in a 1904 book a peer value of 100.5 must match 1562.5
    // here.
    const double shift = peer["datemode"].get<int>() == 1 ? 1462 : 0;
    EXPECT_EQ((*wb)->globals().date1904, shift != 0);
    const auto& sheets = peer["sheets"];
    ASSERT_EQ((*wb)->sheets().size(), sheets.size());
    size_t checked = 0;
    for (size_t i = 0; i < sheets.size(); ++i) {
      const auto& ps = sheets[i];
      EXPECT_EQ((*wb)->sheets()[i].name, ps["name"].get<std::string>());
      // The enum's numeric values must match the visibility numbers in the dump.
      EXPECT_EQ(static_cast<int>((*wb)->sheets()[i].visibility), ps["visibility"].get<int>());
      Collect ours;
      ASSERT_TRUE((*wb)->read_sheet(i, ours).ok());
      // Catches cells that only our reader reports; the lookup in the loop catches those that only
      // the peer has.
      EXPECT_EQ(ours.cells.size(), ps["cells"].size()) << ps["name"];
      for (const auto& pc : ps["cells"]) {
        const uint32_t r = pc[0], c = pc[1];
        const int type = pc[2];
        auto it = ours.cells.find({r, c});
        ASSERT_NE(it, ours.cells.end()) << "missing cell " << r << "," << c;
        const Got& g = it->second;
        const std::string where = ps["name"].get<std::string>() + " " + std::to_string(r) + "," + std::to_string(c);
        // Each peer cell is row, column, type code and value, and the code decides how the value
        // is compared.
        switch (type) {
          case 1:
            EXPECT_EQ(g.kind, CellKind::Text) << where;
            EXPECT_EQ(g.text, pc[3].get<std::string>()) << where;
            break;
          case 2: {
            // The peer has one number type, so an integer and a float are both accepted and
            // compared as doubles.
            ASSERT_TRUE(g.kind == CellKind::Float || g.kind == CellKind::Int) << where;
            const double v = g.kind == CellKind::Int ? static_cast<double>(g.integer) : g.number;
            EXPECT_EQ(v, pc[3].get<double>()) << where;
            break;
          }
          case 3:
            EXPECT_EQ(g.kind, CellKind::DateTime) << where;
            EXPECT_EQ(g.number - shift, pc[3].get<double>()) << where;
            break;
          case 4:
            EXPECT_EQ(g.kind, CellKind::Bool) << where;
            EXPECT_EQ(g.boolean, pc[3].get<int>() != 0) << where;
            break;
          case 5:
            EXPECT_EQ(g.kind, CellKind::Error) << where;
            EXPECT_EQ(g.text, pc[3].get<std::string>()) << where;
            break;
          default:
            // A type code outside 1 to 5 fails the test rather than going unchecked.
            ADD_FAILURE() << "unexpected xlrd cell type " << type << " at " << where;
        }
        ++checked;
      }
    }
    EXPECT_GE(checked, 4u);  // the 1904 book is small
  }
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loads a book into a cache of its own and returns its named frames in the order of the sheet
// indices. A failed load is recorded without stopping, so callers check the number of frames.
std::vector<std::pair<std::string, DataFrame>> load_frames(const std::string& path) {
  SharedCacheHandle cache;
  ReportHandle report("file_load");
  CalamineEngine engine(nullptr);
  const std::string file = read_file(path);
  Status st = engine.load_file_into_cache(std::make_shared<const std::vector<uint8_t>>(file.begin(), file.end()), path,
                                          cache, report);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  std::vector<std::pair<std::string, DataFrame>> out;
  auto guard = cache.read_recovering();
  for (uint64_t i : guard->sheet_indices()) {
    auto cached = guard->get(i);
    // Indices without a cached frame are skipped. The frame is copied into the result because the
    // cache ends with this function.
    if (cached && cached->as_frame()) out.emplace_back(guard->sheet_names_in_order()[out.size()], *cached->as_frame());
  }
  return out;
}

TEST(XlsFixtures, XlsAndXlsxOfTheSameBookReadToTheSameFrames) {
  settings::set_core_config_for_testing("");
  const auto xls = load_frames("tests/fixtures/xls/book.xls");
  const auto xlsx = load_frames("tests/fixtures/xls/book.xlsx");
  ASSERT_EQ(xls.size(), 4u);
  // The loop indexes both lists with the same number, so unequal counts must stop the test here.
  ASSERT_EQ(xls.size(), xlsx.size());
  size_t int_columns = 0;
  for (size_t s = 0; s < xls.size(); ++s) {
    SCOPED_TRACE(xls[s].first);
    EXPECT_EQ(xls[s].first, xlsx[s].first);
    const DataFrame& a = xls[s].second;
    const DataFrame& b = xlsx[s].second;
    EXPECT_EQ(a.names(), b.names());
    ASSERT_EQ(a.num_rows(), b.num_rows());
    ASSERT_EQ(a.num_columns(), b.num_columns());
    const auto ta = wbtest::frame_texts(a), tb = wbtest::frame_texts(b);
    for (size_t c = 0; c < a.num_columns(); ++c) {
      const DType da = a.column(c)->dtype(), db = b.column(c)->dtype();
      // The exception works one way only: integers from the XLS against floats from the XLSX. The
      // reverse pairing still fails.
      const bool rk_integers = da == DType::Int64 && db == DType::Float64;
      if (rk_integers) ++int_columns;
      EXPECT_TRUE(da == db || rk_integers) << a.name(c);
      for (size_t r = 0; r < a.num_rows(); ++r) {
        // Integer and float texts may differ in form, so they are compared as numbers: 7 equals
        // 7.0. The ∅ marker would make std::stod throw, so it is compared as text and must stand
        // in both frames.
        if (rk_integers && ta[r][c] != "∅") {
          EXPECT_EQ(std::stod(ta[r][c]), std::stod(tb[r][c])) << a.name(c) << " row " << r;
        } else {
          EXPECT_EQ(ta[r][c], tb[r][c]) << a.name(c) << " row " << r;
        }
      }
    }
  }
  EXPECT_GE(int_columns, 3u);  // Count, the Wide columns, the string ids
}

TEST(XlsFixtures, JobSwitchesTheCyrillicFallbackForBiff5WithoutACodePage) {
  using namespace xlstest;
  settings::set_core_config_for_testing("");
  // Builds a text cell as the cell head, a 16-bit byte count and the raw bytes. No code page is
  // attached, so the reader has to choose one.
  auto label = [](uint16_t row, std::string_view bytes) {
    Bytes d = cell_head(row, 0, 0);
    add16(d, static_cast<uint32_t>(bytes.size()));
    add_bytes(d, bytes);
    return Rec{0x0204, d};
  };
  // "Имя" over "Иванов" in windows-1251, in a BIFF5 "Book" stream without a CODEPAGE record.
  const Bytes stream = workbook_stream(
      0x0500, {}, {{"S", {label(0, "\xC8\xEC\xFF"), label(1, "\xC8\xE2\xE0\xED\xEE\xE2")}}});
  const auto img = build_cfb({{"Book", stream}});
  // Uses a new engine and cache for every configuration, so nothing decoded under one setting
  // reaches the other. Returns the first column's name followed by its values, or an empty list
  // when there is no frame or no column.
  auto header_of = [&](const char* config) {
    CalamineEngine engine(test::options_of(config));
    SharedCacheHandle cache;
    ReportHandle report("file_load");
    Status st = engine.load_file_into_cache(std::make_shared<const std::vector<uint8_t>>(img.bytes), "old.xls", cache,
                                            report);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
    auto cached = cache.read_recovering()->get(0);
    if (!cached || !cached->as_frame() || cached->as_frame()->num_columns() == 0) return std::vector<std::string>{};
    std::vector<std::string> out = cached->as_frame()->names();
    for (const std::string& t : test::texts(*cached->as_frame()->column(0))) out.push_back(t);
    return out;
  };
  // The header row and the data row below it.
  EXPECT_EQ(header_of("{}"), (std::vector<std::string>{"Имя", "Иванов"}));
  // With the fallback off, byte C8 reads as È instead of И, so the header and the value both
  // change.
  EXPECT_EQ(header_of(R"({"read":{"auto_rules":{"windows_cyrillic_fallback":false}}})"),
            (std::vector<std::string>{"Èìÿ", "Èâàíîâ"}));  // the same bytes read as windows-1252
}

}  // namespace
}  // namespace gw::xls
