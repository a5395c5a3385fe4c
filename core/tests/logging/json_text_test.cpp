// Report JSON text: number forms, string escaping, lossy UTF-8 and the value writer.
#include "logging/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>

#include "logging/report.h"

namespace gw {
namespace {

std::string num(double v) {
  std::string out;
  append_report_number(out, v);
  return out;
}

TEST(ReportNumber, Forms) {
  // Whole numbers keep ".0" in the plain layout, which covers 1e-5 up to just below 1e16. Beyond
  // it an exponent without a plus sign is used. NaN and the infinities become null because JSON
  // has no number for them.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2000.0, "2000.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1700000000.25, "1700000000.25"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.v), c.text) << c.text;
}

TEST(ReportNumber, RoundTripsRandomDoubles) {
  // A fixed seed repeats the same 20000 bit patterns on each run; those that are not finite are
  // skipped, since their text is null and cannot be read back.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string t = num(v);
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
    // Exponents are written in one form only, a lower-case e without a plus sign.
    EXPECT_EQ(t.find('+'), std::string::npos) << t;
    EXPECT_EQ(t.find('E'), std::string::npos) << t;
  }
}

TEST(JsonString, Escaping) {
  // The surrounding quotes are part of the output. Byte 0x7f is not escaped, and the invalid byte
  // 0xFF becomes the three bytes of U+FFFD.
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

TEST(Utf8Lossy, ReplacesMaximalIllFormedPrefixes) {
  const std::string r = "\xEF\xBF\xBD";
  // Bytes that could still begin a valid character are replaced together, so the cut-off F0 9F 98
  // gives one mark. In ED A0 80 the second byte is not allowed after ED, so no longer prefix
  // exists and each of the three bytes gets its own.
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
    // The result must be valid UTF-8 whatever the input was.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(JsonValue, KeepsOrderAndReportForms) {
  // The ordered type keeps insertion order; the library's default object would sort the keys and
  // put "a" before "z".
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1;
  // The largest unsigned 64-bit value must print exactly, without a detour through double. NaN
  // becomes null here as well.
  v["a"] = nlohmann::ordered_json::array({2000.0, -3, 18446744073709551615ull, std::nan(""), nullptr, true});
  v["m"] = {{"k", "v\"q"}};
  v["e"] = nlohmann::ordered_json::object();
  v["f"] = nlohmann::ordered_json::array();
  EXPECT_EQ(compact_json(v),
            R"({"z":1,"a":[2000.0,-3,18446744073709551615,null,null,true],"m":{"k":"v\"q"},"e":{},"f":[]})");
}

TEST(UnicodeLower, FullLowerCasing) {
  EXPECT_EQ(unicode_lower("Write Total"), "write total");
  EXPECT_EQ(unicode_lower("ЗАПИСЬ Всего"), "запись всего");
  // One character becomes two, i and a combining dot, so the text grows from 2 bytes to 3; the
  // result cannot be assumed to fit the input's length.
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // capital I with dot above
  // An invalid byte is kept as it is, not replaced as utf8_lossy would do.
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xFF");
}

}  // namespace
}  // namespace gw
