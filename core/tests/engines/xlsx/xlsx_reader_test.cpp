// Whole workbooks: files written by libxlsxwriter (normal and constant-memory mode, ZIP64) and
// hand-made packages for the odd cases (1904 dates, strict relationship types, zstd entries,
// missing or broken parts, bombs).
#include "engines/xlsx/xlsx_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "engines/xlsx/cell_recorder.h"
#include "support/xlsx_fixture.h"

namespace gw::xlsx {
namespace {

using gw::test::build_xlsx;
using gw::test::wrap_sheet;
using gw::test::XlsxParts;
using test::CellRecorder;

Result<std::unique_ptr<XlsxWorkbook>> open_bytes(std::string bytes, const XlsxOptions& opt = {}) {
  return XlsxWorkbook::open(zip::MemoryInput::copy_of(std::move(bytes)), opt);
}

std::vector<std::string> cells_of(const XlsxWorkbook& wb, size_t sheet) {
  CellRecorder rec;
  auto r = wb.read_sheet(sheet, rec);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return rec.cells;
}

void fill_sample(lxw_workbook* wb) {
  lxw_worksheet* data = workbook_add_worksheet(wb, "Data");
  lxw_worksheet* hidden = workbook_add_worksheet(wb, "Скрытый");
  workbook_add_worksheet(wb, "Empty");
  worksheet_hide(hidden);
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd.mm.yyyy");
  lxw_format* money = workbook_add_format(wb);
  format_set_num_format(money, "#,##0.00 \"₽\"");
  worksheet_write_string(data, 0, 0, "Name", nullptr);
  worksheet_write_string(data, 0, 1, "Amount", nullptr);
  worksheet_write_string(data, 0, 2, "Date", nullptr);
  worksheet_write_string(data, 1, 0, "Иванов & Co <ltd>", nullptr);
  worksheet_write_number(data, 1, 1, 1234.5, money);
  lxw_datetime dt = {2024, 1, 1, 12, 0, 0};
  worksheet_write_datetime(data, 1, 2, &dt, date);
  worksheet_write_boolean(data, 1, 3, 1, nullptr);
  worksheet_write_formula_num(data, 1, 4, "=B2*2", nullptr, 2469);
  worksheet_write_blank(data, 1, 5, money);
  worksheet_write_string(data, 2, 0, "Name", nullptr);  // a repeated shared string
  worksheet_write_number(data, 3, 2, 007, nullptr);
  worksheet_write_string(hidden, 0, 0, "secret", nullptr);
}

const std::vector<std::string> kSampleData = {
    "A1 s:Name",   "B1 s:Amount",  "C1 s:Date", "A2 s:Иванов & Co <ltd>",
    "B2 n:1234.5", "C2 d:45292.5", "D2 b:1",    "E2 n:2469 f",
    "A3 s:Name",   "C4 n:7"};

TEST(XlsxWorkbook, ReadsAWorkbookWrittenByLibxlsxwriter) {
  for (bool constant_memory : {false, true}) {
    SCOPED_TRACE(constant_memory ? "constant memory (inline strings)" : "shared strings");
    auto wb = open_bytes(gw::test::xlsxwriter_workbook(fill_sample, constant_memory));
    ASSERT_TRUE(wb.ok()) << wb.error().message();
    const auto& sheets = (*wb)->sheets();
    ASSERT_EQ(sheets.size(), 3u);
    EXPECT_EQ(sheets[0].name, "Data");
    EXPECT_EQ(sheets[1].name, "Скрытый");
    EXPECT_EQ(sheets[1].state, SheetState::Hidden);
    EXPECT_EQ(sheets[2].state, SheetState::Visible);
    EXPECT_EQ(sheets[0].kind, SheetKind::Worksheet);
    EXPECT_EQ(sheets[0].part, "xl/worksheets/sheet1.xml");
    EXPECT_FALSE((*wb)->date1904());
    EXPECT_EQ((*wb)->sheet_index("Empty"), 2u);
    EXPECT_FALSE((*wb)->sheet_index("Nope").has_value());

    EXPECT_EQ(cells_of(**wb, 0), kSampleData);
    EXPECT_EQ(cells_of(**wb, 1), (std::vector<std::string>{"A1 s:secret"}));
    EXPECT_TRUE(cells_of(**wb, 2).empty());

    CellRecorder rec;
    auto summary = (*wb)->read_sheet(0, rec);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->cells, kSampleData.size());
    ASSERT_TRUE(summary->used.has_value());
    EXPECT_EQ(*summary->used, (CellRange{0, 0, 3, 4}));
    EXPECT_FALSE((*wb)->read_sheet(3, rec).ok());
  }
}

// libxlsxwriter in ZIP64 mode writes ZIP64 extra fields; the ZIP tests cover ZIP64 end records.
TEST(XlsxWorkbook, ReadsZip64AndZstdPackages) {
  auto z64 = open_bytes(gw::test::xlsxwriter_workbook(fill_sample, false, /*zip64=*/true));
  ASSERT_TRUE(z64.ok()) << z64.error().message();
  EXPECT_EQ(cells_of(**z64, 0), kSampleData);

  XlsxParts parts;
  parts.sheets = {
      {"S", wrap_sheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>2</v></c></row>)")}};
  parts.shared_strings = gw::test::shared_strings_xml({"zstd text"});
  parts.method = gw::test::ZipMethod::Zstd;
  auto wb = open_bytes(build_xlsx(parts));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  EXPECT_EQ(cells_of(**wb, 0), (std::vector<std::string>{"A1 s:zstd text", "B1 n:2"}));
}

TEST(XlsxWorkbook, Uses1904DatesAndFindsPartsByRelationship) {
  XlsxParts parts;
  parts.date1904 = true;
  parts.sheets = {{"A", wrap_sheet(R"(<row r="1"><c r="A1" s="1"><v>1</v></c><c r="B1"><v>1</v></c></row>)")},
                  {"B", wrap_sheet("")},
                  {"C", wrap_sheet("")}};
  parts.sheet_states = {"", "veryHidden", "hidden"};
  parts.styles = gw::test::styles_xml({0, 14});
  auto wb = open_bytes(build_xlsx(parts));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  EXPECT_TRUE((*wb)->date1904());
  EXPECT_EQ(cells_of(**wb, 0), (std::vector<std::string>{"A1 d:1463", "B1 n:1"}));
  EXPECT_EQ((*wb)->sheets()[1].state, SheetState::VeryHidden);
  EXPECT_EQ((*wb)->sheets()[2].state, SheetState::Hidden);

  // Strict relationship types, an absolute target and a workbook in an unusual place.
  const std::string rel_ns = "http://purl.oclc.org/ooxml/officeDocument/relationships/";
  std::vector<gw::test::ZipFixtureEntry> e;
  e.emplace_back("_rels/.rels", "<Relationships><Relationship Id=\"r1\" Type=\"" + rel_ns +
                                    "officeDocument\" Target=\"/book/main.xml\"/></Relationships>");
  e.emplace_back(
      "book/main.xml",
      "<workbook xmlns:r=\"" + rel_ns +
          "\"><sheets><sheet name=\"Only &amp; one\" sheetId=\"7\" r:id=\"s1\"/></sheets></workbook>");
  e.emplace_back("book/_rels/main.xml.rels",
                 "<Relationships><Relationship Id=\"s1\" Type=\"" + rel_ns +
                     "worksheet\" Target=\"../sheets/one.xml\"/><Relationship Id=\"x\" Type=\"" + rel_ns +
                     "sharedStrings\" Target=\"/book/strings.xml\"/></Relationships>");
  e.emplace_back("sheets/one.xml", wrap_sheet(R"(<row><c t="s"><v>0</v></c></row>)"));
  e.emplace_back("book/strings.xml", gw::test::shared_strings_xml({"strict"}));
  auto strict = open_bytes(gw::test::build_zip(e));
  ASSERT_TRUE(strict.ok()) << strict.error().message();
  ASSERT_EQ((*strict)->sheets().size(), 1u);
  EXPECT_EQ((*strict)->sheets()[0].name, "Only & one");
  EXPECT_EQ((*strict)->sheets()[0].part, "sheets/one.xml");
  EXPECT_EQ(cells_of(**strict, 0), (std::vector<std::string>{"A1 s:strict"}));
}

TEST(XlsxWorkbook, RefusesBrokenPackagesWithClearErrors) {
  XlsxParts good;
  good.sheets = {{"S", wrap_sheet(R"(<row><c><v>1</v></c></row>)")}};
  const std::string good_bytes = build_xlsx(good);

  // Problems found when opening.
  struct OpenCase {
    std::string name, bytes, expect;
  } open_cases[] = {
      {"not a zip", "PK\x03\x04 but not really an archive, only text",
       "ZIP: end of central directory not found"},
      {"truncated", good_bytes.substr(0, good_bytes.size() - 40), "ZIP: "},
      {"no workbook", gw::test::build_zip({{"hello.txt", "hi"}}), "XLSX: not an XLSX workbook"},
      {"doctype in workbook",
       [] {
         XlsxParts p;
         p.workbook_xml = "<!DOCTYPE workbook [<!ENTITY x \"y\">]><workbook/>";
         return build_xlsx(p);
       }(),
       "xl/workbook.xml: document type declarations (DOCTYPE) are not allowed"},
      {"workbook not xml",
       [] {
         XlsxParts p;
         p.workbook_xml = std::string("\x89PNG\r\n\x1a\n", 8);
         return build_xlsx(p);
       }(),
       "xl/workbook.xml: not well-formed XML: text is not UTF-8 (byte 0x89) (at byte 0)"},
      {"workbook text not xml",
       [] {
         XlsxParts p;
         p.workbook_xml = "PNG image";
         return build_xlsx(p);
       }(),
       "xl/workbook.xml: not an XML document"},
      {"workbook of another kind",
       [] {
         XlsxParts p;
         p.workbook_xml = "<document><sheets/></document>";
         return build_xlsx(p);
       }(),
       "the root element is not <workbook>"},
      {"missing shared strings",
       [] {
         XlsxParts p;
         p.shared_strings = "<sst/>";
         std::string b = build_xlsx(p);
         // rename the part so the relationship points nowhere
         b.replace(b.find("xl/sharedStrings.xml"), 20, "xl/sharedStrings.xmX");
         b.replace(b.find("xl/sharedStrings.xml"), 20, "xl/sharedStrings.xmX");
         return b;
       }(),
       "XLSX: part 'xl/sharedStrings.xml' is missing"},
  };
  for (const auto& c : open_cases) {
    auto wb = open_bytes(c.bytes);
    ASSERT_FALSE(wb.ok()) << c.name;
    EXPECT_NE(wb.error().message().find(c.expect), std::string::npos)
        << c.name << ": " << wb.error().message();
  }

  // Problems found when reading a sheet: the workbook opens, the sheet fails, the others read.
  XlsxParts p;
  p.sheets = {{"fine", wrap_sheet(R"(<row><c><v>1</v></c></row>)")},
              {"binary", std::string("\x00\x01\x02\x03", 4)},
              {"cut", wrap_sheet(R"(<row><c><v>1</v></c></row>)").substr(0, 120)},
              {"gone", wrap_sheet("")}};
  std::string bytes = build_xlsx(p);
  bytes.replace(bytes.find("xl/worksheets/sheet4.xml"), 24, "xl/worksheets/sheet9.xml");
  bytes.replace(bytes.find("xl/worksheets/sheet4.xml"), 24, "xl/worksheets/sheet9.xml");
  auto wb = open_bytes(bytes);
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  EXPECT_EQ(cells_of(**wb, 0), (std::vector<std::string>{"A1 n:1"}));
  struct ReadCase {
    size_t sheet;
    std::string expect;
  } read_cases[] = {
      {1, "xl/worksheets/sheet2.xml: not well-formed XML: character U+0000 is not allowed in XML (at byte 0)"},
      {2, "xl/worksheets/sheet3.xml: unexpected end of document"},
      {3, "XLSX: sheet 'gone': part 'xl/worksheets/sheet4.xml' is missing"},
  };
  for (const auto& c : read_cases) {
    CellRecorder rec;
    auto r = (*wb)->read_sheet(c.sheet, rec);
    ASSERT_FALSE(r.ok()) << c.sheet;
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
  }
}

TEST(XlsxWorkbook, ReadsSheetsFromSeveralThreadsAtOnce) {
  XlsxParts parts;
  for (int k = 0; k < 4; ++k) {
    std::string inner;
    for (int r = 1; r <= 300; ++r) {
      inner += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>" +
               std::to_string((r + k) % 3) + "</v></c><c r=\"B" + std::to_string(r) + "\"><v>" +
               std::to_string(r * (k + 1)) + "</v></c></row>";
    }
    parts.sheets.emplace_back("S" + std::to_string(k), wrap_sheet(inner));
  }
  parts.shared_strings = gw::test::shared_strings_xml({"x", "y", "z"});
  auto wb = open_bytes(build_xlsx(parts));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  std::vector<std::vector<std::string>> serial;
  for (size_t k = 0; k < 4; ++k) serial.push_back(cells_of(**wb, k));
  ASSERT_EQ(serial[3].size(), 600u);

  std::vector<std::vector<std::vector<std::string>>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < 4; ++k) {
        CellRecorder rec;
        if ((*wb)->read_sheet((k + t) % 4, rec).ok()) seen[t].push_back(rec.cells);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 8; ++t) {
    ASSERT_EQ(seen[t].size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(seen[t][k], serial[(k + t) % 4]);
  }
}

TEST(XlsxWorkbook, StopsASheetBombAtTheLimit) {
  // A sheet part that inflates to 64 MiB of zeros while declaring 2 KiB, and one honest about
  // declaring 6 GiB; neither is inflated beyond the limits.
  auto [zeros, crc] = gw::test::deflated_zeros(64ull << 20);
  XlsxParts p;
  p.sheets = {{"liar", wrap_sheet("")}, {"honest", wrap_sheet("")}};
  std::string base = build_xlsx(p);
  auto wb0 = open_bytes(base);
  ASSERT_TRUE(wb0.ok());

  std::vector<gw::test::ZipFixtureEntry> e;
  e.emplace_back(
      "_rels/.rels",
      "<Relationships><Relationship Id=\"r\" Type=\"x/officeDocument\" Target=\"xl/workbook.xml\"/>"
      "</Relationships>");
  e.emplace_back(
      "xl/workbook.xml",
      "<workbook xmlns:r=\"r\"><sheets><sheet name=\"liar\" r:id=\"a\"/><sheet name=\"honest\" r:id=\"b\"/>"
      "</sheets></workbook>");
  e.emplace_back("xl/_rels/workbook.xml.rels",
                 "<Relationships><Relationship Id=\"a\" Type=\"x/worksheet\" Target=\"s1.xml\"/>"
                 "<Relationship Id=\"b\" Type=\"x/worksheet\" Target=\"s2.xml\"/></Relationships>");
  e.emplace_back("xl/s1.xml", "");
  e.back().stored_as(zeros).declaring(2048).with_crc(crc);
  e.emplace_back("xl/s2.xml", "");
  e.back().stored_as(zeros).declaring(6ull << 30).with_crc(crc);
  auto wb = open_bytes(gw::test::build_zip(e));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  CellRecorder rec;
  auto liar = (*wb)->read_sheet(0, rec);
  ASSERT_FALSE(liar.ok());
  EXPECT_NE(liar.error().message().find("decompresses to more than its declared 2048 bytes"),
            std::string::npos)
      << liar.error().message();
  auto honest = (*wb)->read_sheet(1, rec);
  ASSERT_FALSE(honest.ok());
  EXPECT_NE(honest.error().message().find("more than the limit of 4294967296 bytes per entry"),
            std::string::npos)
      << honest.error().message();
  EXPECT_TRUE(rec.cells.empty());
}

}  // namespace
}  // namespace gw::xlsx
