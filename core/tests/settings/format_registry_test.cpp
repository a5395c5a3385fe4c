// Input-format registry: table order, name, alias and extension look-ups, path extensions.
#include "settings/format_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace gw {
namespace {

// Pins the input-format table and the look-ups built on it, mostly with tables of literal cases. A
// text is resolved by name or alias, or by extension, and the extension of a path is cut out
// separately by extension_lowercase. The last test covers the text helpers for trimming and for
// comparing without regard to case. The tests share no state, so they can run in any order.
TEST(InputFormats, AllTwelveEnabledInRegistryOrder) {
  const std::vector<std::string_view> expect = {"xlsx", "xlsm", "xlsb", "xls",     "ods", "csv",
                                                "json", "jsonl", "parquet", "ipc", "avro", "1c_vt"};
  EXPECT_EQ(input_format_names(), expect);
  auto formats = input_formats();
  // Must stop the test on a wrong count, since the next lines index up to element 11.
  ASSERT_EQ(formats.size(), 12u);
  EXPECT_EQ(formats[0]->default_engine(), "calamine");
  EXPECT_EQ(formats[5]->default_engine(), "polars");
  EXPECT_EQ(formats[11]->default_engine(), "vt");
  for (const InputFormat* f : formats) EXPECT_FALSE(f->is_disabled()) << f->name();
}

TEST(InputFormats, FindByNameOrAlias) {
  struct Case {
    const char* text;
    std::optional<std::string_view> expect;
  };
  const std::vector<Case> cases = {
      {" NDJSON ", "jsonl"}, {"Arrow", "ipc"},      {"feather", "ipc"},  {"CSV", "csv"},
      {"1C_VT", "1c_vt"},    {"1c_value_table", "1c_vt"}, {"VT", "1c_vt"}, {"1cvt", "1c_vt"},
      {"\t xlsx\n", "xlsx"}, {"\u00a0json\u3000", "json"},  // Unicode white space trimmed
      {"excel", std::nullopt},  // an output alias only
      {"txt", std::nullopt},    // an extension, not a name
      {"", std::nullopt},       {"   ", std::nullopt},   {"xls x", std::nullopt},
      {"\u0445lsx", std::nullopt},  // Cyrillic letter: no folding beyond ASCII
  };
  for (const auto& c : cases) {
    // Both look-ups take the same raw text and must agree: a canonical name goes with a format
    // object, no name with a null pointer.
    EXPECT_EQ(find_input_format(c.text), c.expect) << c.text;
    const InputFormat* f = input_format_by_name(c.text);
    if (c.expect) {
      ASSERT_NE(f, nullptr) << c.text;
      EXPECT_EQ(f->name(), *c.expect);
    } else {
      EXPECT_EQ(f, nullptr) << c.text;
    }
  }
}

TEST(InputFormats, FindByExtension) {
  struct Case {
    const char* ext;
    std::optional<std::string_view> expect;
  };
  const std::vector<Case> cases = {
      {"TXT", "csv"},     {".XLSX", "xlsx"},   {"..xlsx", "xlsx"}, {"ndjson", "jsonl"},
      {"vt", "1c_vt"},    {" feather ", "ipc"}, {"1C_VT", "1c_vt"},
      {".", std::nullopt}, {"  ", std::nullopt}, {"", std::nullopt}, {"tar.gz", std::nullopt},
      {"x.csv", std::nullopt}, {"yaml", std::nullopt},
  };
  // Leading dots are dropped, however many, but inner dots do not split the text: "..xlsx" finds
  // xlsx, while "tar.gz" and "x.csv" find nothing.
  for (const auto& c : cases) EXPECT_EQ(input_format_for_extension(c.ext), c.expect) << c.ext;
}

TEST(InputFormats, PathExtension) {
  struct Case {
    std::string path;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"/data/REPORT.XLSX", "xlsx"}, {"a.tar.GZ", "gz"},    {"noext", ""},      {".profile", ""},
      {"/dir.d/file", ""},           {"/x/a.csv/", "csv"},  {"..", ""},         {"file.", ""},
      {"d/\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82.Xls", "xls"},
      {"a.\xd0\xa4", "\xd0\xa4"},    // non-ASCII letters are kept as they are
      {"a.\xff\xfe", ""},            // invalid UTF-8
  };
  // Only a dot inside the last path component counts, and not one that starts it. So "/dir.d/file"
  // and ".profile" give nothing, while "/x/a.csv/" still gives "csv" because the trailing slash is
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(extension_lowercase(c.path), c.expect) << c.path;
}

TEST(RegistryText, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trim_unicode("\u2003 a b\u00a0\r\n"), "a b");
  EXPECT_EQ(trim_unicode("\u00a0"), "");
  // A lone continuation byte at the end is not white space and must not be stepped over.
  EXPECT_EQ(trim_unicode(" x\x80"), "x\x80");
  // The byte A0 is also the second byte of the no-break space (C2 A0); without its lead byte it
  // must not be trimmed.
  EXPECT_EQ(trim_unicode("\xa0x"), "\xa0x");  // invalid leading byte stays
  EXPECT_TRUE(str::iequals("1C_vt", "1c_VT"));
  // These are the capital and small forms of one Cyrillic letter, and they stay different because
  // only ASCII letters are folded.
  EXPECT_FALSE(str::iequals("\xd0\xa4", "\xd1\x84"));
}

}  // namespace
}  // namespace gw
