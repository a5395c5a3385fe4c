// The XLSB reader on packages made by the test writer of BIFF12 records: sheet list, visibility and
// date system, every cell record kind with its value (RK integers as integers, dates by cell format),
// record headers split anywhere, and damaged or lying parts refused cleanly.
#include <gtest/gtest.h>

#include <thread>

#include "engines/workbook/source_recorder.h"
#include "engines/workbook/workbook_source.h"
#include "engines/xlsb/xlsb_workbook.h"
#include "base/zip/random_access_input.h"
#include "support/xlsb_fixture.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

using test::biff_record;
using test::le_u32;
using wbtest::SourceRecorder;

// Checks the reader at two depths: open_bytes takes a whole package in memory through
// XlsbWorkbook::open, while two tests feed raw record bytes straight to scan_sheet. In both cases
// a SourceRecorder turns the delivered cells into short strings such as "A1 i:42", so one list
// comparison covers position, kind, value and order. Packages come from XlsbParts and build_xlsb,
// or from hand-made ZIP entries where a part has to be absent or wrong. A workbook must be opened
// successfully before cells_of may read its sheets.
Result<std::shared_ptr<const xlsb::XlsbWorkbook>> open_bytes(std::string bytes, const xlsb::XlsbOptions& o = {}) {
  return xlsb::XlsbWorkbook::open(zip::MemoryInput::copy_of(std::move(bytes)), o);
}

// A failed read is reported but does not stop the caller, because EXPECT, unlike ASSERT, is
// allowed in a function that returns a value. The cells recorded up to the failure are still
// returned.
std::vector<std::string> cells_of(const xlsb::XlsbWorkbook& wb, size_t sheet) {
  SourceRecorder rec;
  auto st = wb.read_sheet(sheet, rec);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return rec.cells;
}

// Cell formats: 0 General, 1 built-in date (14), 2 custom date, 3 custom number, 4 elapsed time.
test::XlsbParts styled(std::string records) {
  test::XlsbParts p;
  p.sheets.push_back({"Data", std::move(records)});
  p.formats = {{164, "dd.mm.yyyy"}, {165, "0.00\" d\""}, {166, "[h]:mm"}};
  // A cell's style number is a position in this list, not a format id: style 1 leads to id 14,
  // style 3 to id 165. Reordering the entries changes which cells the tests expect as dates.
  p.cell_xf_formats = {0, 14, 164, 165, 166};
  return p;
}

TEST(XlsbWorkbook, ReadsEveryCellKind) {
  using namespace test;
  // The last flag of the RK builders means the value is divided by 100: 1234 is expected as 12.34
  // and 1.5 as 0.015. The blank record in column 6 must yield no cell, so G1 is absent from the
  // expected list.
  std::string r = xlsb_row(0) + xlsb_rk_int(0, 42) + xlsb_rk_int(1, -7) + xlsb_rk_int(2, 1234, 0, true) +
                  xlsb_rk_float(3, 2.5) + xlsb_rk_float(4, 1.5, 0, true) + xlsb_real(5, 0.1) + xlsb_cell(1, 6, "");
  // Shared string indexes count from 0, so index 1 gives "один". The rich string carries a byte
  // before its text and a count after it; neither may leak into the value.
  r += xlsb_row(1) + xlsb_isst(0, 1) + xlsb_text(1, "Привет 😀") + xlsb_cell(62, 2, std::string(1, '\1') +
                                                                                  wide_string("rich") + le_u32(0)) +
       xlsb_bool(3, true) + xlsb_bool(4, false) + xlsb_error(5, 0x07) + xlsb_error(6, 0x2A);
  // These are stored formula results: "=text" must stay a plain string although it begins with an
  // equals sign. The empty result in F3 is still a cell, unlike the blank G1.
  r += xlsb_row(2) + xlsb_fmla_num(0, 3.25) + xlsb_fmla_text(1, "=text") + xlsb_fmla_bool(2, true) +
       xlsb_fmla_error(3, 0x17) + xlsb_error(4, 0x2B) + xlsb_fmla_text(5, "");
  // Dates by cell format; a number under a format with quoted "d" is not one.
  r += xlsb_row(4) + xlsb_real(0, 45292.5, 1) + xlsb_rk_int(1, 45292, 2) + xlsb_real(2, 3, 3) + xlsb_real(3, 1.25, 4) +
       xlsb_real(4, 7, 99);
  // A row far down and the last column of the sheet.
  r += xlsb_row(1048575) + xlsb_real(16383, 1);
  test::XlsbParts p = styled(r);
  p.shared_strings = {"zero", "один"};
  auto wb = open_bytes(build_xlsb(p));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  // An integer RK under a date style arrives as a date (B5), not as "i:". The serial 1.25 under
  // the elapsed format is expected one day higher, as 2.25, while 45292.5 is unchanged. Style 99
  // lies past the five defined ones, and its cell falls back to a plain number.
  EXPECT_EQ(cells_of(**wb, 0),
            (std::vector<std::string>{"A1 i:42", "B1 i:-7", "C1 n:12.34", "D1 n:2.5", "E1 n:0.015", "F1 n:0.1",
                                      "A2 s:один", "B2 s:Привет 😀", "C2 s:rich", "D2 b:1", "E2 b:0", "F2 e:#DIV/0!",
                                      "G2 e:#N/A", "A3 n:3.25", "B3 s:=text", "C3 b:1", "D3 e:#REF!", "E3 e:#DATA!",
                                      "F3 s:", "A5 d:45292.5", "B5 d:45292", "C5 n:3", "D5 d:2.25", "E5 n:7",
                                      "XFD1048576 n:1"}));
}

