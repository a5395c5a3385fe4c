// The ODS reader on hand-written content parts: the table list, every value type, text with spaces,
// spans, breaks and notes, covered cells, repeat counts (which must cost nothing when empty and stay
// bounded when not), parts cut at every byte, and damaged or hostile documents refused cleanly.
#include <gtest/gtest.h>

#include "engines/ods/ods_workbook.h"
#include "engines/workbook/sheet_cells.h"
#include "frame/value_text.h"
#include "engines/workbook/source_recorder.h"
#include "engines/workbook/workbook_source.h"
#include "base/zip/random_access_input.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

using wbtest::SourceRecorder;

// Builds small OpenDocument parts from string helpers and checks what the reader reports for them.
// The helpers nest: cells go into row, rows into table, tables into content, and package zips the
// result for open_bytes. Most tests then read a sheet into a SourceRecorder, whose entries look
// like "A1 n:1", and compare the whole list, so a missing, extra or misplaced cell fails. Other
// tests call list_tables, scan_table and the date and time parsers directly, without a package.
std::string content(const std::string& tables) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>" +
         tables + "</office:spreadsheet></office:body></office:document-content>";
}

// The mimetype entry comes first and uncompressed, as OpenDocument packages have it. Passing
// another mimetype gives a well-formed package of a different document kind.
std::string package(const std::string& content_xml,
                    const std::string& mimetype = "application/vnd.oasis.opendocument.spreadsheet") {
  return test::build_zip({{"mimetype", mimetype, test::ZipMethod::Stored}, {"content.xml", content_xml}});
}

std::string table(const std::string& name, const std::string& rows) {
  return "<table:table table:name=\"" + name + "\">" + rows + "</table:table>";
}
// The attributes are pasted directly after the tag name, so a caller's attrs must begin with a
// space; the same holds for fcell and scell.
std::string row(const std::string& cells, const std::string& attrs = "") {
  return "<table:table-row" + attrs + ">" + cells + "</table:table-row>";
}
std::string fcell(const std::string& v, const std::string& attrs = "") {
  return "<table:table-cell office:value-type=\"float\" office:value=\"" + v + "\"" + attrs + "><text:p>" + v +
         "</text:p></table:table-cell>";
}
std::string scell(const std::string& inner, const std::string& attrs = "") {
  return "<table:table-cell office:value-type=\"string\"" + attrs + ">" + inner + "</table:table-cell>";
}

Result<std::shared_ptr<const ods::OdsWorkbook>> open_bytes(std::string bytes, const ods::OdsOptions& o = {}) {
  return ods::OdsWorkbook::open(zip::MemoryInput::copy_of(std::move(bytes)), o);
}

// A failure to open or to read comes back as the error alone, and the cells recorded before it are
// lost. Tests that need those partial cells use their own recorder.
Result<std::vector<std::string>> cells_of(const std::string& tables, size_t sheet = 0, const ods::OdsOptions& o = {}) {
  GW_ASSIGN_OR_RETURN(auto wb, open_bytes(package(content(tables)), o));
  SourceRecorder rec;
  GW_RETURN_IF_ERROR(wb->read_sheet(sheet, rec));
  return rec.cells;
}

TEST(OdsWorkbook, ListsTablesAndReadsEachOnItsOwn) {
  // The commented-out table must not be listed, and neither must the named expressions. The
  // self-closing table still counts as a sheet, with its name unescaped to "A & B" and no cells.
  const std::string tables =
      "<!-- <table:table table:name=\"not a sheet\"> -->" + table("Первый", row(fcell("1"))) +
      "<table:table table:name=\"A &amp; B\"/>" + table("Третий", row(scell("<text:p>x</text:p>"))) +
      "<table:named-expressions/>";
  auto wb = open_bytes(package(content(tables)));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  EXPECT_EQ((*wb)->sheet_names(), (std::vector<std::string>{"Первый", "A & B", "Третий"}));
  EXPECT_FALSE((*wb)->date1904());
  const std::vector<std::vector<std::string>> expected = {{"A1 n:1"}, {}, {"A1 s:x"}};
  for (size_t s = 0; s < 3; ++s) {
    SourceRecorder rec;
    auto st = (*wb)->read_sheet(s, rec);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(rec.cells, expected[s]);
  }
  // Three sheets have indices 0 to 2, so 3 is the first index out of range and must give an error
  // status.
  SourceRecorder rec;
  EXPECT_FALSE((*wb)->read_sheet(3, rec).ok());
}

