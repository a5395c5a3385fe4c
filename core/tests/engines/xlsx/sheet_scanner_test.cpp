// The worksheet scanner on hand-written sheet XML. Every case runs whole and in tiny pieces (down
// to one byte per read with a 64-byte window), so items split at any point are retried correctly.
#include "engines/xlsx/sheet_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>

#include "engines/xlsx/cell_recorder.h"
#include "support/xlsx_fixture.h"

namespace gw::xlsx {
namespace {

using gw::test::shared_strings_xml;
using gw::test::styles_xml;
using gw::test::wrap_sheet;
using test::CellRecorder;

// Drives the sheet scanner over XML strings and compares the delivered cells, rendered as text
// such as "B1 s:second", with expected lists. This fixture holds the string and style tables the
// cells point into; `scan` runs one scan against it and packs cells, error and summary into an
// `Outcome`; `scan_all_ways` repeats that over piece sizes and both scanner paths and hands back
// the whole-text run for the test to check. Changing the tables here shifts expectations in
// several tests, for instance the message "index 3 is out of range (3 strings)".
struct Fixture {
  SharedStrings strings;
  StyleTable styles;
  Fixture() {
    // Valid indexes are 0 to 2. The empty third entry lets a test tell an empty shared text,
    // delivered as "G2 s:", from a cell without a value, which is not delivered.
    std::string sst = shared_strings_xml({"first", "second", ""});
    StringSource src(sst);
    strings = *SharedStrings::parse(src, "sst");
    // xf 0 General, 1 a built-in date, 2 a custom time, 3 a number
    styles = *StyleTable::parse(styles_xml({0, 14, 164, 4}, {{164, "hh:mm"}}), "styles");
  }
};

// `cells` can be filled even when `error` is set, since what was delivered before a failure is
// kept; `summary` then stays default-constructed.
struct Outcome {
  std::vector<std::string> cells;
  std::string error;
  ScanSummary summary;
};

Outcome scan(const std::string& xml, size_t step, bool date1904 = false, size_t stop_after = SIZE_MAX,
             size_t max_item = 1 << 20, bool fast_path = true) {
  // Built on the first call and shared by the later ones. The context below points into its
  // tables, so they have to outlive each scan, and const keeps one scan from changing what the
  // next one sees.
  static const Fixture fx;
  StringSource src(xml, step);
  CellRecorder rec(stop_after, /*merges=*/true);
  SheetContext ctx{&fx.strings, &fx.styles, date1904};
  ScanOptions opt;
  opt.max_item_bytes = max_item;
  // Runs in pieces start with a 64-byte window, so a longer item makes it grow; a step of 100 even
  // offers more per read than the window first holds.
  opt.chunk_bytes = step == SIZE_MAX ? (1 << 20) : 64;
  opt.fast_path = fast_path;
  auto r = scan_sheet(src, "sheet1.xml", ctx, rec, opt);
  Outcome o;
  o.cells = rec.cells;
  // Merged ranges go behind the cells, so a single list comparison covers both; a sheet without
  // merges gives just its cells.
  o.cells.insert(o.cells.end(), rec.merged.begin(), rec.merged.end());
  if (r.ok())
    o.summary = *r;
  else
    o.error = r.error().message();
  return o;
}

// Scans at several piece sizes, with and without the fast path for common cells; all must agree.
Outcome scan_all_ways(const std::string& xml) {
  // The reference run takes the fast path. Ten runs follow, five piece sizes on each path, and the
  // fast one at SIZE_MAX repeats the reference. Summaries are not compared, so a test that looks
  // at one sees the whole-text run.
  Outcome whole = scan(xml, SIZE_MAX);
  for (bool fast : {true, false}) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{17}, size_t{100}, SIZE_MAX}) {
      Outcome part = scan(xml, step, false, SIZE_MAX, 1 << 20, fast);
      EXPECT_EQ(part.cells, whole.cells) << "step " << step << " fast " << fast;
      EXPECT_EQ(part.error, whole.error) << "step " << step << " fast " << fast;
    }
  }
  return whole;
}

