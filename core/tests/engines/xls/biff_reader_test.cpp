// The BIFF reader on hand-made record streams: every cell record kind, dates from built-in and custom
// formats, the 1904 system, shared strings split over CONTINUE records, BIFF5 code pages, and broken or
// lying records.
#include <gtest/gtest.h>

#include "engines/xls/xls_sheet.h"
#include "engines/xls/xls_workbook.h"
#include "engines/xls/xls_test_util.h"

namespace gw::xls {
namespace {

using namespace xlstest;

Result<std::unique_ptr<XlsWorkbook>> open_stream(const Bytes& s, XlsOptions o = {}) {
  return XlsWorkbook::from_stream(StreamBytes::owned(s), o);
}

std::vector<std::string> cells_of(const XlsWorkbook& wb, size_t sheet = 0) {
  CellLog log;
  Status st = wb.read_sheet(sheet, log);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  return log.cells;
}

Bytes xf(uint16_t fmt) {
  Bytes d(20, 0);
  put16(d, 2, fmt);
  return d;
}
Bytes format(uint16_t id, std::u16string_view code) {
  Bytes d;
  add16(d, id);
  Bytes s = ustr(code);
  d.insert(d.end(), s.begin(), s.end());
  return d;
}
Bytes number(uint16_t r, uint16_t c, uint16_t x, double v) {
  Bytes d = cell_head(r, c, x);
  add_f64(d, v);
  return d;
}
Bytes rk(uint16_t r, uint16_t c, uint16_t x, uint32_t raw) {
  Bytes d = cell_head(r, c, x);
  add32(d, raw);
  return d;
}
// A FORMULA record with a cached result: a number, or a special (type, value) pair.
Bytes formula(uint16_t r, uint16_t c, double v) {
  Bytes d = cell_head(r, c, 0);
  add_f64(d, v);
  add16(d, 0);
  add32(d, 0);
  add16(d, 0);  // empty parsed expression
  return d;
}
Bytes formula_special(uint16_t r, uint16_t c, uint8_t type, uint8_t value) {
  Bytes d = cell_head(r, c, 0);
  const uint8_t res[8] = {type, 0, value, 0, 0, 0, 0xFF, 0xFF};
  d.insert(d.end(), res, res + 8);
  add16(d, 0);
  add32(d, 0);
  add16(d, 0);
  return d;
}
uint32_t rk_int(int32_t v) { return (static_cast<uint32_t>(v) << 2) | 2; }

TEST(BiffReader, DecodesEveryCellRecordKind) {
  Bytes sst;
  add32(sst, 2);
  add32(sst, 2);
  for (auto s : {u"alpha", u"бета"}) {
    Bytes b = ustr(s);
    sst.insert(sst.end(), b.begin(), b.end());
  }
  Bytes mulrk = cell_head(1, 0, 0);
  mulrk.resize(4);  // row, first column
  for (auto [x, v] : {std::pair{0, 7}, {0, -8}, {1, 45292}}) {
    add16(mulrk, static_cast<uint32_t>(x));
    add32(mulrk, rk_int(v));
  }
  add16(mulrk, 2);  // last column
  Bytes label = cell_head(2, 1, 0);
  Bytes lt = ustr(u"h\u00e9");
  label.insert(label.end(), lt.begin(), lt.end());
  Bytes sst_cell = cell_head(2, 0, 0);
  add32(sst_cell, 1);
  Bytes sst_bad = cell_head(2, 5, 0);
  add32(sst_bad, 99);  // no such string: nothing delivered
  Bytes b_true = cell_head(2, 2, 0), b_err = cell_head(2, 3, 0);
  b_true.push_back(1), b_true.push_back(0);
  b_err.push_back(0x07), b_err.push_back(1);
  Bytes str;
  Bytes st = ustr(u"abc");
  str.insert(str.end(), st.begin(), st.end());

  const std::vector<Rec> globals = {
      {0x041E, format(164, u"dd/mm/yyyy hh:mm")}, {0x041E, format(165, u"0.00%")},
      {0x00E0, xf(0)}, {0x00E0, xf(14)}, {0x00E0, xf(164)}, {0x00E0, xf(165)}, {0x00FC, sst}};
  const std::vector<Rec> sheet = {
      {0x0203, number(0, 0, 0, 1.5)},
      {0x027E, rk(0, 1, 0, rk_int(42))},
      {0x027E, rk(0, 2, 0, (123u << 2) | 3)},  // integer with the /100 flag: 1.23, a float
      {0x027E, rk(0, 3, 1, rk_int(45292))},    // date format 14
      {0x00BD, mulrk},
      {0x00FD, sst_cell}, {0x00FD, sst_bad}, {0x0204, label},
      {0x0205, b_true}, {0x0205, b_err},
      {0x0006, formula(3, 0, 2.5)},
      {0x0006, formula_special(3, 1, 0, 0)}, {0x04BC, Bytes(8, 0)}, {0x0207, str},  // shared formula between
      {0x0006, formula_special(3, 2, 1, 1)},
      {0x0006, formula_special(3, 3, 2, 0x2A)},
      {0x0006, formula_special(3, 4, 3, 0)},
      {0x0203, number(4, 0, 2, 45292.5)},
      {0x0203, number(4, 1, 3, 0.25)},
      // An embedded chart substream: its records are not cells of the sheet.
      {0x0809, bof(0x0600, 0x0020)}, {0x0203, number(9, 9, 0, 99)}, {0x000A, {}},
      {0x0203, number(5, 0, 0, -0.5)},
  };
  auto wb = open_stream(workbook_stream(0x0600, globals, {{"S", sheet}}));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  EXPECT_EQ(cells_of(**wb), (std::vector<std::string>{
      "0,0:f:1.5", "0,1:i:42", "0,2:f:1.23", "0,3:d:45292",
      "1,0:i:7", "1,1:i:-8", "1,2:d:45292",
      "2,0:s:бета", "2,1:s:hé", "2,2:b:1", "2,3:e:#DIV/0!",
      "3,0:f:2.5", "3,1:s:abc", "3,2:b:1", "3,3:e:#N/A", "3,4:s:",
      "4,0:d:45292.5", "4,1:f:0.25", "5,0:f:-0.5"}));
}

TEST(BiffReader, RkValues) {
  struct Case {
    uint32_t raw;
    bool integer;
    double value;
  };
  const Case cases[] = {
      {rk_int(0), true, 0},          {rk_int(-1), true, -1},
      {rk_int(536870911), true, 536870911},  // the largest 30-bit integer
      {rk_int(-536870912), true, -536870912},
      {(5u << 2) | 3, false, 0.05},
      {0x3FF00000u, false, 1.0},      // the high 30 bits of the double 1.0
      {0x3FF00001u, false, 0.01},     // 1.0 / 100
  };
  for (const Case& c : cases) {
    RkValue v = decode_rk(c.raw);
    EXPECT_EQ(v.is_integer, c.integer) << std::hex << c.raw;
    EXPECT_DOUBLE_EQ(v.is_integer ? static_cast<double>(v.integer) : v.number, c.value) << std::hex << c.raw;
  }
}

TEST(BiffReader, Date1904WorkbooksMoveSerialsToThe1900System) {
  Bytes mode;
  add16(mode, 1);
  auto wb = open_stream(workbook_stream(0x0600, {{0x0022, mode}, {0x00E0, xf(14)}},
                                        {{"S", {{0x0203, number(0, 0, 0, 0)}, {0x027E, rk(0, 1, 0, rk_int(10))}}}}));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  EXPECT_TRUE((*wb)->globals().date1904);
  EXPECT_EQ(cells_of(**wb), (std::vector<std::string>{"0,0:d:1462", "0,1:d:1472"}));
}

TEST(BiffReader, SharedStringsSplitOverContinueRecords) {
  // String 1 "abcdef": 3 compressed characters, then a CONTINUE whose flag byte switches to UTF-16 for
  // "déf". String 2, rich text with one run, starts in that CONTINUE; its run bytes cross into a third
  // record. String 3 follows in the third record whole.
  Bytes sst;
  add32(sst, 3);
  add32(sst, 3);
  add16(sst, 6);
  sst.push_back(0);
  add_bytes(sst, "abc");
  Bytes c1;
  c1.push_back(1);
  for (char16_t ch : std::u16string(u"d\u00e9f")) add16(c1, ch);
  add16(c1, 2);
  c1.push_back(0x08);  // compressed, rich
  add16(c1, 1);        // one run
  add_bytes(c1, "xy");
  add16(c1, 0);  // half of the run
  Bytes c2;
  add16(c2, 0);  // rest of the run (no flag byte: not characters)
  Bytes s3 = ustr(u"Жук");
  c2.insert(c2.end(), s3.begin(), s3.end());

  auto wb = open_stream(workbook_stream(0x0600, {{0x00FC, sst}, {0x003C, c1}, {0x003C, c2}}, {{"S", {}}}));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  const StringTable& t = (*wb)->globals().sst;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.get(0), "abcdéf");
  EXPECT_EQ(t.get(1), "xy");
  EXPECT_EQ(t.get(2), "Жук");
}

TEST(BiffReader, StringCountsThatLieStayBounded) {
  // The table claims two billion strings and holds one; a later string's count runs past the data.
  Bytes sst;
  add32(sst, 0x7FFFFFFF);
  add32(sst, 0x7FFFFFFF);
  Bytes one = ustr(u"one");
  sst.insert(sst.end(), one.begin(), one.end());
  add16(sst, 60000);
  sst.push_back(1);
  add_bytes(sst, "ab");
  auto wb = open_stream(workbook_stream(0x0600, {{0x00FC, sst}}, {{"S", {}}}));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  ASSERT_EQ((*wb)->globals().sst.size(), 1u);
  EXPECT_EQ((*wb)->globals().sst.get(0), "one");
}

TEST(BiffReader, Biff5TextFollowsTheCodePage) {
  const std::string name = "\xCB\xE8\xF1\xF2";  // "Лист" in windows-1251
  Bytes label = cell_head(0, 0, 0);
  add16(label, 6);
  add_bytes(label, "\xCF\xF0\xE8\xE2\xE5\xF2");  // "Привет"
  Bytes cp;
  add16(cp, 1251);
  const std::vector<std::pair<std::string, std::vector<Rec>>> sheets = {{name, {{0x0204, label}}}};

  auto with_page = open_stream(workbook_stream(0x0500, {{0x0042, cp}}, sheets), {.windows_cyrillic_fallback = false});
  ASSERT_TRUE(with_page.ok()) << with_page.error().message();
  EXPECT_EQ((*with_page)->globals().version, BiffVersion::Biff5);
  EXPECT_EQ((*with_page)->sheets()[0].name, "Лист");
  EXPECT_EQ(cells_of(**with_page), std::vector<std::string>{"0,0:s:Привет"});

  // No CODEPAGE record: windows-1251 with the Cyrillic fallback, windows-1252 without it.
  auto fallback = open_stream(workbook_stream(0x0500, {}, sheets));
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ((*fallback)->sheets()[0].name, "Лист");
  auto latin = open_stream(workbook_stream(0x0500, {}, sheets), {.windows_cyrillic_fallback = false});
  ASSERT_TRUE(latin.ok());
  EXPECT_EQ(cells_of(**latin), std::vector<std::string>{"0,0:s:Ïðèâåò"});

  // A DOS page goes through iconv too.
  Bytes cp866;
  add16(cp866, 866);
  auto dos = open_stream(workbook_stream(0x0500, {{0x0042, cp866}}, {{"\x8F", {}}}));
  ASSERT_TRUE(dos.ok());
  EXPECT_EQ((*dos)->sheets()[0].name, "П");
}

TEST(BiffReader, SheetListKeepsVisibilityAndOrder) {
  auto wb = open_stream(workbook_stream(0x0600, {}, {{"A", {}}, {"B", {}}, {"C", {}}}, 2));
  ASSERT_TRUE(wb.ok());
  const auto& s = (*wb)->sheets();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "A");
  EXPECT_EQ(s[1].visibility, SheetVisibility::VeryHidden);
  EXPECT_EQ(s[2].visibility, SheetVisibility::Visible);