TEST(OdsWorkbook, ReadsEveryValueType) {
  // The paragraph says "shown", unlike the value attributes, so the expected list tells which of
  // the two the reader used.
  auto cell = [](const std::string& attrs) { return "<table:table-cell " + attrs + "><text:p>shown</text:p></table:table-cell>"; };
  const std::string r1 =
      cell("office:value-type=\"float\" office:value=\"-1.5e3\"") +
      cell("office:value-type=\"percentage\" office:value=\"0.25\"") +
      cell("office:value-type=\"currency\" office:currency=\"RUB\" office:value=\"12.50\"") +
      cell("office:value-type=\"boolean\" office:boolean-value=\"true\"") +
      cell("office:value-type=\"boolean\" office:boolean-value=\"false\"") +
      cell("office:value-type=\"date\" office:date-value=\"2024-01-01T12:00:00\"") +
      cell("office:value-type=\"date\" office:date-value=\"1900-03-01\"") +
      cell("office:value-type=\"date\" office:date-value=\"1900-01-01\"") +
      cell("office:value-type=\"time\" office:time-value=\"PT10H30M00S\"");
  const std::string r2 =
      cell("office:value-type=\"date\" office:date-value=\"2024-01-01T10:00:00+03:00\"") +
      cell("office:value-type=\"time\" office:time-value=\"P1Y\"") +
      cell("office:value-type=\"float\" office:value=\"n/a\"") +
      cell("office:value-type=\"string\" office:string-value=\"a &lt; b\"") +
      "<table:table-cell office:value-type=\"string\" office:string-value=\"\" calcext:value-type=\"error\">"
      "<text:p>#DIV/0!</text:p></table:table-cell>" +
      "<table:table-cell office:value-type=\"float\" office:value=\"0\" calcext:value-type=\"float\"><text:p>0</text:p></table:table-cell>" +
      "<table:table-cell><text:p>no type</text:p></table:table-cell>" +
      "<table:table-cell office:value-type=\"float\" office:value=\"3\"/>" +
      "<table:table-cell table:style-name=\"ce1\"/>" + scell("");
  auto cells = cells_of(table("T", row(r1) + row(r2)));
  ASSERT_TRUE(cells.ok()) << cells.error().message();
  EXPECT_EQ(*cells, (std::vector<std::string>{
                        "A1 n:-1500", "B1 n:0.25", "C1 n:12.5", "D1 b:1", "E1 b:0", "F1 d:45292.5", "G1 d:61",
                        "H1 d:2", "I1 d:0.4375",
                        // a zone is passed over (the written time is the value); a duration in years
                        // has no fixed length and stays text
                        "A2 d:45292.416666666664", "B2 dur:P1Y", "C2 s:shown", "D2 s:a < b",
                        "E2 e:#DIV/0!", "F2 n:0", "G2 s:no type", "H2 n:3", "J2 s:"}));
}

TEST(OdsWorkbook, ReadsParagraphTextAsShown) {
  // In the expected text the annotation and the footnote are gone, text:s gives three spaces for
  // c="3" and one without a count, and the whitespace run around the line end shrinks to a single
  // space. Paragraphs are joined by a newline, so the empty last one leaves the text ending in
  // "\n".
  const std::string rich =
      "<office:annotation><text:p>a note</text:p></office:annotation>"
      "<text:p>a<text:s text:c=\"3\"/>b <text:span text:style-name=\"T1\">span<text:s/></text:span>"
      "<text:line-break/>next<text:note><text:note-body><text:p>foot</text:p></text:note-body></text:note></text:p>"
      "<text:p>tab<text:tab/>and  \n  runs &amp; <![CDATA[<raw>]]></text:p><text:p/>";
  auto cells = cells_of(table("T", row(scell(rich) + scell("<text:p><text:a xlink:href=\"x\">link</text:a></text:p>"))));
  ASSERT_TRUE(cells.ok()) << cells.error().message();
  EXPECT_EQ(*cells, (std::vector<std::string>{"A1 s:a   b span \nnext\ntab\tand runs & <raw>\n", "B1 s:link"}));
}

