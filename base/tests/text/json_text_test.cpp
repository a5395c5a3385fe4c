// JSON text in the report's and the service's spellings, the two lossy UTF-8 repairs and lower-casing.
#include "base/text/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>

#include "base/text/utf8.h"

namespace gw {
namespace {

TEST(JsonString, Escaping) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\""},
      {"\b\f\r\t", "\"\\b\\f\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"Привет, мир / €", "\"Привет, мир / €\""},
      {"\xF0\x9F\x94\xA5", "\"\xF0\x9F\x94\xA5\""},
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// One replacement covers the longest prefix that could still begin a valid sequence. F0 9F 98
// gives one; ED A0 80 gives three, because A0 may not follow ED and neither A0 nor 80 can start a
// sequence.
TEST(Utf8Lossy, ReplacesMaximalIllFormedPrefixes) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"ok текст", "ok текст"},
      {"\xC0\x80", r + r},                    // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},            // surrogate
      {"\xF0\x9F\x98", r},                    // truncated 4-byte sequence: one replacement
      {"\xF0\x9F\x98x", r + "x"},
      {"\xE2\x82", r},
      {"a\x80\x80z", "a" + r + r + "z"},
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"\xF5", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(UnicodeLower, SimpleAndFullLowerCasing) {
  // The flag picks full lower-casing, where U+0130 becomes i plus the combining dot U+0307;
  // without it the result is a plain i. The invalid byte FF passes through unrepaired.
  EXPECT_EQ(lower_unicode("Write Total", true), "write total");
  EXPECT_EQ(lower_unicode("ЗАПИСЬ Всего", true), "запись всего");
  EXPECT_EQ(lower_unicode("\xC4\xB0", true), "i\xCC\x87");  // capital I with dot above
  EXPECT_EQ(lower_unicode("\xC4\xB0"), "i");
  EXPECT_EQ(lower_unicode("A\xFF", true), "a\xFF");
}

TEST(ServiceJson, StringsNumbersAndSpace) {
  const struct {
    std::string in;
    bool escape_html;
    std::string out;
  } strings[] = {
      {"<a href='x'>&</a>", true, R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"<&>", false, R"("<&>")"},
      {"\b\f\n\r\t", true, R"("\u0008\u000c\n\r\t")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", true, R"("line\u2028para\u2029")"},
      {"a\xF0\x9F\x98z", true, R"("a\ufffd\ufffd\ufffdz")"},  // each ill-formed byte on its own
      {"Отчёт \"q\" \\", true, R"("Отчёт \"q\" \\")"},
  };
  for (const auto& c : strings) {
    std::string out;
    append_json_string(out, c.in, service_json_style(c.escape_html));
    EXPECT_EQ(out, c.out) << c.in;
  }
  const struct {
    double v;
    const char* text;
  } numbers[] = {{1.0, "1"}, {0.85, "0.85"}, {-0.0, "-0"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
                 {123456789012.5, "123456789012.5"}, {0.000001, "0.000001"}, {std::nan(""), "null"}};
  for (const auto& c : numbers) EXPECT_EQ(shortest_float(c.v), c.text) << c.text;

  nlohmann::json v = {{"b", 2}, {"a", {1.5, "x<"}}};
  // nlohmann::json sorts its keys, so "a" is expected before "b" although it was inserted second;
  // ordered_json below keeps insertion order.
  EXPECT_EQ(compact_json(v, service_json_style()), R"({"a":[1.5,"x\u003c"],"b":2})");
  JsonStyle as_float = service_json_style();
  as_float.numbers_as_float = true;
  EXPECT_EQ(compact_json(nlohmann::ordered_json{{"n", 1000000000000000000000.0}, {"i", 3}}, as_float),
            R"({"n":1e+21,"i":3})");
  // Space goes only outside strings, and an escaped quote must not end one: the blank after \"
  // survives.
  EXPECT_EQ(strip_json_space(" { \"a b\" : [ 1 , \"\\\" x\" ] }\n"), R"({"a b":[1,"\" x"]})");
  EXPECT_EQ(utf8_lossy_per_byte("a\xF0\x9F\x98z"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace gw
