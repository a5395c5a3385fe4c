// Text forms: shortest doubles, civil dates, ISO date/time texts, JSON escaping and the UTF-8 check of
// text columns.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/builder.h"
#include "frame/value_text.h"

namespace gw {
namespace {

TEST(DoubleShortest, Forms) {
  struct Case {
    double v;
    const char* plain;     // keep_point_zero = false
    const char* point0;    // keep_point_zero = true
  };
  // Magnitudes from 1e-5 up to, but not including, 1e16 are laid out plainly, the others with an
  // exponent. The flag adds ".0" only to whole numbers in the plain layout, so 2000 changes while
  // 1e16, NaN and the infinities do not.
  const Case cases[] = {
      {0.1, "0.1", "0.1"},
      {2000, "2000", "2000.0"},
      {1700000000.25, "1700000000.25", "1700000000.25"},
      {1e16, "1e16", "1e16"},
      {9999999999999998, "9999999999999998", "9999999999999998.0"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e-5, "0.00001", "0.00001"},
      {9.99e-6, "9.99e-6", "9.99e-6"},
      {1.8446744073709552e19, "1.8446744073709552e19", "1.8446744073709552e19"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {123456.789, "123456.789", "123456.789"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308"},
      {std::nan(""), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(double_shortest(c.v), c.plain);
    EXPECT_EQ(double_shortest(c.v, true), c.point0);
  }
}

TEST(DoubleShortest, ReadsBackExactly) {
  // The fixed seed makes a failure repeatable. Random bit patterns reach the whole exponent range,
  // which evenly spread values would hardly do.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    for (bool keep : {false, true}) {
      const std::string s = double_shortest(v, keep);
      double back = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), back);
      // The parser must stop exactly at the end of the text; a valid number followed by leftovers
      // is a failure too.
      ASSERT_TRUE(res.ec == std::errc() && res.ptr == s.data() + s.size()) << s;
      // Comparing bytes tells -0.0 from 0.0, which == treats as equal.
      ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
    }
  }
}

// The function appends, so the string is cleared between calls. Both 1e20 and 1.5e-7 lie outside
// the plain range of double_shortest, yet here they are filled out with zeros.
TEST(DoublePlain, NeverUsesExponent) {
  std::string s;
  append_double_plain(s, 1e20);
  EXPECT_EQ(s, "100000000000000000000");
  s.clear();
  append_double_plain(s, 1.5e-7);
  EXPECT_EQ(s, "0.00000015");
  s.clear();
  append_double_plain(s, 2000);
  EXPECT_EQ(s, "2000");
}

TEST(CivilDate, RoundTripsAndKnownDays) {
  struct Case {
    int32_t days;
    int y;
    unsigned m, d;
    const char* iso;
  };
  // Days count from 1970-01-01, and the calendar has a year 0. The two 1900 rows are consecutive
  // days, -25509 and -25508, because 1900 has no 29 February. A negative year keeps four digits
  // after its sign.
  const Case cases[] = {
      {0, 1970, 1, 1, "1970-01-01"},       {-1, 1969, 12, 31, "1969-12-31"},
      {11016, 2000, 2, 29, "2000-02-29"},  {-25509, 1900, 2, 28, "1900-02-28"},
      {-25508, 1900, 3, 1, "1900-03-01"},  {19782, 2024, 2, 29, "2024-02-29"},
      {2932896, 9999, 12, 31, "9999-12-31"}, {-719528, 0, 1, 1, "0000-01-01"},
      {-719529, -1, 12, 31, "-0001-12-31"},
  };
  for (const auto& c : cases) {
    const CivilDate cd = civil_from_days(c.days);
    EXPECT_EQ(cd.year, c.y) << c.iso;
    EXPECT_EQ(cd.month, c.m) << c.iso;
    EXPECT_EQ(cd.day, c.d) << c.iso;
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.iso;
    std::string s;
    append_date_iso(s, c.days);
    EXPECT_EQ(s, c.iso);
  }
  // Each step of 37 days is longer than a month, so month and day both change every time. The span
  // reaches about 2190 years to either side of 1970.
  for (int32_t d = -800000; d <= 800000; d += 37) {
    const CivilDate c = civil_from_days(d);
    ASSERT_TRUE(valid_civil(c.year, c.month, c.day)) << d;
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

// Century years are leap years only when divisible by 400, which separates 2000 from 1900. Month 0
// and day 0 are refused like values that are too large.
TEST(CivilDate, Validity) {
  EXPECT_TRUE(valid_civil(2000, 2, 29));
  EXPECT_FALSE(valid_civil(1900, 2, 29));
  EXPECT_TRUE(valid_civil(2024, 2, 29));
  EXPECT_FALSE(valid_civil(2023, 2, 29));
  EXPECT_FALSE(valid_civil(2023, 4, 31));
  EXPECT_FALSE(valid_civil(2023, 13, 1));
  EXPECT_FALSE(valid_civil(2023, 0, 1));
  EXPECT_FALSE(valid_civil(2023, 1, 0));
}

TEST(IsoTexts, DatetimeAndTime) {
  std::string s;
  append_datetime_iso(s, 0);
  EXPECT_EQ(s, "1970-01-01T00:00:00");
  s.clear();
  // One microsecond before the epoch belongs to the previous day. Division that rounds toward zero
  // would leave it on 1970-01-01 with a negative time of day.
  append_datetime_iso(s, -1);
  EXPECT_EQ(s, "1969-12-31T23:59:59.999999");
  s.clear();
  // A fraction that is not zero keeps all six digits, trailing zeros included; the false in the
  // next call drops it altogether.
  append_datetime_iso(s, 1'704'164'645'120'000LL, ' ');
  EXPECT_EQ(s, "2024-01-02 03:04:05.120000");
  s.clear();
  append_datetime_iso(s, 1'704'164'645'120'000LL, 'T', false);
  EXPECT_EQ(s, "2024-01-02T03:04:05");
  s.clear();
  // The count is microseconds since midnight: 45296 seconds are 12 * 3600 + 34 * 60 + 56, and 7
  // microseconds remain.
  append_time_iso(s, 45'296'000'007LL);
  EXPECT_EQ(s, "12:34:56.000007");
  s.clear();
  // Durations stay in seconds, without being split into minutes, and lose the trailing zeros of
  // the fraction.
  append_duration_iso(s, 90'500'000);
  EXPECT_EQ(s, "PT90.5S");
  // The ends of the count (a Parquet column may hold them) print without overflowing on the way.
  s.clear();
  append_datetime_iso(s, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s, "-290308-12-21T19:59:05.224192");
  s.clear();
  append_datetime_iso(s, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(s, "294247-01-10T04:00:54.775807");
}

// Date-time texts by unit and zone: the unit's digits, the fewest digits, the zone's wall time and offset.
TEST(IsoTexts, DatetimeUnitsAndZones) {
  using F = FractionDigits;
  // A default DatetimeMeta means microseconds without a zone, as the us rows show.
  const DatetimeMeta ns{DatetimeUnit::Nanos, ""}, ms{DatetimeUnit::Millis, ""}, us{};
  const DatetimeMeta utc{DatetimeUnit::Micros, "UTC"}, msk{DatetimeUnit::Nanos, "+03:00"}, west{DatetimeUnit::Millis, "-02:30"};
  struct Case {
    int64_t value;
    DatetimeMeta meta;
    char sep;
    F fraction;
    const char* want;
  };
  // Unit writes the unit's full width, even .000. IfNonZero omits a zero fraction and shortens
  // .120000000 to .120, while UnitIfNonZero omits a zero fraction but otherwise keeps the full
  // width, as in .000001000. In the last row the instant is midnight UTC on 31 January, and 2:30
  // earlier is 21:30 on the 30th.
  const Case cases[] = {
      {1'706'693'400'123'456'789LL, ns, ' ', F::Unit, "2024-01-31 09:30:00.123456789"},
      {1'706'693'400'123'456'789LL, ns, ' ', F::IfNonZero, "2024-01-31 09:30:00.123456789"},
      {1'706'693'400'120'000'000LL, ns, ' ', F::IfNonZero, "2024-01-31 09:30:00.120"},
      {1'706'693'400'000'000'000LL, ns, ' ', F::IfNonZero, "2024-01-31 09:30:00"},
      {1'706'693'400'000'000'000LL, ns, 'T', F::UnitIfNonZero, "2024-01-31T09:30:00"},
      {1'706'693'400'000'001'000LL, ns, 'T', F::UnitIfNonZero, "2024-01-31T09:30:00.000001000"},
      {1'706'693'400'123LL, ms, 'T', F::Unit, "2024-01-31T09:30:00.123"},
      {1'706'693'400'000LL, ms, 'T', F::Unit, "2024-01-31T09:30:00.000"},
      {-1, ms, ' ', F::Unit, "1969-12-31 23:59:59.999"},
      {-1, ns, ' ', F::IfNonZero, "1969-12-31 23:59:59.999999999"},
      {1'706'693'400'500'000LL, us, ' ', F::IfNonZero, "2024-01-31 09:30:00.500"},
      {1'706'693'400'500'000LL, utc, 'T', F::IfNonZero, "2024-01-31T09:30:00.500+00:00"},
      {1'706'693'400'000'000'000LL, msk, 'T', F::None, "2024-01-31T12:30:00+03:00"},
      {1'706'659'200'000LL, west, ' ', F::Unit, "2024-01-30 21:30:00.000-02:30"},  // the day before in the zone
  };
  for (const Case& c : cases) {
    std::string s;
    // The final true asks for the zone offset. Values whose meta has no zone still print none.
    append_datetime_text(s, c.value, c.meta, c.sep, c.fraction, true);
    EXPECT_EQ(s, c.want) << c.value;
  }
  // Millisecond counts beyond the microsecond range print the range's first or last day, never a wrapped one.
  std::string far;
  // Turning this count into microseconds would multiply it by 1000 and overflow 64 bits. Searching
  // with rfind from position 0 is a prefix test, so only the day is pinned, not the time.
  append_datetime_text(far, std::numeric_limits<int64_t>::max(), ms, 'T', F::Unit, false);
  EXPECT_EQ(far.rfind("294247-01-10T", 0), 0u) << far;
  far.clear();
  append_datetime_text(far, std::numeric_limits<int64_t>::min(), ms, 'T', F::Unit, false);
  EXPECT_EQ(far.rfind("-290308-12-21T", 0), 0u) << far;
  // 5 * 60 + 45 gives 345. A zone name has no single fixed offset and yields no value, and neither
  // does an hour of 24.
  EXPECT_EQ(zone_offset_minutes("+05:45"), 345);
  EXPECT_EQ(zone_offset_minutes("Europe/Moscow"), std::nullopt);
  EXPECT_EQ(zone_offset_minutes("+24:00"), std::nullopt);
}

TEST(JsonEscape, ControlsQuotesAndUnicode) {
  std::string s;
  const char in[] = "a\"b\\c\n\t\r\b\f\x01\x1f\x7f й\xE2\x80\xA8";
  // The length leaves out the terminating zero of the literal, which would otherwise be escaped as
  // well. Byte 0x7f and the multi-byte characters pass through unchanged.
  append_json_escaped(s, std::string_view(in, sizeof(in) - 1));
  EXPECT_EQ(s, "a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f й\xE2\x80\xA8");
  s.clear();
  // The explicit length is needed for the embedded zero byte, since a view built from the pointer
  // alone would be empty.
  append_json_escaped(s, std::string_view("\0z", 2));
  EXPECT_EQ(s, "\\u0000z");
}

// Decimal-looking doubles (amounts, prices) take a quick path to their digits: the text must still be
// the shortest that reads back as the same double, digit for digit what the general path gives.
TEST(DoubleText, QuickDecimalsAreShortestRoundTrip) {
  // Reduces a number's text to its significant digits, so that different layouts can be compared:
  // 2000 and 2e+03 both give "2", and 0.00001 and 1e-05 both give "1".
  auto significant = [](std::string_view text) {
    std::string d;
    for (char c : text) {
      // Exponent digits are not part of the number's own digits.
      if (c == 'e') break;
      if (c >= '0' && c <= '9') d += c;
    }
    const size_t first = d.find_first_not_of('0');
    // Zero consists of zeros alone, so stripping them would leave nothing; one is kept.
    if (first == std::string::npos) return std::string("0");
    d.erase(0, first);
    while (d.size() > 1 && d.back() == '0') d.pop_back();
    return d;
  };
  std::mt19937_64 rng(5);
  std::vector<double> values = {0.1 + 0.2, 1e-8, 1e-9, 0.00001, 123456789012345.0, 999999999999999.9,
                                1e15, 4.35, 0.07, 100.0, 2.675, 1.005, 9007199254740993.0, 5e-324};
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  for (int k = 0; k < 200000; ++k) {
    // The remainder is taken before the shift, so m has at most 15 digits, and the random shift
    // varies how many it has.
    const uint64_t m = rng() % 1000000000000000ull >> (rng() % 50);
    // Both operands are exact doubles, so the quotient is the double nearest to the decimal: 435 /
    // 100 is the same value as the literal 4.35.
    values.push_back(static_cast<double>(m) / kPow10[rng() % 11]);
    uint64_t bits = rng();
    double any = 0;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(std::fabs(any));
  }
  for (double v : values) {
    std::string out;
    append_double_shortest(out, v, false);
    // Reading back proves the value and with it the exponent, which the digit comparison below
    // ignores. That comparison in turn proves that no digit is superfluous.
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
    char ref[64];
    auto r = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific);
    ASSERT_EQ(significant(out), significant(std::string_view(ref, static_cast<size_t>(r.ptr - ref)))) << out;
  }
}

// The whole text, not only its digits, against a layout built here from std::to_chars' shortest
// scientific form, over the families where digit searches go wrong: subnormals and the smallest
// normals, exact powers of ten and their neighbours, the 1e15..1e17 span where the plain layout ends
// and 17 digits appear, values at the quick path's limits, signed zeros and random bit patterns.
TEST(DoubleText, WholeTextMatchesScientificDigitsLaidOut) {
  // Lays out the shortest digits by the position of the decimal point. For 123456.789 the digits
  // are 123456789 with exponent 5, so the point falls after 6 digits. With plain_only the exponent
  // form is never chosen.
  auto reference = [](double v, bool keep_point_zero, bool plain_only) {
    std::string out;
    // The sign bit is read directly because -0.0 < 0 is false; the rest works on the absolute
    // value.
    if (std::signbit(v)) out += '-';
    const double a = std::fabs(v);
    if (a == 0.0) return out + (keep_point_zero ? "0.0" : "0");
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits += c;
    }
    // The library writes exponents such as "+16" or "-05". Going through an integer drops the plus
    // sign and the leading zero, giving 1e16.
    const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    if (!plain_only && !(a >= 1e-5 && a < 1e16)) {
      out += digits[0];
      if (digits.size() > 1) out += "." + digits.substr(1);
      return out + "e" + std::to_string(exp10);
    }
    const int point = exp10 + 1;
    const int len = static_cast<int>(digits.size());
    // For 1.5e-7 the digits are 15 and point is -6, so six zeros go before them: 0.00000015.
    if (point <= 0) return out + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    // For 2000 the only digit is 2 and point is 4, so three zeros follow it.
    if (point >= len) {
      return out + digits + std::string(static_cast<size_t>(point - len), '0') + (keep_point_zero ? ".0" : "");
    }
    return out + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  };
  std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308,
                                1e15, 1e16, 1e17, 9007199254740992.0, 9007199254740993.0, 0.01, 0.009999999999999998,
                                999999999999999.9, 1e-5, 9.999999999999999e-6, 1.7976931348623157e308};
  for (int e = -323; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    // The doubles directly below and above each power are where the digit count jumps and where
    // the layout limits at 1e-5 and 1e16 are decided.
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)});
  }
  std::mt19937_64 rng(11);
  for (int k = 0; k < 100000; ++k) {
    double v = 0;
    const uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    // Keeping only the 52 fraction bits leaves the sign and exponent bits zero, so the value lies
    // below the smallest normal double.
    uint64_t sub = rng() & ((uint64_t{1} << 52) - 1);  // subnormal
    std::memcpy(&v, &sub, sizeof v);
    values.push_back(v);
    std::uniform_real_distribution<double> span(1e15, 1e17);
    values.push_back(span(rng));
    values.push_back(-static_cast<double>(rng() % 100000000) / 100.0);
    // The quotient and the sum are each rounded, so the result may need more digits than the three
    // decimals suggest.
    values.push_back(static_cast<double>(rng() % 1000000000) / 1000.0 + static_cast<double>(rng() % 1000));
  }
  for (double v : values) {
    for (bool keep : {false, true}) {
      // Hexfloat output shows the exact double in a failure message.
      ASSERT_EQ(double_shortest(v, keep), reference(v, keep, false)) << std::hexfloat << v;
    }
    std::string plain;
    append_double_plain(plain, v);
    ASSERT_EQ(plain, reference(v, false, true)) << std::hexfloat << v;
  }
}

// Every byte value at every position of texts longer than one 16-byte step: the vector scan for plain
// runs must stop at exactly the bytes that the byte-by-byte rule escapes.
TEST(JsonEscape, EveryByteAtEveryPositionMatchesTheByteRule) {
  auto reference = [](std::string_view in) {
    std::string out;
    // The bytes must be unsigned: with a signed char, 0xD0 would be negative and pass for a
    // control character in the test against 0x20.
    for (unsigned char c : in) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
        if (named != nullptr) {
          out += named;
        } else {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          // The high half of the byte comes first, so 0x1f ends in "1f".
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  };
  for (int b = 0; b < 256; ++b) {
    // Forty bytes make two full 16-byte steps and a tail of 8, so each byte value is tried in both
    // steps and in the tail.
    for (size_t pos = 0; pos < 40; ++pos) {
      std::string in(40, 'x');
      in[pos] = static_cast<char>(b);
      // This never overwrites the byte under test: the two positions differ by 6 * pos + 3, which
      // is odd and so not a multiple of 40.
      in[(pos * 7 + 3) % 40] = '\xD0';  // a non-ASCII byte elsewhere stays as it is
      // Existing text in the output must survive, since the function appends.
      std::string out = "prefix";
      append_json_escaped(out, in);
      ASSERT_EQ(out, "prefix" + reference(in)) << "byte " << b << " at " << pos;
    }
  }
}

}  // namespace
}  // namespace gw

namespace gw {
namespace {

// A column is well-formed UTF-8 only when every value is: bytes that are valid only together with the
// next value do not count, and a slice is judged by its own values.
TEST(StringColumnUtf8, JudgesEveryValue) {
  // Nulls, empty values and a column without rows do not spoil the result, and neither does an
  // embedded zero byte, which is valid UTF-8.
  struct Case {
    std::vector<std::optional<std::string>> values;
    bool utf8;
  } cases[] = {
      {{"ж", "✓", "😀", std::nullopt, ""}, true},
      {{}, true},
      {{"\xD0", "\xB6"}, false},  // "ж" split between two values
      {{"ok", "a\xFF"}, false},
      {{"\xED\xA0\x80"}, false},  // a surrogate
      {{std::string("\0", 1)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(string_column_is_utf8(*make_string_column(c.values)), c.utf8);
  const ColumnPtr mixed = make_string_column({"\xFF", "ok", "ё"});
  // This slice starts after the bad first value, so its answer differs from that of the slice
  // starting at 0.
  EXPECT_TRUE(string_column_is_utf8(*mixed->slice(1, 2)));
  EXPECT_FALSE(string_column_is_utf8(*mixed->slice(0, 2)));
  // A column that holds no text has nothing to reject and counts as valid.
  EXPECT_TRUE(string_column_is_utf8(*make_int64_column({1})));
}

}  // namespace
}  // namespace gw