TEST(OdsWorkbook, RepeatsAndCoveredCellsPlaceValuesWhereTheyShow) {
  // Row numbers run on through header rows and groups. The header is row 1, the repeated 1 fills
  // A2 to C2, and the twice-repeated row is 3 and 4. A covered cell takes its column, which puts
  // the 7 in C5, and a value it carries is still reported, as in A6. The 1048000 empty rows are 7
  // to 1048006, so the 5 lands in row 1048007. The final four billion rows hold no value and must
  // not raise a limit error.
  const std::string rows =
      "<table:table-column table:number-columns-repeated=\"16384\"/>"
      "<table:table-header-rows>" + row(scell("<text:p>h</text:p>")) + "</table:table-header-rows>" +
      row(fcell("1", " table:number-columns-repeated=\"3\"") + scell("<text:p>x</text:p>")) +
      row(scell("<text:p>rep</text:p>") + "<table:table-cell table:number-columns-repeated=\"2\"/>" + fcell("2"),
          " table:number-rows-repeated=\"2\"") +
      "<table:table-row-group>" +
      row(scell("<text:p>m</text:p>", " table:number-columns-spanned=\"2\"") + "<table:covered-table-cell/>" +
          fcell("7")) +
      row("<table:covered-table-cell office:value-type=\"float\" office:value=\"9\"/>") + "</table:table-row-group>" +
      // empty rows and columns by the million cost nothing
      row("<table:table-cell table:number-columns-repeated=\"16384\"/>", " table:number-rows-repeated=\"1048000\"") +
      row(fcell("5"), " table:number-rows-repeated=\"1\"") +
      "<table:table-row table:number-rows-repeated=\"4000000000\"/>";
  auto cells = cells_of(table("T", rows));
  ASSERT_TRUE(cells.ok()) << cells.error().message();
  EXPECT_EQ(*cells, (std::vector<std::string>{"A1 s:h", "A2 n:1", "B2 n:1", "C2 n:1", "D2 s:x", "A3 s:rep",
                                              "D3 n:2", "A4 s:rep", "D4 n:2", "A5 s:m", "C5 n:7", "A6 n:9",
                                              "A1048007 n:5"}));
}

TEST(OdsWorkbook, BoundsRepeatedValuesAndNesting) {
  ods::OdsOptions small;
  // A low limit lets small inputs cross it: 100 columns times 11 rows makes 1100 cells, although
  // neither count alone exceeds 1000.
  small.max_cells_per_sheet = 1000;
  struct Case {
    std::string name, rows, expect;
  };
  std::string deep = "<text:p>";
  // The spans are left open on purpose; the depth error must come while they are being entered,
  // before the reader meets the cell's end tag.
  for (int i = 0; i < 100; ++i) deep += "<text:span>";
  // The column count of twenty nines does not fit in 64 bits, so it must be reported as outside
  // the limits and not wrap to a small number. Empty rows may run past the last row, but a value
  // after them may not. The two billion spaces would make gigabytes of text from one short
  // element.
  const std::vector<Case> cases = {
      {"a value repeated across a billion rows",
       row(fcell("1"), " table:number-rows-repeated=\"1000000000\""), "more than the limit of 1000 cells"},
      {"repeats that multiply past the limit",
       row(fcell("1", " table:number-columns-repeated=\"100\""), " table:number-rows-repeated=\"11\""),
       "more than the limit of 1000 cells"},
      {"a repeat count past the last column", row(fcell("1", " table:number-columns-repeated=\"99999999999999999999\"")),
       "outside the sheet limits"},
      {"a value past the last row", row("", " table:number-rows-repeated=\"20000000\"") + row(fcell("1")),
       "outside the sheet limits"},
      {"spaces by the billion", row(scell("<text:p><text:s text:c=\"2000000000\"/></text:p>")), "spaces"},
      {"spans nested too deeply", row(scell(deep)), "nested too deeply"},
      {"groups nested too deeply", std::string(200, ' ') + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "<table:table-row-group>";
         return s;
       }(), "nested too deeply"},
      {"a row inside a row", "<table:table-row>" + row(fcell("1")) + "</table:table-row>", "a row inside a row"},
      {"a cell outside a row", fcell("1"), "a cell outside a row"},
      {"a table that never ends", row(fcell("1")), "unexpected end"},
      {"a bad reference", row(scell("<text:p>&bogus;</text:p>")), "bogus"},
  };
  for (const auto& c : cases) {
    // Here the table's end tag is left out and the document is also cut before the spreadsheet's
    // end tag. With only the first change the reader would meet a mismatched end tag instead of
    // the end of the input.
    std::string tables = c.name == "a table that never ends" ? "<table:table table:name=\"T\">" + c.rows
                                                              : table("T", c.rows);
    auto wb = open_bytes(package(c.name == "a table that never ends" ? content(tables).substr(0, content(tables).find("</office:spreadsheet>"))
                                                                      : content(tables)),
                         small);
    // Opening has to succeed in every case, even for the cut document: faults inside a table are
    // reported when that sheet is read, not when the tables are listed.
    ASSERT_TRUE(wb.ok()) << c.name << ": " << wb.error().message();
    SourceRecorder rec;
    auto st = (*wb)->read_sheet(0, rec);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().message().find(c.expect), std::string::npos) << c.name << ": " << st.error().message();
    // Searching backwards from position 0 can match only at the start, so this requires the
    // message to begin with the sheet and the part.
    EXPECT_EQ(st.error().message().rfind("ODS: sheet 'T': content.xml: ", 0), 0u) << st.error().message();
    // The limit must hold for what has already reached the sink, not only for the final status.
    EXPECT_LE(rec.cells.size(), 1000u) << c.name;
  }
}

