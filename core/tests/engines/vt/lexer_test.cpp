// VtLexer: token forms (markers, doubled quotes, atoms, white space), the window's effect on markers,
// and the text-level refusals (cut-off quotes, over-long values, invalid UTF-8).
#include "engines/vt/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::vt {
namespace {

// All tokens as debug forms, or the error text as the last element.
std::vector<std::string> lex(std::string_view text, size_t window = kLexerWindow) {
  VtLexer lx(text, window);
  std::vector<std::string> out;
  while (true) {
    auto t = lx.next_token();
    if (!t.ok()) {
      out.push_back("error: " + t.error().message());
      return out;
    }
    if (!t.value()) return out;
    out.push_back(debug_form(**t));
  }
}

using V = std::vector<std::string>;

TEST(VtLexer, TokenForms) {
  struct Case {
    std::string text;
    V tokens;
  } cases[] = {
      {R"({"S",""})", {"Open", "Marker('S')", "Comma", R"(Str(""))", "Close"}},
      {R"("""")", {R"(Str("\""))"}},
      {R"("a""")", {R"(Str("a\""))"}},
      {"\"\xC3\xA9\"", {"Str(\"\xC3\xA9\")"}},  // two bytes between the quotes: a text, not a marker
      {"abc\"def,", {R"(Atom("abc\"def"))", "Comma"}},
      {" \t\r\n\f{ }  ", {"Open", "Close"}},
      {"a\vb c", {"Atom(\"a\\u{b}b\")", R"(Atom("c"))"}},  // vertical tab is no white space
      {"\xEF\xBB\xBF{", {"Atom(\"\xEF\xBB\xBF\")", "Open"}},
      {"\"line\nbreak {,}\"", {R"(Str("line\nbreak {,}"))"}},
      {"\"'\"", {R"(Marker('\''))"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text;
}

TEST(VtLexer, MarkerSplitByTheWindowComesOutAsAText) {
  // Window of 2 bytes: `"S"` does not lie whole in it.
  EXPECT_EQ(lex(R"( "S")", 2), (V{R"(Str("S"))"}));
  EXPECT_EQ(lex(R"("S")", 3), (V{"Marker('S')"}));
}

TEST(VtLexer, Refusals) {
  const std::string at_limit = "\"" + std::string(kMaxValueBytes, 'x') + "\"";
  auto ok = lex(at_limit);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].size(), kMaxValueBytes + 7);  // Str("…")

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\"" + std::string(kMaxValueBytes + 1, 'x') + "\"", "VT: строка подозрительно длинная — файл повреждён"},
      {"\"" + std::string(kMaxValueBytes, 'x') + "\"\"\"", "VT: строка подозрительно длинная — файл повреждён"},
      {std::string(kMaxValueBytes + 1, '7'), "VT: значение подозрительно длинное — файл повреждён"},
      {"{\"abc", "VT: файл обрывается внутри строки в кавычках"},
      {"\"a\"\"", "VT: файл обрывается внутри строки в кавычках"},
      {"\"\xFF\xFE\"", "VT: файл не в кодировке UTF-8"},
      {"ab\xC3", "VT: файл не в кодировке UTF-8"},
  };
  for (const Case& c : cases) {
    const V got = lex(c.text);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "error: " + c.error) << c.text.substr(0, 20);
  }
}

}  // namespace
}  // namespace gw::vt
