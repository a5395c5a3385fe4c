// Typed reading of CSV cells and the widening of column classes.
#include "engines/csv/cell_parse.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace gw::csv {
namespace {

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

struct Decimal {
  uint64_t mant = 0;  // significant digits (at most 15, so exact)
  int scale = 0;      // digits after the point
  int exp = 0;        // written exponent
  bool neg = false;
  bool is_int = false;
  bool small_exp = true;  // the written exponent fits an int comfortably
};

// One pass over a number text: grammar, leading-zero rule, significant-digit rule and the value's
// parts. False for anything that is not a number by these rules. Counts significant digits one by one;
// scan_number below takes it only for texts of more than 15 digits.
bool scan_number_exact(std::string_view s, bool allow_plus, Decimal* d) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '-' || (allow_plus && s[i] == '+'))) {
    d->neg = s[i] == '-';
    ++i;
  }
  const size_t int_begin = i;
  size_t sig = 0;
  uint64_t mant = 0;
  while (i < n && is_digit(s[i])) {
    if (mant != 0 || s[i] != '0') ++sig;
    mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
    ++i;
    if (sig > 15) return false;
  }
  const size_t int_digits = i - int_begin;
  // Leading zero: "007", "00.5", "-01" stay text; "0", "0.5", "-0" are numbers.
  if (int_digits > 1 && s[int_begin] == '0') return false;
  size_t frac_digits = 0;
  bool has_point = false;
  if (i < n && s[i] == '.') {
    has_point = true;
    ++i;
    const size_t f0 = i;
    while (i < n && is_digit(s[i])) {
      if (mant != 0 || s[i] != '0') ++sig;
      mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      if (sig > 15) return false;
    }
    frac_digits = i - f0;
  }
  if (int_digits + frac_digits == 0) return false;
  bool has_exp = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    has_exp = true;
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) {
      eneg = s[i] == '-';
      ++i;
    }
    const size_t e0 = i;
    int e = 0;
    while (i < n && is_digit(s[i])) {
      if (e < 100000) e = e * 10 + (s[i] - '0');
      else d->small_exp = false;
      ++i;
    }
    if (i == e0) return false;
    d->exp = eneg ? -e : e;
  }
  if (i != n) return false;
  d->mant = mant;
  d->scale = static_cast<int>(frac_digits);
  d->is_int = !has_point && !has_exp;
  return true;
}

// The same as scan_number_exact. With at most 15 digits in all, no more than 15 of them can be
// significant, so the common case reads its digits without counting.
bool scan_number(std::string_view s, bool allow_plus, Decimal* d) {
  size_t i = 0;
  const size_t n = s.size();
  bool neg = false;
  if (i < n && (s[i] == '-' || (allow_plus && s[i] == '+'))) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t int_begin = i;
  uint64_t mant = 0;  // may wrap for long texts, which the exact scan then reads again
  while (i < n && is_digit(s[i])) {
    mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
    ++i;
  }
  const size_t int_digits = i - int_begin;
  if (int_digits > 1 && s[int_begin] == '0') return false;
  size_t frac_digits = 0;
  bool has_point = false;
  if (i < n && s[i] == '.') {
    has_point = true;
    ++i;
    const size_t f0 = i;
    while (i < n && is_digit(s[i])) {
      mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    frac_digits = i - f0;
  }
  if (int_digits + frac_digits == 0) return false;
  if (int_digits + frac_digits > 15) return scan_number_exact(s, allow_plus, d);
  if (i == n) {
    d->neg = neg;
    d->mant = mant;
    d->scale = static_cast<int>(frac_digits);
    d->is_int = !has_point;
    return true;
  }
  if (s[i] != 'e' && s[i] != 'E') return false;
  return scan_number_exact(s, allow_plus, d);  // exponents are rare: the exact scan reads them
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

bool parse_cell_int(std::string_view s, int64_t* out) {
  // One pass: optional '-', 1..15 digits, no leading zero (15 digits cannot overflow).
  size_t i = 0;
  const size_t n = s.size();
  bool neg = false;
  if (n > 0 && s[0] == '-') {
    neg = true;
    i = 1;
  }
  const size_t digits = n - i;
  if (digits == 0 || digits > 15) return false;
  if (s[i] == '0' && digits > 1) return false;
  int64_t v = 0;
  for (; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(s[i] - '0');
    if (d > 9) return false;
    v = v * 10 + static_cast<int64_t>(d);
  }
  *out = neg ? -v : v;
  return true;
}

bool parse_cell_float(std::string_view s, double* out) {
  Decimal d;
  if (s.empty() || !scan_number(s, true, &d)) return false;
  // Exact fast path: the digits fit a double exactly (at most 15 of them) and so does the power of
  // ten, so one multiplication or division, rounded once, gives the correctly rounded value.
  const int p = d.exp - d.scale;
  if (d.small_exp && p >= -22 && p <= 22) {
    double v = static_cast<double>(d.mant);
    v = p < 0 ? v / kPow10[-p] : v * kPow10[p];
    *out = d.neg ? -v : v;
    return true;
  }
  const char* b = s.data();
  if (*b == '+') ++b;
  double v = 0;
  auto r = std::from_chars(b, s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size()) {
    v = std::strtod(std::string(b, s.data() + s.size()).c_str(), nullptr);  // an infinity or zero
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return false;
  }
  *out = v;
  return true;
}

bool parse_cell_bool(std::string_view s, bool* out) {
  auto eq = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != word[i]) return false;
    }
    return true;
  };
  if (eq("true")) { *out = true; return true; }
  if (eq("false")) { *out = false; return true; }
  return false;
}

CellClass classify_cell(std::string_view s) {
  if (s.empty()) return CellClass::Null;
  const char c = s[0];
  if (is_digit(c) || c == '-' || c == '+' || c == '.') {
    Decimal d;
    if (scan_number(s, true, &d)) return (d.is_int && c != '+') ? CellClass::Int : CellClass::Float;
    return CellClass::Text;
  }
  bool b = false;
  if (parse_cell_bool(s, &b)) return CellClass::Bool;
  return CellClass::Text;
}

CellClass widen(CellClass column, CellClass cell) {
  if (cell == CellClass::Null || column == cell) return column;
  if (column == CellClass::Null) return cell;
  if (column == CellClass::Text || cell == CellClass::Text) return CellClass::Text;
  const bool col_num = column == CellClass::Int || column == CellClass::Float;
  const bool cell_num = cell == CellClass::Int || cell == CellClass::Float;
  if (col_num && cell_num) return CellClass::Float;
  return CellClass::Text;  // booleans mixed with numbers
}

}  // namespace gw::csv
