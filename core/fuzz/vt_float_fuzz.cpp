// Fuzz target for the value table's number text: any 64-bit pattern (and any 32-bit pattern, widened)
// must give a text in the format's shape that reads back to the same value, and a 32-bit float's own
// shortest text must read back to the same float.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/writers/vt_format.h"
#include "frame/value_text.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: \"%s\"\n", what, text.c_str());
  std::abort();
}

void check_number_text(double v) {
  std::string s;
  gw::vt::append_number_text(s, v);
  if (std::isnan(v)) {
    if (s != "NaN") fail("NaN text", s);
    return;
  }
  if (std::isinf(v)) {
    if (s != (v < 0 ? "-inf" : "inf")) fail("infinity text", s);
    return;
  }
  // Shape: optional '-', digits, then either ".digits" or "e[-]digits" (or both); never a '+'.
  const size_t e = s.find('e');
  const size_t point = s.find('.');
  if (s.find('+') != std::string::npos) fail("plus sign", s);
  if (e == std::string::npos && point == std::string::npos) fail("whole number without .0", s);
  if (e == std::string::npos) {
    const size_t int_digits = point - (s[0] == '-' ? 1 : 0);
    if (int_digits > 16) fail("more than 16 integer digits", s);
  }
  double back = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), back);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) fail("unreadable", s);
  if (std::memcmp(&back, &v, sizeof v) != 0) fail("round trip", s);
  std::string block;
  gw::vt::append_number_value(block, v);
  if (block != "{\"N\"," + s + "}") fail("value block", block);
}

void check_float32_text(float v) {
  if (!std::isfinite(v)) return;
  std::string s;
  gw::append_float32_shortest(s, v, true);
  float back = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), back);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) fail("unreadable float32", s);
  if (std::memcmp(&back, &v, sizeof v) != 0) fail("float32 round trip", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    double v;
    std::memcpy(&v, data, sizeof v);
    check_number_text(v);
  }
  if (size >= 4) {
    float f;
    std::memcpy(&f, data, sizeof f);
    check_number_text(static_cast<double>(f));
    check_float32_text(f);
  }
  return 0;
}