TEST(XlsbWorkbook, ListsSheetsWithVisibilityAndThe1904System) {
  using namespace test;
  // Serial 0 under a date style shows the shift alone: 0 + 1462 days. The 1.5 beside it has the
  // General style and must not move.
  XlsbParts p = styled(xlsb_row(0) + xlsb_rk_int(0, 0, 1) + xlsb_real(1, 1.5));
  p.sheets.push_back({"Скрытый", xlsb_row(3) + xlsb_text(2, "x"), 1});
  p.sheets.push_back({"Very", "", 2});
  p.date1904 = true;
  auto wb = open_bytes(build_xlsb(p));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  EXPECT_EQ((*wb)->sheet_names(), (std::vector<std::string>{"Data", "Скрытый", "Very"}));
  ASSERT_EQ((*wb)->sheets().size(), 3u);
  EXPECT_EQ((*wb)->sheets()[0].state, xlsx::SheetState::Visible);
  EXPECT_EQ((*wb)->sheets()[1].state, xlsx::SheetState::Hidden);
  EXPECT_EQ((*wb)->sheets()[2].state, xlsx::SheetState::VeryHidden);
  EXPECT_EQ((*wb)->sheets()[1].part, "xl/worksheets/sheet2.bin");
  EXPECT_TRUE((*wb)->date1904());
  // 1904 serials arrive in the 1900 system; plain numbers are untouched.
  EXPECT_EQ(cells_of(**wb, 0), (std::vector<std::string>{"A1 d:1462", "B1 n:1.5"}));
  EXPECT_EQ(cells_of(**wb, 1), (std::vector<std::string>{"C4 s:x"}));
  // cells_of also expects a successful read, so a sheet without records is valid and simply has no
  // cells.
  EXPECT_TRUE(cells_of(**wb, 2).empty());
}

TEST(XlsbWorkbook, OpensThroughTheWorkbookSourceByFormatAndByContent) {
  using namespace test;
  XlsbParts p;
  p.sheets.push_back({"S", xlsb_row(0) + xlsb_rk_int(0, 5)});
  auto input = zip::MemoryInput::copy_of(build_xlsb(p));
  // Both rounds open the same input object, so the first open must leave it usable for the second.
  for (bool by_content : {false, true}) {
    auto src = by_content ? wb::open_workbook_auto(input) : wb::open_workbook(wb::WorkbookFormat::Xlsb, input);
    ASSERT_TRUE(src.ok()) << src.error().message();
    EXPECT_EQ((*src)->format(), wb::WorkbookFormat::Xlsb);
    SourceRecorder rec;
    ASSERT_TRUE((*src)->read_sheet(0, rec).ok());
    EXPECT_EQ(rec.cells, (std::vector<std::string>{"A1 i:5"}));
  }
  // An XLSX package is not an XLSB one.
  auto wrong = wb::open_workbook(wb::WorkbookFormat::Xlsb,
                                 zip::MemoryInput::copy_of(build_zip({{"xl/workbook.xml", "<workbook/>"}})));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("workbook.bin"), std::string::npos);
}