// In the escapes case `_x005F_` stands for a plain underscore, so `_x005F_x0041_` yields the text
// `_x0041_` and must not be decoded a second time into A.
TEST(SheetScanner, DeliversEveryKindOfValue) {
  // In the case without references the first row is row 1 and its cells go to A1 and B1; the
  // stated E1 moves the count on, so the next cell is F1. In row 9 the styled cell without a value
  // still uses up A9, so 8 lands in B9; the bare `<row/>` uses up row 10, so 9 lands in A11.
  struct Case {
    std::string name, inner;
    // Each text holds the reference, a kind and the value: n is a number, s a text, b a boolean, e
    // an error, d a number whose style shows a date, iso a date written as text; a final f marks a
    // cell with a formula. M1 shows rounding: 12345678901234567890 has no exact double and comes
    // back as the nearest one, 12345678901234567168.
    std::vector<std::string> expect;
  } cases[] = {
      {"value kinds",
       R"(<row r="1"><c r="A1"><v>1.5</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="b"><v>1</v></c>)"
       R"(<c r="D1" t="e"><v>#DIV/0!</v></c><c r="E1" t="str"><f>A1&amp;"x"</f><v>1.5x</v></c>)"
       R"(<c r="F1" t="inlineStr"><is><t>in</t></is></c><c r="G1" t="d"><v>2024-01-01T10:00:00</v></c>)"
       R"(<c r="H1" s="1"><v>45292.5</v></c><c r="I1" t="n" s="2"><v>0.25</v></c><c r="J1" s="3"><v>-1E-3</v></c>)"
       R"(<c r="K1" t="b"><v>0</v></c><c r="L1" t="e"><f>NA()</f><v>#N/A</v></c><c r="M1"><v>12345678901234567890</v></c></row>)",
       {"A1 n:1.5", "B1 s:second", "C1 b:1", "D1 e:#DIV/0!", "E1 s:1.5x f", "F1 s:in",
        "G1 iso:2024-01-01T10:00:00", "H1 d:45292.5", "I1 d:0.25", "J1 n:-0.001", "K1 b:0", "L1 e:#N/A f",
        "M1 n:12345678901234567168"}},
      {"cells without a value or with an empty one are not delivered; an empty text is",
       R"(<row r="2"><c r="A2" s="3"/><c r="B2"><f>SUM(A1)</f></c><c r="C2" t="s"/><c r="D2" t="str"><f>""</f><v></v></c>)"
       R"(<c r="E2" t="inlineStr"><is><t/></is></c><c r="F2"><v></v></c><c r="G2" t="s"><v>2</v></c><c r="H2"><v>  </v></c></row>)",
       {"D2 s: f", "E2 s:", "G2 s:"}},
      {"an empty value is an empty cell for every type but a text",
       R"(<row r="1"><c r="A1" t="s"><v/></c><c r="B1" t="s"><v></v></c><c r="C1" t="n"><v/></c><c r="D1"><v></v></c>)"
       R"(<c r="E1" t="b"><v/></c><c r="F1" t="b"><v></v></c><c r="G1" t="e"><v/></c><c r="H1" t="e"><v></v></c>)"
       R"(<c r="I1" t="str"><v/></c><c r="J1" t="str"><f>""</f><v></v></c><c r="K1" t="d"><v/></c><c r="L1" t="d"><v></v></c>)"
       R"(<c r="M1" t="inlineStr"><is/></c><c r="N1" t="inlineStr"><is></is></c><c r="O1" t="s" s="1"><v> </v></c>)"
       R"(<c r="P1" t="s"><f>A1</f><v/></c><c r="Q1" t="inlineStr"><v/></c><c r="R1" t="s"><v>0</v></c></row>)",
       {"I1 s:", "J1 s: f", "M1 s:", "N1 s:", "R1 s:first"}},
      {"positions without references follow the previous cell and row",
       R"(<row><c><v>1</v></c><c><v>2</v></c><c r="E1"><v>5</v></c><c><v>6</v></c></row><row><c><v>7</v></c></row>)"
       R"(<row r="9"><c s="1"/><c><v>8</v></c></row><row/><row><c><v>9</v></c></row>)",
       {"A1 n:1", "B1 n:2", "E1 n:5", "F1 n:6", "A2 n:7", "B9 n:8", "A11 n:9"}},
      {"rich text runs are joined, phonetic runs dropped",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><r><rPr><b/><sz val="11"/></rPr><t>Bold</t></r>)"
       R"(<r><t xml:space="preserve"> text </t></r><rPh sb="0" eb="1"><t>ふり</t></rPh><phoneticPr fontId="1"/></is></c></row>)",
       {"A1 s:Bold text "}},
      {"references and escapes in text",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a &amp; b &lt;c&gt; &#1046;&#x41; _x000D_|_x005F_x0041_</t></is></c>)"
       R"(<c r="B1" t="str"><v>x_x0009_y</v></c><c r="C1" t="s"><v> 0 </v></c></row>)",
       {"A1 s:a & b <c> ЖA \r|_x0041_", "B1 s:x\ty", "C1 s:first"}},
      {"comments, processing instructions and CDATA",
       R"(<!-- <c r="Z9"><v>9</v></c> --><?pi data?><row r="1"><c r="A1" t="str"><v><![CDATA[<raw>&amp;]]></v></c>)"
       R"(<c r="B1"><!-- note --><v>2</v></c><c r="C1" t="inlineStr"><is><t>a<![CDATA[<b>]]>c</t></is></c></row>)",
       {"A1 s:<raw>&amp;", "B1 n:2", "C1 s:a<b>c"}},
      {"unknown elements are skipped whole",
       R"(<row r="1"><c r="A1"><extLst><ext><c r="Z1"><v>1</v></c></ext></extLst><v>3</v></c></row>)"
       R"(<ext><row r="5"><c r="A5"><v>5</v></c></row></ext><row r="2"><c r="A2"><v>4</v></c></row>)",
       {"A1 n:3", "A2 n:4"}},
      {"the last cell a sheet can hold",
       R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)",
       {"XFD1048576 n:1"}},
      {"a repeated attribute counts once, the first (such XML is malformed; all paths agree)",
       R"(<row r="4" r="9"><c r="B4" r="C4" t="s" t="b" s="1" s="0"><v>1</v></c><c s="0" r="D4" s="1"><v>0</v></c></row>)",
       {"B4 s:second", "D4 n:0"}},
      {"an attribute with a prefix is another attribute",
       R"(<row r="2"><c r="A2"><v>1</v></c></row><row x:r="9"><c x:r="D9"><v>2</v></c></row>)",
       {"A2 n:1", "A3 n:2"}},
      {"shared formulas",
       R"(<row r="5"><c r="A5"><f t="shared" ref="A5:A6" si="0">B5*2</f><v>4</v></c>)"
       R"(<c r="A6"><f t="shared" si="0"/><v>6</v></c><c r="A7"><f t='array' ref='A7'>1&gt;0</f><v>1</v></c></row>)",
       {"A5 n:4 f", "A6 n:6 f", "A7 n:1 f"}},
      {"cells out of order",
       R"(<row r="3"><c r="C3"><v>1</v></c><c r="A3"><v>2</v></c></row><row r="1"><c r="B1"><v>3</v></c></row>)",
       {"C3 n:1", "A3 n:2", "B1 n:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected lists are checked once, on the whole-text result; that the other runs agree
    // with it is checked inside the helper.
    Outcome o = scan_all_ways(wrap_sheet(c.inner));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.cells, c.expect);
  }
}