TEST(OdsWorkbook, RefusesPackagesThatAreNotSpreadsheets) {
  struct Case {
    std::string name, bytes, expect;
  };
  // A correct mimetype is not enough without a content part, and a table under the wrong root does
  // not help. The cut tag keeps 300 characters: the text before the first table takes 283, so the
  // part ends inside that table's start tag, and opening itself must fail.
  const std::vector<Case> cases = {
      {"a text document", package(content(""), "application/vnd.oasis.opendocument.text"), "not a spreadsheet"},
      {"no content part", test::build_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}}),
       "no content.xml"},
      {"another root", package("<root><table:table table:name=\"x\"/></root>"), "not an OpenDocument content"},
      {"a document type", package("<!DOCTYPE x [<!ENTITY a \"b\">]><office:document-content/>"), "DOCTYPE"},
      {"a cut tag", package(content(table("T", "")).substr(0, 300)), "unexpected end"},
      {"a sheet name that is not UTF-8", package(content(table("T\xFF", ""))), "not well-formed XML: text is not UTF-8"},
      {"not a ZIP", "plain text", ""},
  };
  for (const auto& c : cases) {
    auto wb = open_bytes(c.bytes);
    ASSERT_FALSE(wb.ok()) << c.name;
    EXPECT_NE(wb.error().message().find(c.expect), std::string::npos) << c.name << ": " << wb.error().message();
  }
  // Found by content: a package with content.xml and no workbook part.
  auto by_content = wb::open_workbook_auto(zip::MemoryInput::copy_of(package(content(table("T", row(fcell("4")))))));
  ASSERT_TRUE(by_content.ok()) << by_content.error().message();
  EXPECT_EQ((*by_content)->format(), wb::WorkbookFormat::Ods);
}

// The part served a few bytes at a time: every item is cut somewhere and read again after a refill.
TEST(OdsWorkbook, PartsCutAtEveryByteReadTheSame) {
  // Two tables are needed, so that the offset of the second and the end of the first can both be
  // checked.
  const std::string doc = content(
      table("T", row(scell("<text:p>a<text:s text:c=\"2\"/>b</text:p>") + fcell("1.25", " table:number-columns-repeated=\"2\""),
                     " table:number-rows-repeated=\"2\"") +
                     row(scell("<office:annotation><text:p>n</text:p></office:annotation><text:p>c</text:p>"))) +
      table("U", row(fcell("3"))));
  std::vector<std::string> whole_tables;
  for (size_t step : {SIZE_MAX, size_t{1}, size_t{5}}) {
    ods::OdsOptions o;
    // The small chunk is shorter than the root start tag, which is 186 characters with its
    // namespaces, so the reader must also cope with an item longer than one chunk.
    o.chunk_bytes = step == SIZE_MAX ? (1u << 20) : 64;
    xlsx::StringSource src(doc, step);
    auto tables = ods::list_tables(src, "content.xml", o);
    ASSERT_TRUE(tables.ok()) << tables.error().message();
    ASSERT_EQ(tables->size(), 2u);
    // The offset counts from the start of the part and points at the "<" of the table's tag,
    // however the input was split; the tag is 28 characters long.
    EXPECT_EQ(doc.substr((*tables)[1].offset, 28), "<table:table table:name=\"U\">");
    // scan_table starts at the table's own start tag, and table U still follows in this source.
    // The expected list ends at A3, so the scan must stop at the first table's end tag.
    xlsx::StringSource table_src(std::string_view(doc).substr((*tables)[0].offset), step);
    SourceRecorder rec;
    auto st = ods::scan_table(table_src, "content.xml", rec, o);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(rec.cells, (std::vector<std::string>{"A1 s:a  b", "B1 n:1.25", "C1 n:1.25", "A2 s:a  b", "B2 n:1.25",
                                                   "C2 n:1.25", "A3 s:c"}))
        << "step " << step;
  }
}

