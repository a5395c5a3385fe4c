// Typed reading of CSV cells and the widening of column classes.
#include "engines/csv/cell_parse.h"

#include <charconv>

namespace gw::csv {
namespace {

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Checks the number grammar and the digit rules; true for an integer text when *is_int is set.
bool scan_number(std::string_view s, bool allow_plus, bool* is_int) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '-' || (allow_plus && s[i] == '+'))) ++i;
  const size_t int_begin = i;
  while (i < n && is_digit(s[i])) ++i;
  const size_t int_digits = i - int_begin;
  size_t frac_digits = 0;
  size_t frac_begin = i;
  bool has_point = false;
  if (i < n && s[i] == '.') {
    has_point = true;
    ++i;
    frac_begin = i;
    while (i < n && is_digit(s[i])) ++i;
    frac_digits = i - frac_begin;
  }
  if (int_digits + frac_digits == 0) return false;
  bool has_exp = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    has_exp = true;
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    const size_t e0 = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == e0) return false;
  }
  if (i != n) return false;
  // Leading zero: "007", "00.5", "-01" stay text; "0", "0.5", "-0" are numbers.
  if (int_digits > 1 && s[int_begin] == '0') return false;
  // Significant digits of the mantissa: from the first non-zero digit to the last digit.
  size_t sig = 0;
  bool started = false;
  for (size_t k = int_begin; k < int_begin + int_digits; ++k) {
    started = started || s[k] != '0';
    sig += started;
  }
  for (size_t k = frac_begin; k < frac_begin + frac_digits; ++k) {
    started = started || s[k] != '0';
    sig += started;
  }
  if (sig > 15) return false;
  *is_int = !has_point && !has_exp;
  return true;
}

}  // namespace

bool parse_cell_int(std::string_view s, int64_t* out) {
  bool is_int = false;
  if (s.empty() || s[0] == '+' || !scan_number(s, false, &is_int) || !is_int) return false;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool parse_cell_float(std::string_view s, double* out) {
  bool is_int = false;
  if (s.empty() || !scan_number(s, true, &is_int)) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  double v = 0;
  auto r = std::from_chars(b, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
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
    bool is_int = false;
    if (scan_number(s, true, &is_int)) return (is_int && c != '+') ? CellClass::Int : CellClass::Float;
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
