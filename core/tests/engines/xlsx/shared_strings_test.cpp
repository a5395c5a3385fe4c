// The shared string table and the style table.
#include "engines/xlsx/shared_strings.h"

#include <gtest/gtest.h>

#include "engines/xlsx/styles.h"
#include "support/xlsx_fixture.h"

namespace gw::xlsx {
namespace {

// Feeds XML text to the shared string and style parsers and compares what comes out, string by
// string, flag by flag or as an error message. The string table tests go through this helper,
// which hands the text over in pieces of `step` bytes, SIZE_MAX meaning in one go; the style table
// takes its text whole, so its test calls the parser directly. The source is a local here, so a
// returned table has to stay readable after the source is gone.
Result<SharedStrings> parse(const std::string& xml, size_t step = SIZE_MAX, SharedStringsLimits limits = {}) {
  StringSource src(xml, step);
  return SharedStrings::parse(src, "xl/sharedStrings.xml", limits);
}

// The root claims 4000000000 unique strings while nine items follow, so the size check below holds
// only if the table counts the items it meets, leaving out the one inside `extLst`.
TEST(SharedStrings, FlattensPlainAndRichItems) {
  const std::string xml =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<sst xmlns=\"urn:main\" count=\"9\" uniqueCount=\"4000000000\">"
      "<si><t>plain</t></si>"
      "<si><r><rPr><b/></rPr><t>ri</t></r><r><t xml:space=\"preserve\">ch </t></r></si>"
      "<si/>"
      "<si><t/></si>"
      "<si><t>with phonetic</t><rPh sb=\"0\" eb=\"4\"><t>ウィズ</t></rPh><phoneticPr fontId=\"1\"/></si>"
      "<si><t>a&amp;b _x000A_ &#x416;</t></si>"
      "<!-- a comment --><si><t><![CDATA[<cdata>]]></t></si>"
      "<si><t>  spaced\r\nlines  </t></si>"
      "<si><t>Юникод ✓</t></si>"
      "<extLst><ext uri=\"x\"><si><t>not a string</t></si></ext></extLst>"
      "</sst>";
  const std::vector<std::string> expect = {
      "plain", "rich ", "", "", "with phonetic", "a&b \n Ж", "<cdata>", "  spaced\nlines  ", "Юникод ✓"};
  // One byte per read splits tags, entities, `_x000A_` and multi-byte characters between any two
  // of their bytes.
  for (size_t step : {size_t{1}, size_t{9}, SIZE_MAX}) {
    auto ss = parse(xml, step);
    ASSERT_TRUE(ss.ok()) << ss.error().message();
    ASSERT_EQ(ss->size(), expect.size()) << "step " << step;
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(ss->get(i), expect[i]) << i;
  }
}

TEST(SharedStrings, RefusesBadPartsAndHonoursTheLimit) {
  struct Case {
    std::string name, xml, expect;
  } cases[] = {
      {"doctype", "<!DOCTYPE sst [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><sst><si><t>&x;</t></si></sst>",
       "DOCTYPE"},
      {"entity", "<sst><si><t>&x;</t></si></sst>", "undefined entity '&x;'"},
      {"truncated", "<sst><si><t>abc</t></si><si><t>de", "unexpected end of document"},
      {"unclosed root", "<sst><si><t>abc</t></si>", "unexpected end of document"},
      {"wrong root", "<root><si><t>abc</t></si></root>", "the root element is not <sst>"},
      {"not xml", "binary", "not an XML document"},
      {"raw 00 FF FE", std::string("<sst><si><t>ok</t></si><si><t>\0\xFF\xFE</t></si></sst>", 48),
       "not well-formed XML: character U+0000 is not allowed in XML (at byte 30)"},
      {"invalid UTF-8", "<sst><si><t>caf\xE9</t></si></sst>", "not well-formed XML: text is not UTF-8 (byte 0xE9)"},
      {"control bytes", "\x01\x02 binary", "not well-formed XML: character U+0001 is not allowed in XML (at byte 0)"},
      {"utf16", std::string("\xFE\xFF\0<", 4), "UTF-16"},
  };
  for (const auto& c : cases) {
    // Four-byte pieces put the NUL of the "raw 00 FF FE" case, at byte 30, into the eighth piece,
    // so the offset in the message has to count from the start of the part. That literal needs its
    // explicit length of 48, since a plain C string would end at the NUL.
    auto ss = parse(c.xml, 4);
    ASSERT_FALSE(ss.ok()) << c.name;
    EXPECT_NE(ss.error().message().find(c.expect), std::string::npos)
        << c.name << ": " << ss.error().message();
    // `rfind` with position 0 can match at the very start and nowhere else, so this checks that
    // the message begins with the part name.
    EXPECT_EQ(ss.error().message().rfind("xl/sharedStrings.xml: ", 0), 0u) << ss.error().message();
  }
  SharedStringsLimits limits;
  limits.max_strings = 2;
  auto ss = parse(gw::test::shared_strings_xml({"a", "b", "c"}), SIZE_MAX, limits);
  ASSERT_FALSE(ss.ok());
  EXPECT_NE(ss.error().message().find("more than the limit of 2 strings"), std::string::npos);
}

TEST(StyleTable, MarksCellFormatsThatShowDates) {
  // Custom 164 is a date, 165 money; a custom definition of id 14 replaces the built-in date.
  const std::string xml = gw::test::styles_xml({0, 14, 164, 165, 4, 22, 45, 14, 300},
                                               {{164, "dd/mm/yyyy hh:mm"}, {165, "#,##0.00 \"р.\""}});
  auto t = StyleTable::parse(xml, "styles.xml");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->size(), 9u);  // cellStyleXfs are not cell formats
  // The position is the index of the cell format, not the number format id: index 2 uses id 164
  // and is a date, index 8 uses id 300, which has no definition here and counts as no date.
  const bool expect[] = {false, true, true, false, false, true, true, true, false};
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(t->is_date(i), expect[i]) << i;
  EXPECT_FALSE(t->is_date(9));  // past the table: General
  EXPECT_FALSE(t->is_date(UINT32_MAX));

  auto overridden = StyleTable::parse(gw::test::styles_xml({14}, {{14, "0.00"}}), "styles.xml");
  ASSERT_TRUE(overridden.ok());
  EXPECT_FALSE(overridden->is_date(0));

  // The `xf` element is still open when `</cellXfs>` arrives, which is a mismatched end tag.
  auto bad = StyleTable::parse("<styleSheet><cellXfs><xf numFmtId=\"14\"></cellXfs>", "xl/styles.xml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("xl/styles.xml: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace gw::xlsx
