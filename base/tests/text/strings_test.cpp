// Byte-string helpers shared by the core and the gateway.
#include "base/text/strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/text/utf8.h"

namespace gw {
namespace {

TEST(HexDigitValue, BothCasesAndNonDigits) {
  const std::string digits = "0123456789abcdef";
  for (size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(str::hex_digit_value(digits[i]), static_cast<int>(i));
    EXPECT_EQ(str::hex_digit_value(static_cast<char>(std::toupper(digits[i]))), static_cast<int>(i));
  }
  // These are mostly the direct neighbours of the digit ranges: '/' and ':' around 0-9, '@' and
  // 'G' around A-F, '`' and 'g' around a-f.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(str::hex_digit_value(c), -1) << int(c);
}

TEST(DebugEscaped, EscapesControlsBackslashAndTheQuoteOnly) {
  std::string out;
  // The length 13 counts the bytes of the literal and must change with it; the NUL is appended
  // separately.
  str::append_debug_escaped(out, std::string("a\"b'c\\d\n\r\t\x01\x1f\x7f", 13) + std::string(1, '\0') + "é",
                            '"');
  // Only the quote passed in is escaped, so the single quote stays bare here. NUL has the short
  // form \0, other controls unpadded hex in braces.
  EXPECT_EQ(out, "a\\\"b'c\\\\d\\n\\r\\t\\u{1}\\u{1f}\\u{7f}\\0é");
  out.clear();
  str::append_debug_escaped(out, "a\"b'c", '\'');
  EXPECT_EQ(out, "a\"b\\'c");
}

TEST(AppendUtf8, EncodesEachLengthAndReplacesWhatCannotBeEncoded) {
  struct Case {
    char32_t cp;
    const char* utf8;
  };
  // The values sit on both sides of each length change (7F/80, 7FF/800); surrogates and 110000
  // yield U+FFFD.
  const Case cases[] = {{0x41, "A"},           {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
                        {0x44F, "я"},          {0x7FF, "\xDF\xBF"},    {0x800, "\xE0\xA0\x80"},
                        {0xFFFD, "\xEF\xBF\xBD"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                        {0xD800, "\xEF\xBF\xBD"}, {0xDFFF, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"}};
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.utf8) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

}  // namespace
}  // namespace gw
