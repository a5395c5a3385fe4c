// Number cleaning on string views: white-space removal, literal replacements, lenient float read and
// the digit-loss guard.
#include "preprocessing/transformer/number_cleaning.h"

#include "frame/builder.h"
#include "frame/parse.h"
#include "base/text/utf8.h"

namespace gw {
namespace {

void replace_all_literal(std::string& s, const std::string& from, const std::string& to, std::string& scratch) {
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  scratch.clear();
  size_t copied = 0;
  while (pos != std::string::npos) {
    scratch.append(s, copied, pos - copied);
    scratch += to;
    copied = pos + from.size();
    pos = s.find(from, copied);
  }
  scratch.append(s, copied, std::string::npos);
  s.swap(scratch);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void clean_number_text(std::string_view text, const ReplacementPairs& pairs, std::string& out) {
  out.clear();
  size_t i = 0;
  size_t run = 0;  // start of the pending run of kept bytes
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b > 0x20 && b < 0x80) {  // plain ASCII, never white space
      ++i;
      continue;
    }
    const size_t ws = space_length_at(text, i);
    if (ws == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    i += ws;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  thread_local std::string scratch;
  for (const auto& [from, to] : pairs) {
    if (from.empty()) continue;
    replace_all_literal(out, from, to, scratch);
  }
}

bool parse_clean_number(std::string_view cleaned, double& out) { return parse_double(cleaned, out); }

bool number_text_loses_digits(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i + 1 < s.size() && s[i] == '0' && is_digit(s[i + 1])) return true;
  // Significant digits of the mantissa: from the first non-zero digit to the last digit, trailing
  // zeros of the fraction not counted.
  size_t first = std::string_view::npos;
  size_t count = 0;
  size_t trailing_fraction_zeros = 0;
  bool in_fraction = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!is_digit(c)) break;  // exponent or garbage: the mantissa ends here
    if (first == std::string_view::npos) {
      if (c == '0') continue;
      first = i;
    }
    ++count;
    trailing_fraction_zeros = (in_fraction && c == '0') ? trailing_fraction_zeros + 1 : 0;
  }
  return count - trailing_fraction_zeros > 15;
}

NumberColumn convert_number_column(const Column& source, const ReplacementPairs& pairs) {
  const size_t n = source.size();
  NumberColumn result;
  Float64ColumnBuilder values(DType::Float64, n);
  StringColumnBuilder errors(n);
  std::string cleaned;
  for (size_t i = 0; i < n; ++i) {
    if (source.is_null(i)) {
      values.append_null();
      errors.append_null();
      continue;
    }
    const std::string_view text = source.string_at(i);
    clean_number_text(text, pairs, cleaned);
    double v = 0;
    if (parse_clean_number(cleaned, v)) {
      if (number_text_loses_digits(cleaned)) {
        result.loses_digits = true;
        return result;
      }
      values.append(v);
      errors.append_null();
    } else {
      values.append_null();
      errors.append(text);
    }
  }
  result.values = values.finish();
  result.errors = errors.finish();
  return result;
}

std::optional<double> estimate_loss_percent(const Column& sample, const ReplacementPairs& pairs) {
  if (sample.dtype() != DType::String) return std::nullopt;
  const size_t len = sample.size();
  size_t non_blank = 0;
  size_t nulls_after = 0;
  std::string cleaned;
  for (size_t i = 0; i < len; ++i) {
    if (sample.is_null(i)) {
      ++nulls_after;
      continue;
    }
    const std::string_view text = sample.string_at(i);
    if (!is_blank(text)) ++non_blank;
    clean_number_text(text, pairs, cleaned);
    double v = 0;
    if (!parse_clean_number(cleaned, v)) ++nulls_after;
  }
  if (non_blank == 0) return std::nullopt;
  const size_t blanks_before = len - non_blank;
  const size_t lost = nulls_after > blanks_before ? nulls_after - blanks_before : 0;
  return static_cast<double>(lost) * 100.0 / static_cast<double>(non_blank);
}

}  // namespace gw
