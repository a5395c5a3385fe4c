// Decoding of XML character data, number-format date detection and A1 references.
#include "engines/xlsx/xml_text.h"

#include <gtest/gtest.h>

#include "engines/xlsx/cell_ref.h"
#include "engines/xlsx/number_format.h"

namespace gw::xlsx {
namespace {

TEST(XmlText, DecodesReferencesEscapesAndLineEnds) {
  struct Case {
    std::string raw;
    TextKind kind;
    std::string expect;
  } cases[] = {
      {"plain text", TextKind::CellText, "plain text"},
      {"a &amp; b &lt;c&gt; &quot;q&quot; &apos;s&apos;", TextKind::Plain, "a & b <c> \"q\" 's'"},
      {"&#1046;&#x416;&#x1F600;", TextKind::Plain, "ЖЖ\xF0\x9F\x98\x80"},
      {"line1\r\nline2\rline3\nline4", TextKind::Plain, "line1\nline2\nline3\nline4"},
      {"_x000D__x000A_", TextKind::CellText, "\r\n"},
      {"_x000D_", TextKind::Plain, "_x000D_"},                     // escapes belong to cell text only
      {"_x005F_x0041_", TextKind::CellText, "_x0041_"},            // an escaped underscore keeps what follows
      {"_xD83D__xDE00_", TextKind::CellText, "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"_xD83D_", TextKind::CellText, "\xEF\xBF\xBD"},             // a lone surrogate
      {"_x00G0_ _x41_ snake_case_", TextKind::CellText, "_x00G0_ _x41_ snake_case_"},
      {"&#95;x0041_", TextKind::CellText, "_x0041_"},  // escapes come from the raw text only
      {"a\tb\nc\r\nd", TextKind::Attribute, "a b c d"},
      {"&#9;&#10;", TextKind::Attribute, "\t\n"},  // references survive attribute normalisation
  };
  for (const auto& c : cases) {
    std::string out, err;
    ASSERT_TRUE(append_decoded(c.raw, c.kind, out, err)) << c.raw << ": " << err;
    EXPECT_EQ(out, c.expect) << c.raw;
  }
  // Text that decoding would leave alone is used in place.
  EXPECT_TRUE(text_is_literal("plain text", TextKind::CellText));
  EXPECT_TRUE(text_is_literal("snake_case", TextKind::Plain));
  EXPECT_FALSE(text_is_literal("snake_case", TextKind::CellText));
  EXPECT_FALSE(text_is_literal("a&amp;b", TextKind::Plain));
  EXPECT_FALSE(text_is_literal("a\r\nb", TextKind::Plain));
  EXPECT_TRUE(text_is_literal("a\nb", TextKind::Plain));
  EXPECT_FALSE(text_is_literal("a\nb", TextKind::Attribute));
}

TEST(XmlText, RefusesUnknownAndMalformedReferences) {
  struct Case {
    std::string raw, expect;
  } cases[] = {
      {"&foo;", "undefined entity '&foo;'"},       {"&amp", "malformed character reference"},
      {"a & b", "malformed character reference"},  {"&#0;", "invalid character reference"},
      {"&#xD800;", "invalid character reference"}, {"&#x110000;", "invalid character reference"},
      {"&#12a;", "invalid character reference"},   {"&#;", "invalid character reference"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_FALSE(append_decoded(c.raw, TextKind::CellText, out, err)) << c.raw;
    EXPECT_NE(err.find(c.expect), std::string::npos) << c.raw << ": " << err;
  }
}

TEST(NumberFormat, TellsDateFormatsFromOthers) {
  struct Case {
    std::string code;
    bool date;
  } cases[] = {
      {"yyyy-mm-dd", true},
      {"dd.mm.yyyy", true},
      {"h:mm:ss AM/PM", true},
      {"[h]:mm:ss", true},
      {"[mm]:ss", true},
      {"[$-F800]dddd\\,\\ mmmm\\ dd\\,\\ yyyy", true},
      {"[$-409]mmm-yy;@", true},
      {"General", false},
      {"0.00", false},
      {"#,##0.00 \"руб.\"", false},
      {"0 \"days\"", false},             // letters inside quotes
      {"#,##0\\ \\d", false},            // an escaped d
      {"[Red]0.00;[Blue]-0.00", false},  // colours are modifiers
      {"[$€-2] #,##0.00", false},
      {"_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)", false},  // padding and fill characters
      {"0.00E+00", false},
      {"@", false},
      {"\"unterminated", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_date_format_code(c.code), c.date) << c.code;

  for (uint32_t id : {14u, 17u, 22u, 45u, 47u, 27u, 58u}) EXPECT_TRUE(is_builtin_date_format(id)) << id;
  for (uint32_t id : {0u, 1u, 4u, 10u, 13u, 23u, 37u, 44u, 48u, 49u, 59u, 164u}) {
    EXPECT_FALSE(is_builtin_date_format(id)) << id;
  }
}

TEST(CellRef, ParsesWithinSheetLimits) {
  struct Case {
    std::string ref;
    bool ok;
    uint32_t row, col;
  } cases[] = {
      {"A1", true, 0, 0},
      {"b7", true, 6, 1},
      {"Z1", true, 0, 25},
      {"AA10", true, 9, 26},
      {"XFD1048576", true, 1048575, 16383},
      {"XFE1", false, 0, 0},
      {"A1048577", false, 0, 0},
      {"A0", false, 0, 0},
      {"1A", false, 0, 0},
      {"A", false, 0, 0},
      {"$A$1", false, 0, 0},
      {"", false, 0, 0},
      {"ABCDE1", false, 0, 0},
      {"A1 ", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = parse_cell_ref(c.ref);
    ASSERT_EQ(p.has_value(), c.ok) << c.ref;
    if (c.ok) {
      EXPECT_EQ(p->row, c.row) << c.ref;
      EXPECT_EQ(p->col, c.col) << c.ref;
      EXPECT_EQ(cell_ref_text(p->row, p->col), c.ref == "b7" ? "B7" : c.ref);
    }
  }
  EXPECT_EQ(parse_range_ref("C3:A1"), (CellRange{0, 0, 2, 2}));
  EXPECT_EQ(parse_range_ref("B2"), (CellRange{1, 1, 1, 1}));
  EXPECT_FALSE(parse_range_ref("A1:").has_value());
}

}  // namespace
}  // namespace gw::xlsx