// Records cut at every byte: the stream reader refills in the middle of headers and payloads.
TEST(XlsbWorkbook, RecordsSplitAnywhereReadTheSame) {
  using namespace test;
  // 300 characters at two bytes each exceed 600 bytes, while a single 7-bit group can express at
  // most 127.
  std::string big(300, 'z');  // a payload whose size takes two 7-bit groups
  // Type 617 is above 127 and needs a two-byte type field, here with an empty payload. Record 2000
  // has to be skipped by its size without disturbing the cells before it.
  std::string sheet = biff_record(617, "") + xlsb_row(2) + xlsb_text(0, big) + xlsb_rk_int(1, 9) + biff_record(2000, "ignored");
  xlsb::StringTable strings;
  xlsb::DateStyles styles;
  const xlsb::SheetContext ctx{&strings, &styles, false};
  std::vector<std::string> whole;
  // SIZE_MAX must stay first: that pass fills the reference list which the small steps are
  // compared with.
  for (size_t step : {SIZE_MAX, size_t{1}, size_t{3}, size_t{7}}) {
    xlsx::StringSource src(sheet, step);
    SourceRecorder rec;
    auto st = xlsb::scan_sheet(src, "sheet.bin", ctx, rec);
    ASSERT_TRUE(st.ok()) << st.error().message();
    if (step == SIZE_MAX) {
      whole = rec.cells;
      EXPECT_EQ(whole, (std::vector<std::string>{"A3 s:" + big, "B3 i:9"}));
    } else {
      EXPECT_EQ(rec.cells, whole) << "step " << step;
    }
  }
}

TEST(XlsbWorkbook, RefusesDamagedSheetsWithClearErrors) {
  using namespace test;
  struct Case {
    std::string name, bytes, expect;
  };
  const std::string cell = xlsb_rk_int(0, 1);
  // Byte strings containing a zero are built with an explicit length, since the constructor would
  // otherwise stop at it. A set high bit announces another group, so a lone 0x82 is an unfinished
  // header. The size A0 C2 1E decodes to 32 + 66*128 + 30*16384 = 500000, yet only 100 bytes
  // follow.
  const std::vector<Case> cases = {
      {"truncated payload", cell.substr(0, cell.size() - 2), "truncated record 2"},
      {"truncated header", std::string("\x82"), "truncated record header"},
      {"type of three groups", std::string("\x82\x82\x01\x00", 4), "malformed record type"},
      {"size of five groups", std::string("\x02\xFF\xFF\xFF\xFF\x01", 6), "malformed record size"},
      // A declared size of about 256 MiB with a few bytes behind it: refused, nothing of that size held.
      {"size over the limit", std::string("\x02\xFF\xFF\xFF\x7F", 5) + "abc", "longer than the limit"},
      {"declared size beyond the part", std::string("\x02\xA0\xC2\x1E", 4) + std::string(100, 'x'),
       "truncated record 2"},
      {"short cell", biff_record(5, le_u32(0) + le_u32(0) + "abc"), "too short"},
      {"string count that lies", xlsb_cell(6, 0, le_u32(1000) + "ab"), "too short"},
      {"column outside the sheet", xlsb_rk_int(16384, 1), "column 16384"},
      {"row outside the sheet", xlsb_row(1048576), "row 1048576"},
      {"missing shared string", xlsb_isst(0, 5), "shared string 5"},
  };
  xlsb::StringTable strings;
  const xlsb::SheetContext ctx{&strings, nullptr, false};
  xlsb::XlsbOptions small;
  // The limit of 1048576 separates two cases: a declared 500000 passes it and fails only when the
  // data runs out, while the size of about 256 MiB is refused by the limit itself.
  small.max_record_bytes = 1 << 20;
  for (const auto& c : cases) {
    xlsx::StringSource src(c.bytes, 2);
    SourceRecorder rec;
    auto st = xlsb::scan_sheet(src, "sheet.bin", ctx, rec, small);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().message().find(c.expect), std::string::npos) << c.name << ": " << st.error().message();
    // rfind with position 0 matches only at the start, so the message must begin with the part
    // name.
    EXPECT_EQ(st.error().message().rfind("sheet.bin: ", 0), 0u) << c.name;
  }
}

