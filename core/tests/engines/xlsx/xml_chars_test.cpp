// The XML character check: allowed and refused characters, faults found at every position of the
// vector blocks, characters cut off at the end, and agreement with a plain code-point decoder on
// random byte strings.
#include "engines/xlsx/xml_chars.h"

#include <gtest/gtest.h>

#include <random>

namespace gw::xlsx {
namespace {

// A plain reference: decode code point by code point (shortest forms only) and apply XML 1.0's Char
// production. Answers what check_xml_chars must answer.
XmlCharsCheck reference(std::string_view b) {
  const auto* s = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = 0;
  while (i < b.size()) {
    const unsigned c = s[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0) return {i, true};
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    size_t k = 1;
    for (; k < len && i + k < b.size(); ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return {i, true};
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (k < len) {
      // Cut off: a fault already when the prefix cannot start a valid character.
      const unsigned c1 = k >= 2 ? s[i + 1] : 0x80;
      const bool bad_prefix = c == 0xC0 || c == 0xC1 || c > 0xF4 || (k >= 2 && c == 0xE0 && c1 < 0xA0) ||
                              (k >= 2 && c == 0xF0 && c1 < 0x90) || (k >= 2 && c == 0xED && c1 >= 0xA0) ||
                              (k >= 2 && c == 0xF4 && c1 >= 0x90);
      return {i, bad_prefix};
    }
    const uint32_t min_cp = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (cp < min_cp || !allowed) return {i, true};
    i += len;
  }
  return {b.size(), false};
}

void expect_check(std::string_view bytes, size_t good, bool fault, const std::string& what) {
  const XmlCharsCheck r = check_xml_chars(bytes);
  EXPECT_EQ(r.good, good) << what;
  EXPECT_EQ(r.fault, fault) << what;
}

TEST(XmlChars, AllowedAndRefusedCharacters) {
  struct Case {
    std::string name, bytes;
    size_t good;
    bool fault;
  } cases[] = {
      {"ascii with tab and line ends", "<a>\tx\r\ny</a>", 12, false},
      {"two to four byte characters", "Ёлка ✓ \xF0\x9F\x98\x80 \xEF\xBF\xBD \xEE\x80\x80", 25, false},
      {"NUL", std::string("ab\0c", 4), 2, true},
      {"other control", "ab\x01", 2, true},
      {"DEL and C1 controls are allowed", "\x7F\xC2\x80\xC2\x9F", 5, false},
      {"raw FF FE", "v\xFF\xFE", 1, true},
      {"lone continuation", "a\x80", 1, true},
      {"overlong two bytes", "\xC0\x80", 0, true},
      {"overlong three bytes", "\xE0\x80\x80", 0, true},
      {"surrogate", "\xED\xA0\x80", 0, true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, true},
      {"F5 lead", "\xF5\x80\x80\x80", 0, true},
      {"U+FFFE", "x\xEF\xBF\xBE", 1, true},
      {"U+FFFF", "x\xEF\xBF\xBF", 1, true},
      {"lead without continuation", "\xD0" "a", 0, true},
      {"cut off at the end", "ab\xE2\x9C", 2, false},
      {"cut off, invalid already", "ab\xE0\x80", 2, true},
  };
  for (const auto& c : cases) expect_check(c.bytes, c.good, c.fault, c.name);
}

TEST(XmlChars, FaultsAreFoundAtEveryPositionOfTheVectorBlocks) {
  for (const std::string& filler : {std::string("a"), std::string("\n"), std::string(" \t"), std::string("ж")}) {
    std::string base;
    while (base.size() < 130) base += filler;
    for (size_t at = 0; at + 4 < base.size(); ++at) {
      if ((static_cast<unsigned char>(base[at]) & 0xC0) == 0x80) continue;  // keep whole characters
      for (const std::string& bad : {std::string(1, '\0'), std::string("\x1F"), std::string("\xFF")}) {
        std::string s = base;
        s.insert(at, bad);
        expect_check(s, at, true, "filler '" + filler + "' at " + std::to_string(at));
      }
    }
    expect_check(base, base.size(), false, "filler '" + filler + "' clean");
  }
}

TEST(XmlChars, AgreesWithAPlainDecoderOnRandomBytes) {
  std::mt19937 rng(20261217);
  // Mostly ASCII with some multi-byte characters and now and then a random byte, as hostile parts are.
  const std::vector<std::string> pieces = {"a", "<c>", " ", "\n", "ё", "✓", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const size_t n = rng() % 90;
    while (s.size() < n) {
      if (rng() % 40 == 0) {
        s += static_cast<char>(rng() & 0xFF);
      } else {
        s += pieces[rng() % pieces.size()];
      }
    }
    const XmlCharsCheck want = reference(s);
    const XmlCharsCheck got = check_xml_chars(s);
    ASSERT_EQ(got.good, want.good) << testing::PrintToString(s);
    ASSERT_EQ(got.fault, want.fault) << testing::PrintToString(s);
  }
}

TEST(XmlChars, FaultTexts) {
  EXPECT_EQ(xml_chars_fault_text(std::string("\0", 1)), "character U+0000 is not allowed in XML");
  EXPECT_EQ(xml_chars_fault_text("\xEF\xBF\xBE"), "character U+FFFE is not allowed in XML");
  EXPECT_EQ(xml_chars_fault_text("\xFF\xFE"), "text is not UTF-8 (byte 0xFF)");
  EXPECT_EQ(xml_chars_fault_text("\xE2\x9C"), "text is not UTF-8 (a character is cut off at the end)");
}

}  // namespace
}  // namespace gw::xlsx
