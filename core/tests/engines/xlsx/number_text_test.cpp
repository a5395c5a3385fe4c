// Cell number text: every fast path must give exactly the double std::from_chars gives.
#include "engines/xlsx/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <cstring>
#include <random>
#include <string>

namespace gw::xlsx {
namespace {

// from_chars on the same text, as the oracle ('+' dropped, whitespace trimmed); out of the double
// range, strtod's infinity or zero.
bool oracle(std::string t, double& out) {
  t.erase(0, t.find_first_not_of(" \t\r\n"));
  // On blank text the first erase has already removed everything. Here npos + 1 wraps to 0, so
  // erasing from 0 on the empty string is valid.
  t.erase(t.find_last_not_of(" \t\r\n") + 1);
  // from_chars does not accept a leading plus, so the pointer moves past one; the bool adds 0 or
  // 1.
  const char* b = t.data() + (!t.empty() && t[0] == '+');
  // Without this test "+-1" would lose its plus and then parse as -1.
  if (b != t.data() && b < t.data() + t.size() && (*b == '-' || *b == '+')) return false;
  auto r = std::from_chars(b, t.data() + t.size(), out, std::chars_format::general);
  // from_chars leaves out untouched when the value is out of range, so strtod supplies the
  // infinity or zero.
  if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size()) {
    out = std::strtod(b, nullptr);
    return true;
  }
  // The whole text must be consumed, which rejects "1 2". The finite check rejects "inf" and
  // "nan", which from_chars itself parses.
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(out);
}

void expect_same(const std::string& text) {
  double want = 0, got = 0;
  const bool ok = oracle(text, want);
  const NumberText nt = parse_number(text, got);
  // Only Ok against not Ok is compared, so Blank and Invalid count alike here; HandlesEdgeForms
  // tells them apart.
  ASSERT_EQ(nt == NumberText::Ok, ok) << text;
  if (ok) {
    // Comparing bytes catches a difference in the last bit and tells -0 from 0, which == would
    // not.
    ASSERT_EQ(std::memcmp(&want, &got, sizeof got), 0) << text << ": " << want << " vs " << got;
  }
}

TEST(NumberText, MatchesFromCharsOnRandomDecimals) {
  // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937_64 rng(20240101);
  for (int i = 0; i < 400000; ++i) {
    // Up to 20 digits, so some values no longer fit in 64 bits.
    const int ndig = 1 + static_cast<int>(rng() % 20);
    std::string digits;
    for (int k = 0; k < ndig; ++k) digits += static_cast<char>('0' + rng() % 10);
    std::string t;
    if (rng() % 4 == 0) t += '-';
    const int point = static_cast<int>(rng() % (ndig + 1));
    t += digits.substr(0, point);
    // The point may fall at either end: digits "12" can give ".12", "1.2", "12." or "12".
    if (point < ndig || rng() % 2) t.append(".").append(digits.substr(point));
    if (rng() % 3 == 0)
      t.append(rng() % 2 ? "E" : "e").append(std::to_string(static_cast<int>(rng() % 61) - 30));
    expect_same(t);
  }
  // Shortest and 17-digit forms of random doubles: what spreadsheet programs write.
  for (int i = 0; i < 200000; ++i) {
    // The shift leaves 53 bits, which a double holds exactly; ldexp then scales by a power of two
    // from -80 to 39.
    const double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 80);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    expect_same(std::string(buf, r.ptr));
    std::snprintf(buf, sizeof buf, "%.17g", v);
    expect_same(buf);
  }
}

TEST(NumberText, HandlesEdgeForms) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even
  // 9007199254740992; the one ending in 995 rounds up to 996. 1e22 is exactly a double, 1e23 is
  // not.
  for (const char* t : {"0",
                        "-0",
                        "+7",
                        "00012",
                        "0.000123456789012345",
                        "9007199254740992",
                        "9007199254740993",
                        "9007199254740995",
                        "18014398509481985",
                        "1234567890123456789",
                        "12345678901234567890",
                        "123456789012345678901234567890",
                        "0.1",
                        "0.30000000000000004",
                        "1e22",
                        "1e23",
                        "1e-22",
                        "4.9e-324",
                        "2.2250738585072014e-308",
                        "1.7976931348623157e308",
                        " 42 ",
                        "\t1.5\n",
                        "1e400",
                        "nan",
                        "inf",
                        "-inf",
                        "",
                        "  ",
                        "+-1",
                        "--1",
                        "-+1",
                        "1..2",
                        "1e",
                        "e5",
                        ".",
                        "-",
                        "+",
                        "1e+",
                        "0x10",
                        "1,5",
                        "1 2",
                        ".5",
                        "5.",
                        "-.5e1"}) {
    expect_same(t);
  }
  double v = 1;
  EXPECT_EQ(parse_number("  ", v), NumberText::Blank);
  EXPECT_EQ(parse_number("", v), NumberText::Blank);
  EXPECT_EQ(parse_number("+-1", v), NumberText::Invalid);
  EXPECT_EQ(parse_number("inf", v), NumberText::Invalid);
  // Beyond the double range: an infinity of its sign; below it: zero.
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, double> out_of_range[] = {
      {"1.797693134862316e+308", inf}, {"-1.797693134862316e+308", -inf}, {"1e400", inf},
      {"+2E+999999", inf},            {"1e-400", 0.0},                    {"-1e-999999", -0.0}};
  for (const auto& [text, want] : out_of_range) {
    // Reset to 1 so that a call which leaves v unwritten cannot pass on the previous result.
    v = 1;
    EXPECT_EQ(parse_number(text, v), NumberText::Ok) << text;
    EXPECT_EQ(v, want) << text;
    // -0.0 == 0.0 holds, so the sign of a zero needs its own check.
    EXPECT_EQ(std::signbit(v), std::signbit(want)) << text;
  }
}

}  // namespace
}  // namespace gw::xlsx