TEST(XlsbWorkbook, RefusesDamagedPackagesWithClearErrors) {
  using namespace test;
  XlsbParts good;
  good.sheets.push_back({"S", xlsb_row(0) + xlsb_rk_int(0, 1)});
  good.shared_strings = {"a"};
  const std::string bytes = build_xlsb(good);

  // A shared string table whose item lies about its length.
  auto with_part = [&](const std::string& name, const std::string& data) {
    // The relationships name both a sheet part and a shared string part, but neither is in the
    // package unless the caller adds it. The name passed in therefore decides which one is
    // missing.
    std::vector<ZipFixtureEntry> e = {{"xl/workbook.bin", biff_record(156, le_u32(0) + le_u32(1) + wide_string("rId1") +
                                                                                  wide_string("S"))},
                                      {"xl/_rels/workbook.bin.rels",
                                       "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" "
                                       "Target=\"worksheets/sheet1.bin\"/><Relationship Id=\"rId2\" "
                                       "Type=\"x/sharedStrings\" Target=\"sharedStrings.bin\"/></Relationships>"}};
    e.emplace_back(name, data);
    return build_zip(e);
  };
  auto lying_sst = open_bytes(with_part("xl/sharedStrings.bin", biff_record(19, std::string(1, '\0') + le_u32(50) + "ab")));
  ASSERT_FALSE(lying_sst.ok());
  EXPECT_NE(lying_sst.error().message().find("sharedStrings.bin: record 19 is too short"), std::string::npos)
      << lying_sst.error().message();

  // The shared string part is named but missing.
  auto no_sst = open_bytes(with_part("xl/other.bin", ""));
  ASSERT_FALSE(no_sst.ok());
  EXPECT_NE(no_sst.error().message().find("sharedStrings.bin' is missing"), std::string::npos);

  // The sheet part is missing: the workbook opens, the sheet read fails.
  auto no_sheet = open_bytes(with_part("xl/sharedStrings.bin", ""));
  // A shared string part of zero bytes is accepted as an empty table. The absent sheet part shows
  // up only in read_sheet, because open does not need it.
  ASSERT_TRUE(no_sheet.ok()) << no_sheet.error().message();
  SourceRecorder rec;
  auto st = (*no_sheet)->read_sheet(0, rec);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("sheet1.bin' is missing"), std::string::npos) << st.error().message();
  // Index 7 is past the single sheet and must come back as an error result.
  EXPECT_FALSE((*no_sheet)->read_sheet(7, rec).ok());

  // A sheet entry whose name lies about its length.
  auto bad_wb = open_bytes(build_zip({{"xl/workbook.bin", biff_record(156, le_u32(0) + le_u32(1) + le_u32(0xFFFFFFFF) +
                                                                              le_u32(99) + "ab")}}));
  ASSERT_FALSE(bad_wb.ok());
  EXPECT_NE(bad_wb.error().message().find("workbook.bin: record 156 is too short"), std::string::npos)
      << bad_wb.error().message();

  // Not a ZIP at all.
  EXPECT_FALSE(open_bytes("not a workbook").ok());
  // The intact package must open, which rules out a reader that passes the checks above by
  // refusing everything.
  ASSERT_TRUE(open_bytes(bytes).ok());
}

TEST(XlsbWorkbook, ReadsSheetsFromSeveralThreadsAtOnce) {
  using namespace test;
  XlsbParts p;
  std::string rows;
  for (uint32_t r = 0; r < 2000; ++r) rows += xlsb_row(r) + xlsb_rk_int(0, static_cast<int32_t>(r)) + xlsb_isst(1, r % 2);
  for (int s = 0; s < 4; ++s) p.sheets.push_back({"S" + std::to_string(s), rows});
  p.shared_strings = {"even", "odd"};
  auto wb = open_bytes(build_xlsb(p));
  ASSERT_TRUE(wb.ok());
  // Sized before the threads start, so the vector never reallocates under them and each thread
  // writes only its own slot. The workbook is the one object they share; each cells_of call has
  // its own recorder.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (size_t s = 0; s < 4; ++s) threads.emplace_back([&, s] { got[s] = cells_of(**wb, s); });
  for (auto& t : threads) t.join();
  for (size_t s = 0; s < 4; ++s) {
    // 2000 rows of two cells give 4000 entries. The last comes from row index 1999, shown as
    // B2000, and 1999 % 2 = 1 selects "odd".
    ASSERT_EQ(got[s].size(), 4000u);
    EXPECT_EQ(got[s][3999], "B2000 s:odd");
  }
}

}  // namespace
}  // namespace gw
