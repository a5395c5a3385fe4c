// Decimal text of a cell to a double, rounded exactly as std::from_chars rounds it, but fast for the
// forms spreadsheets write (up to 19 significant digits, small exponents). Inline: it runs once per
// numeric cell on the scanner's hot path.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <limits>
#include <string_view>

namespace gw::xlsx {

enum class NumberText : uint8_t { Ok, Blank, Invalid };

namespace number_detail {

inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr long double kPow10L[] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,
                                          1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L,
                                          1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L, 1e22L};

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Eight ASCII digits at p as a number, or false when they are not all digits.
inline bool eight_digits(const char* p, uint64_t& out) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if ((((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) !=
       0x3333333333333333ull)) {
    return false;
  }
  v -= 0x3030303030303030ull;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
       (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
      32;
  out = v;
  return true;
}

// Gathers digits into m (at most 19 of them; nd counts all it saw).
inline const char* digits(const char* p, const char* e, uint64_t& m, int& nd) {
  uint64_t chunk;
  while (e - p >= 8 && nd <= 11 && eight_digits(p, chunk)) {
    m = m * 100000000ull + chunk;
    nd += 8;
    p += 8;
  }
  while (p < e && static_cast<unsigned>(*p - '0') <= 9) {
    if (nd < 19) m = m * 10 + static_cast<unsigned>(*p - '0');
    ++nd;
    ++p;
  }
  return p;
}

// m x 10^e10 (|e10| <= 22, m < 10^19) in x87 extended precision: m and 10^|e10| are exact there and
// one operation rounds once, so the result r is within half an extended ulp of the true value. The
// rounding of r to double is then the correct rounding unless r lies within one extended ulp of the
// midpoint between two doubles (its 11 dropped bits are 0x3FF, 0x400 or 0x401): that case is
// refused and left to from_chars.
inline bool extended_path(uint64_t m, int e10, double& out) {
#if (defined(__x86_64__) || defined(__i386__))
  if constexpr (std::numeric_limits<long double>::digits == 64) {
    long double r = static_cast<long double>(m);
    r = e10 < 0 ? r / kPow10L[-e10] : r * kPow10L[e10];
    uint64_t mant;
    std::memcpy(&mant, &r, sizeof mant);  // the x87 format keeps its 64-bit significand first
    const unsigned low = static_cast<unsigned>(mant & 0x7FF);
    if (low >= 0x3FF && low <= 0x401) return false;
    out = static_cast<double>(r);
    return true;
  }
#endif
  (void)m;
  (void)e10;
  (void)out;
  return false;
}

}  // namespace number_detail

// Surrounding whitespace is ignored; nothing but whitespace is Blank; anything from_chars would not
// read whole, or the words inf and nan, is Invalid. A number out of the double range is an infinity
// (or zero, below it).
inline NumberText parse_number(std::string_view s, double& out) {
  using namespace number_detail;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return NumberText::Blank;
  const char* p = s.data();
  const char* e = p + s.size();
  const bool neg = *p == '-';
  if (neg || *p == '+') ++p;
  uint64_t m = 0;
  int nd = 0;
  const char* int_start = p;
  p = digits(p, e, m, nd);
  bool any_digit = p > int_start;
  int exp10 = 0;
  if (nd > 19) exp10 = nd - 19;  // digits past the 19th of the integer part
  if (p < e && *p == '.') {
    ++p;
    const int before = nd;
    const char* frac_start = p;
    p = digits(p, e, m, nd);
    any_digit = any_digit || p > frac_start;
    exp10 -= std::min(nd, 19) - std::min(before, 19);
  }
  if (any_digit && p < e && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool eneg = false;
    if (q < e && (*q == '-' || *q == '+')) eneg = *q++ == '-';
    int ev = 0;
    const char* eds = q;
    while (q < e && static_cast<unsigned>(*q - '0') <= 9 && ev < 100000) ev = ev * 10 + (*q++ - '0');
    if (q > eds) {
      exp10 += eneg ? -ev : ev;
      p = q;
    }
  }
  if (any_digit && p == e && nd <= 19 && exp10 >= -22 && exp10 <= 22) {
    if (m <= (uint64_t{1} << 53)) {
      // Clinger's fast path: m and 10^|exp10| are exact doubles; one operation rounds correctly.
      double v = static_cast<double>(m);
      v = exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
      out = neg ? -v : v;
      return NumberText::Ok;
    }
    double v;
    if (extended_path(m, exp10, v)) {
      out = neg ? -v : v;
      return NumberText::Ok;
    }
  }
  const char* b = s.data();
  if (*b == '+') {  // from_chars takes no '+'; a sign may not follow it
    ++b;
    if (b < e && (*b == '-' || *b == '+')) return NumberText::Invalid;
  }
  auto res = std::from_chars(b, e, out, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range && res.ptr == e) {
    // Beyond the double range (a writer's rounding of DBL_MAX, 1.797693134862316e+308) or below it: an
    // infinity or zero, as every spreadsheet reader takes it.
    out = std::strtod(std::string(b, e).c_str(), nullptr);
    return NumberText::Ok;
  }
  return res.ec == std::errc() && res.ptr == e && std::isfinite(out) ? NumberText::Ok : NumberText::Invalid;
}

}  // namespace gw::xlsx