  // A VBA module stays in the list (indices keep their meaning) and reads as a sheet without cells,
  // whatever its offset points at.
  Bytes with_module = workbook_stream(0x0600, {}, {{"A", {{0x0203, number(0, 0, 0, 1)}}}, {"M", {}}});
  const size_t second = 20 + 4 + 9 + 4;  // data of the second BOUNDSHEET record
  with_module[second + 5] = 6;
  put32(with_module, second, 3);
  auto m = open_stream(with_module);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ((*m)->sheets().size(), 2u);
  EXPECT_EQ((*m)->sheets()[1].name, "M");
  EXPECT_TRUE(cells_of(**m, 1).empty());
  EXPECT_EQ(cells_of(**m, 0), std::vector<std::string>{"0,0:f:1"});
}

TEST(BiffReader, BrokenStreamsAreRefusedCleanly) {
  Bytes cell = number(0, 0, 0, 1);
  struct Case {
    const char* name;
    Bytes stream;
    const char* error;  // at open, or at the first sheet's read
  };
  Bytes truncated = workbook_stream(0x0600, {}, {{"S", {{0x0203, cell}}}});
  truncated.resize(truncated.size() - 10);  // the sheet's NUMBER record runs past the end
  Bytes lying_offset = workbook_stream(0x0600, {}, {{"S", {}}});
  put32(lying_offset, 4 + 16 + 4, 0x7FFFFFFF);
  Bytes biff2;
  record(biff2, 0x0009, Bytes(4, 0));
  std::vector<Case> cases = {
      {"encrypted", workbook_stream(0x0600, {{0x002F, Bytes(6, 0)}}, {{"S", {}}}), "password-protected"},
      {"record past the end", truncated, "BIFF record 0x0203 at offset"},
      {"sheet offset outside the stream", lying_offset, "outside the workbook stream"},
      {"BIFF2", biff2, "not supported"},
      {"empty", {}, "empty"},
      {"half a header", Bytes{0x09, 0x08, 0x10}, "truncated"},
  };
  for (const Case& c : cases) {
    auto wb = open_stream(c.stream);
    std::string msg;
    if (!wb.ok()) {
      msg = wb.error().message();
    } else {
      CellLog log;
      Status st = (*wb)->read_sheet(0, log);
      msg = st.ok() ? "read" : st.error().message();
    }
    EXPECT_NE(msg.find(c.error), std::string::npos) << c.name << ": " << msg;
  }
}

}  // namespace
}  // namespace gw::xls
