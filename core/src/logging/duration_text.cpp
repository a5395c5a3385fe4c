/*
 * Turns a nanosecond count into short log text with integer arithmetic alone: the size picks the
 * unit, two decimal digits are peeled off the remainder, and what is left decides the rounding.
 */
#include "logging/duration_text.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace gw {

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative spans count as zero and read "0.00ns".
  const uint64_t total = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  uint64_t integer = 0;
  uint64_t fraction = 0;
  uint64_t divisor = 0;  // value of the first fractional digit's place
  std::string_view suffix;
  if (total >= 1'000'000'000) {
    integer = total / 1'000'000'000, fraction = total % 1'000'000'000, divisor = 100'000'000, suffix = "s";
  } else if (total >= 1'000'000) {
    integer = total / 1'000'000, fraction = total % 1'000'000, divisor = 100'000, suffix = "ms";
  } else if (total >= 1'000) {
    integer = total / 1'000, fraction = total % 1'000, divisor = 100, suffix = "µs";
  } else {
    integer = total, fraction = 0, divisor = 1, suffix = "ns";
  }
  constexpr int kPrecision = 2;
  char digits[kPrecision] = {'0', '0'};
  int pos = 0;
  while (fraction > 0 && pos < kPrecision && divisor > 0) {
    digits[pos++] = static_cast<char>('0' + fraction / divisor);
    fraction %= divisor;
    divisor /= 10;
  }
  // Here divisor is the place after the last digit taken. For 1'999'999'999 ns the digits are "99"
  // with 9'999'999 left against 5'000'000, so the carry turns both into 0 and raises integer to 2:
  // "2.00s".
  if (fraction > 0 && fraction >= divisor * 5) {
    int k = pos - 1;
    bool carry = true;
    while (carry && k >= 0) {
      if (digits[k] == '9') {
        digits[k] = '0';
        --k;
      } else {
        ++digits[k];
        carry = false;
      }
    }
    if (carry) ++integer;
  }
  return fmt::format("{}.{}{}", integer, std::string_view(digits, kPrecision), suffix);
}

}  // namespace gw
