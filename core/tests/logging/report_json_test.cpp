// Report JSON: number forms and the value writer in the report's spelling.
#include "logging/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>

namespace gw {
namespace {

// Pins down how report numbers are spelled: append_report_number is checked against a table of
// exact texts and then by reading random values back, and compact_json with report_json_style must
// use the same spelling inside a nested value. num starts from an empty string, so its result is
// one number's text alone.
std::string num(double v) {
  std::string out;
  append_report_number(out, v);
  return out;
}

// Whole values keep ".0" so they still read as floating point. The plain form runs from 1e-5 up to
// just below 1e16, with exponents outside that range, and NaN and both infinities become null.
TEST(ReportNumber, Forms) {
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
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bit patterns include NaN and infinity, whose text is null, so strtod could not give
    // them back.
    if (!std::isfinite(v)) continue;
    const std::string t = num(v);
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
    EXPECT_EQ(t.find('+'), std::string::npos) << t;
    EXPECT_EQ(t.find('E'), std::string::npos) << t;
  }
}

TEST(JsonValue, KeepsOrderAndReportForms) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1;
  v["a"] = nlohmann::ordered_json::array({2000.0, -3, 18446744073709551615ull, std::nan(""), nullptr, true});
  v["m"] = {{"k", "v\"q"}};
  v["e"] = nlohmann::ordered_json::object();
  v["f"] = nlohmann::ordered_json::array();
  EXPECT_EQ(compact_json(v, report_json_style()),
            R"({"z":1,"a":[2000.0,-3,18446744073709551615,null,null,true],"m":{"k":"v\"q"},"e":{},"f":[]})");
}

}  // namespace
}  // namespace gw