TEST(OdsWorkbook, ParsesDateAndTimeValues) {
  struct Case {
    std::string text;
    bool date;
    bool ok;
    double value;
  };
  // Day 0 is 1899-12-30. 1900-02-28 is 60 and 1900-03-01 is 61, so there is no 29 February 1900
  // between them. Before day 0 the time still counts forwards: half a second into 1899-01-01 is
  // -363 plus the fraction. A zone leaves the value unchanged but must be well formed, and a time
  // needs its seconds. Durations take days and smaller units, so P1DT12H is 1.5, while a month or
  // a bare "PT" is refused.
  const std::vector<Case> cases = {
      {"2024-01-01", true, true, 45292},         {"2024-01-01T06:00:00", true, true, 45292.25},
      {"1899-12-30", true, true, 0},             {"1900-02-28", true, true, 60},
      {"1899-12-31", true, true, 1},             {"1900-01-01", true, true, 2},
      {"1900-03-01", true, true, 61},            {"1899-01-01T00:00:00.5", true, true, -363 + 0.5 / 86400},
      {"2024-13-01", true, false, 0},            {"2024-01-01Z", true, true, 45292},
      {"2024-01-31T09:30:00.000Z", true, true, 45322 + 9.5 / 24},
      {"2024-01-31T09:30:00+03:00", true, true, 45322 + 9.5 / 24},
      {"2024-01-31T09:30:00+3", true, false, 0},  {"2024-01-31T09:30:00.", true, false, 0},
      {"2024-01-01T10:00", true, false, 0},      {"24-01-01", true, false, 0},
      {"PT12H", false, true, 0.5},               {"PT10H30M00S", false, true, 0.4375},
      {"-PT6H", false, true, -0.25},             {"P1DT12H", false, true, 1.5},
      {"PT0.5S", false, true, 0.5 / 86400},      {"P1M", false, false, 0},
      {"PT", false, false, 0},                   {"12:00", false, false, 0},
  };
  for (const auto& c : cases) {
    double v = -1;
    const bool ok = c.date ? ods::parse_date_value(c.text, v) : ods::parse_time_value(c.text, v);
    EXPECT_EQ(ok, c.ok) << c.text;
    // The value is checked only for accepted text; what the parser leaves in v after a refusal is
    // not tested.
    if (ok && c.ok) {
      // 1e-9 of a day is about 86 microseconds, too coarse to show an error of a few microseconds;
      // the next test covers that.
      EXPECT_NEAR(v, c.value, 1e-9) << c.text;
    }
  }
}

TEST(OdsWorkbook, DateValuesGiveTheirExactMicroseconds) {
  // The written time arrives as it is, to the microsecond, also late in the calendar where a day
  // count holds about a microsecond, and with the fraction and zone other programs write.
  const std::pair<const char*, const char*> cases[] = {
      {"2087-11-15T20:35:08", "2087-11-15T20:35:08"},
      {"2024-01-31T20:35:08.000Z", "2024-01-31T20:35:08"},
      {"2024-03-01T09:30:00.123456", "2024-03-01T09:30:00.123456"},
      {"2024-03-01T09:30:00.1234567", "2024-03-01T09:30:00.123457"},
      {"1999-12-31T23:59:59.999", "1999-12-31T23:59:59.999000"},
      {"2150-06-30T23:59:59", "2150-06-30T23:59:59"},
  };
  for (const auto& [text, want] : cases) {
    double days = 0;
    ASSERT_TRUE(ods::parse_date_value(text, days)) << text;
    std::string got;
    // The path is text to day count to microseconds to text, so a rounding slip in either
    // conversion shows up in the string.
    append_datetime_iso(got, wb::serial_to_micros(days));
    EXPECT_EQ(got, want) << text;
  }
}

}  // namespace
}  // namespace gw