TEST(SheetScanner, ReadsNumbersExactlyAsFromChars) {
  // Many of these sit where a shortcut for decimal conversion would go wrong: 9007199254740993 is
  // 2^53 + 1 and has no exact double, 1e22 is the largest power of ten that has one and 1e23 the
  // first that has not, and 4.9e-324 is the smallest subnormal.
  const char* texts[] = {"0",
                         "-0",
                         "7",
                         "+3",
                         "1e5",
                         "1E-3",
                         ".5",
                         "5.",
                         "-0.25",
                         "0.1",
                         "0.3",
                         "3.14159",
                         "57.71428571428572",
                         "40001.041666666664",
                         "0.000123456789012345",
                         "123456789012345678",
                         "9007199254740993",
                         "99999999999999999999999",
                         "1.7976931348623157e308",
                         "2.2250738585072014E-308",
                         "4.9e-324",
                         "1e22",
                         "1e23",
                         "123456789e-22",
                         "1234567890123456789e-5",
                         " 42 "};
  std::string inner = "<row r=\"1\">";
  // No cell carries a reference, so text i lands in column i of row 1: the 26 texts fill A1 to Z1,
  // which is how the loop below finds its expected reference.
  for (const char* t : texts) inner += std::string("<c><v>") + t + "</v></c>";
  inner += "</row>";
  Outcome o = scan_all_ways(wrap_sheet(inner));
  ASSERT_EQ(o.error, "");
  // Fatal, because the loop indexes `o.cells` by the position in `texts`.
  ASSERT_EQ(o.cells.size(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) {
    std::string t = texts[i];
    // `from_chars` skips no white space, so " 42 " is cut to "42" before the expected value is
    // computed.
    t.erase(0, t.find_first_not_of(' '));
    t.erase(t.find_last_not_of(' ') + 1);
    double expect = 0;
    // `from_chars` takes no leading plus sign either, so for "+3" it starts at the 3.
    std::from_chars(t.data() + (t[0] == '+'), t.data() + t.size(), expect);
    EXPECT_EQ(o.cells[i],
              gw::xlsx::cell_ref_text(0, static_cast<uint32_t>(i)) + " n:" + test::number_text(expect))
        << texts[i];
  }
}

TEST(SheetScanner, ReadsPrefixedElementsAndSheetTail) {
  const std::string xml =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<x:worksheet xmlns:x=\"urn:main\"><x:dimension "
      "ref=\"A1:XFD1048576\"/>"
      "<x:sheetData><x:row r=\"2\"><x:c r=\"B2\" t=\"s\"><x:v>0</x:v></x:c></x:row></x:sheetData>"
      "<x:mergeCells count=\"2\"><x:mergeCell ref=\"A1:B2\"/><x:mergeCell ref=\"D4:C3\"/></x:mergeCells>"
      "<x:extLst/></x:worksheet>\n";
  Outcome o = scan_all_ways(xml);
  ASSERT_EQ(o.error, "");
  // The second merge is written backwards, D4:C3, and comes back with its corners in order as
  // C3:D4.
  EXPECT_EQ(o.cells, (std::vector<std::string>{"B2 s:first", "A1:B2", "C3:D4"}));
  // The declared dimension is reported, never used: the used range is what holds values.
  ASSERT_TRUE(o.summary.dimension && o.summary.used);
  // Ranges are zero-based: first row, first column, last row, last column. XFD is column 24*676 +
  // 6*26 + 4 = 16384, so its index is 16383; B2 alone is {1, 1, 1, 1}.
  EXPECT_EQ(*o.summary.dimension, (CellRange{0, 0, 1048575, 16383}));
  EXPECT_EQ(*o.summary.used, (CellRange{1, 1, 1, 1}));
  EXPECT_EQ(o.summary.cells, 1u);
  // The count covers the whole part, including the byte order mark in front and the newline after
  // the root element.
  EXPECT_EQ(o.summary.xml_bytes, xml.size());

  // Empty sheets: no cells, no used range.
  for (std::string empty :
       {std::string("<worksheet/>"), wrap_sheet(""), std::string("<worksheet><sheetData/></worksheet>"),
        std::string("<chartsheet><drawing r:id=\"rId1\"/></chartsheet>")}) {
    // A `chartsheet` root passes as a sheet without cells, unlike the `<html>` root refused
    // further down.
    Outcome e = scan_all_ways(empty);
    EXPECT_EQ(e.error, "") << empty;
    EXPECT_TRUE(e.cells.empty());
    EXPECT_FALSE(e.summary.used.has_value());
  }
}

TEST(SheetScanner, DeliversEveryCellBeforeATruncation) {
  // Each document ends right after a complete cell; every way of scanning delivers the same cells
  // before reporting the truncation (the fast path must not give up on the last cell for want of
  // lookahead bytes).
  for (std::string xml :
       {std::string("<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><x:v>1</x:v></c>"),
        std::string("<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c>"),
        std::string("<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c>"),
        std::string("<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}) {
    Outcome o = scan_all_ways(xml);
    // The count is enough here: the helper has already compared the texts of the cells between the
    // runs. The cell and the error are both expected, so a failed scan must not take back what it
    // delivered.
    EXPECT_EQ(o.cells.size(), 1u) << xml;
    EXPECT_NE(o.error.find("unexpected end of document"), std::string::npos) << xml << ": " << o.error;
  }
}

// Day 0 of the 1904 system is 1 January 1904, which is serial 1462 in the 1900 system. The shift
// depends on the style: A1 has date style 1 and moves from 0 to 1462, while the unstyled B1 is a
// plain number and stays 0.
TEST(SheetScanner, MovesDatesOf1904WorkbooksToThe1900System) {
  const std::string xml =
      wrap_sheet(R"(<row r="1"><c r="A1" s="1"><v>0</v></c><c r="B1"><v>0</v></c></row>)");
  EXPECT_EQ(scan(xml, SIZE_MAX, true).cells, (std::vector<std::string>{"A1 d:1462", "B1 n:0"}));
  EXPECT_EQ(scan(xml, SIZE_MAX, false).cells, (std::vector<std::string>{"A1 d:0", "B1 n:0"}));
}

TEST(SheetScanner, StopsWhenTheSinkAsks) {
  std::string inner;
  for (int r = 1; r <= 50; ++r)
    inner += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c><c><v>2</v></c></row>";
  // At SIZE_MAX the sheet arrives in one read, so the scan has to stop in the middle of text it
  // already holds; at 7 bytes it stops while input is still to come.
  for (size_t step : {size_t{7}, SIZE_MAX}) {
    Outcome o = scan(wrap_sheet(inner), step, false, /*stop_after=*/3);
    EXPECT_EQ(o.error, "");
    // Of the 100 cells the sink takes three, which ends the scan one cell into row 2. Stopping on
    // request is a success with `stopped` set, not an error.
    EXPECT_EQ(o.cells, (std::vector<std::string>{"A1 n:1", "B1 n:2", "A2 n:1"}));
    EXPECT_TRUE(o.summary.stopped);
  }
}

// Sheet XML must be UTF-8 text of characters XML allows: bytes that are not fail the sheet where the
// scan reaches them (the cells before are delivered, none holds the bad bytes), whatever the pieces the
// part arrives in; multi-byte characters cut by those pieces read normally.
TEST(SheetScanner, IllFormedTextFailsTheSheet) {
  // A sound row in front of each fault. Its cell is what every case must still deliver, which
  // shows that the error does not reach back over finished cells.
  const std::string a1 = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  // The faults sit in different places on purpose: in cell text, in an attribute, between rows
  // where no cell would hold them, and after the root element. The bytes ED A0 80 would encode the
  // surrogate U+D800, and D0 opens a two-byte character whose second byte never comes.
  struct Case {
    std::string name, xml, expect;
  } cases[] = {
      {"raw 00 FF FE in an inline string",
       wrap_sheet(a1 + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>" + std::string("\0\xFF\xFE", 3) +
                  "</t></is></c></row>"),
       "character U+0000 is not allowed in XML"},
      {"invalid UTF-8 in a formula result", wrap_sheet(a1 + "<row r=\"2\"><c r=\"A2\" t=\"str\"><v>ab\xFF</v></c></row>"),
       "text is not UTF-8 (byte 0xFF)"},
      {"control character in an attribute", wrap_sheet(a1 + "<row r=\"2\"><c r=\"A2\" s=\"\x01\"><v>1</v></c></row>"),
       "character U+0001 is not allowed in XML"},
      {"U+FFFF in text", wrap_sheet(a1 + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>\xEF\xBF\xBF</t></is></c></row>"),
       "character U+FFFF is not allowed in XML"},
      {"surrogate between rows", wrap_sheet(a1 + "\xED\xA0\x80"), "text is not UTF-8 (byte 0xED)"},
      {"character cut off at the end", wrap_sheet(a1) + "\xD0", "text is not UTF-8 (a character is cut off at the end)"},
  };
  // A cell the fast path cannot take whole, with the bad byte within its lookahead: the cell is still
  // delivered on every path.
  const std::string near_fault = R"(<row r="1"><c r="A1">--><v>1</v></c><c r="B1" t="s)" + std::string(1, '\0') + "\">";
  {
    // A1 is complete before the NUL in the type attribute of B1, so A1 is expected and B1 is not,
    // on the fast path as well as off it.
    Outcome o = scan_all_ways(wrap_sheet(near_fault));
    EXPECT_EQ(o.cells, (std::vector<std::string>{"A1 n:1"}));
    EXPECT_NE(o.error.find("character U+0000 is not allowed in XML"), std::string::npos) << o.error;
  }
  for (const auto& c : cases) {
    Outcome o = scan_all_ways(c.xml);
    EXPECT_EQ(o.cells, (std::vector<std::string>{"A1 n:1"})) << c.name;
    // The part name and the general "not well-formed XML" wording are required in front of each
    // case's own text.
    EXPECT_NE(o.error.find("sheet1.xml: not well-formed XML: " + c.expect), std::string::npos)
        << c.name << ": " << o.error;
  }
  // Characters of two, three and four bytes stand in cell text and also loose between the rows;
  // one-byte reads cut each of them at each inner byte. The loose text must give neither a cell
  // nor an error.
  const std::string cut_everywhere = wrap_sheet(
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>ёлка ✓ 😀</t></is></c></row>ёж😀<row r="2"><c r="A2" t="str"><v>Ж</v></c></row>)");
  const Outcome good = scan_all_ways(cut_everywhere);
  EXPECT_EQ(good.error, "");
  EXPECT_EQ(good.cells, (std::vector<std::string>{"A1 s:ёлка ✓ 😀", "A2 s:Ж"}));
}

TEST(SheetScanner, RefusesMalformedSheetsWithClearErrors) {
  const std::string ok_row = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  // Used just as raw material for the truncated cases: one cuts it in half, the other right before
  // the first `</row>`, when the first cell is complete but its row is still open.
  const std::string full = wrap_sheet(ok_row + ok_row);
  // The limits are tried one step past the end: XFE follows the last column XFD, and 1048577
  // follows the last row 1048576. In the implicit case XFD1 is filled by reference and the next
  // cell has no column left. Literals with NUL bytes pass an explicit length, or they would end at
  // the first NUL.
  struct Case {
    std::string name, xml, expect;
  } cases[] = {
      {"doctype", "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY e \"boom\">]>" + wrap_sheet(ok_row),
       "document type declarations (DOCTYPE) are not allowed"},
      {"undefined entity", wrap_sheet(R"(<row><c t="inlineStr"><is><t>&e;</t></is></c></row>)"),
       "undefined entity '&e;'"},
      {"truncated", full.substr(0, full.size() / 2), "unexpected end of document"},
      {"truncated after a cell", full.substr(0, full.find("</row>")), "unexpected end of document"},
      {"binary", std::string("PK\x03\x04\x14\x00\x00\x00garbage", 16),
       "not well-formed XML: character U+0003 is not allowed in XML (at byte 2)"},
      {"text", "just some text", "not an XML document"},
      {"utf16", std::string("\xFF\xFE<\0w\0", 6), "UTF-16 XML is not supported"},
      {"other root", "<html><body/></html>", "the root element <html> is not a sheet"},
      {"two roots", wrap_sheet(ok_row) + "<worksheet/>", "more than one root element"},
      {"bad number", wrap_sheet(R"(<row><c r="C4"><v>12abc</v></c></row>)"),
       "cell C4: invalid number '12abc'"},
      {"not finite", wrap_sheet(R"(<row><c r="C4"><v>inf</v></c></row>)"), "cell C4: invalid number 'inf'"},
      {"bad string index", wrap_sheet(R"(<row><c r="B2" t="s"><v>3</v></c></row>)"),
       "cell B2: shared string index 3 is out of range (3 strings)"},
      {"bad bool", wrap_sheet(R"(<row><c r="A1" t="b"><v>yes</v></c></row>)"),
       "cell A1: invalid boolean 'yes'"},
      {"bad type", wrap_sheet(R"(<row><c r="A1" t="x"><v>1</v></c></row>)"),
       "cell A1: unknown cell type 'x'"},
      {"column past the limit", wrap_sheet(R"(<row><c r="XFE1"><v>1</v></c></row>)"),
       "invalid cell reference 'XFE1'"},
      {"row past the limit", wrap_sheet(R"(<row r="1048577"><c><v>1</v></c></row>)"),
       "invalid row number '1048577'"},
      {"implicit column past the limit",
       wrap_sheet(R"(<row r="1"><c r="XFD1"><v>1</v></c><c><v>2</v></c></row>)"), "more cells in row 1"},
      {"unquoted attribute", wrap_sheet(R"(<row r=1><c><v>1</v></c></row>)"), "unquoted attribute value"},
      {"malformed formula attribute", wrap_sheet(R"(<row><c r="A1"><f    ed" si="0"/><v>3</v></c></row>)"),
       "malformed attribute in <f>"},
      {"element in text", wrap_sheet(R"(<row><c t="inlineStr"><is><t>a<b/>c</t></is></c></row>)"),
       "unexpected element <b> inside text"},
      {"stray end tag in cell", wrap_sheet(R"(<row><c><v>1</v></row>)"), "unexpected end tag </row>"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{5}, SIZE_MAX}) {
      for (bool fast : {true, false}) {
        // Calls `scan` directly because the item limit is lowered to 1024 here, which
        // `scan_all_ways` does not allow. The cells delivered before the error are not compared.
        Outcome o = scan(c.xml, step, false, SIZE_MAX, 1024, fast);
        EXPECT_NE(o.error.find(c.expect), std::string::npos) << c.name << " step " << step << ": " << o.error;
        EXPECT_EQ(o.error.rfind("sheet1.xml: ", 0), 0u) << c.name << ": " << o.error;
      }
    }
  }
  // The window grows for a long item only up to the item limit.
  Outcome big =
      scan(wrap_sheet("<row><c t=\"inlineStr\"><is><t>" + std::string(5000, 'x') + "</t></is></c></row>"),
           100, false, SIZE_MAX, 1024);
  // The text of 5000 characters is longer than 1024 bytes, so the scan has to fail with this
  // message instead of growing its window until the text fits.
  EXPECT_NE(big.error.find("an XML element is longer than the limit of 1024 bytes"), std::string::npos)
      << big.error;
}

TEST(SheetScanner, HandlesAMillionStyledEmptyRows) {
  // A million styled rows without cells: no cells, and nothing sized from the row count.
  std::string inner;
  // A row takes 54 bytes plus its digits, about 59.9 million bytes for the million rows; the 62.9
  // million reserved hold them without the string being moved as it grows.
  inner.reserve(60u << 20);
  for (int r = 1; r <= 1000000; ++r) {
    inner += "<row r=\"" + std::to_string(r) + "\" spans=\"1:5\" s=\"2\" customFormat=\"1\" ht=\"15\"/>";
  }
  // Row 1000001 is still below the sheet's limit of 1048576. Its one cell proves that the scan
  // went through the empty rows to the end and kept the row number right.
  inner += "<row r=\"1000001\"><c r=\"A1000001\"><v>7</v></c></row>";
  // A single run on the whole text; repeating this much XML over the piece sizes and both paths
  // would mean eleven scans.
  Outcome o = scan(wrap_sheet(inner), SIZE_MAX);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.cells, (std::vector<std::string>{"A1000001 n:7"}));
}

}  // namespace
}  // namespace gw::xlsx
