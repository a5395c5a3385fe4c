// Jaro and Jaro–Winkler similarity over code points.
#include "preprocessing/transformer/fuzzy_match.h"

#include <algorithm>
#include <vector>

#include "base/text/utf8.h"

namespace gw {
namespace {

// Names are compared by their first kMaxChars characters: the measure is quadratic, and a header of
// a megabyte must not stall the renaming of a sheet.
constexpr size_t kMaxChars = 256;

std::u32string code_points(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count bounds the length and a huge text
  // reserves no more than kMaxChars.
  out.reserve(std::min(s.size(), kMaxChars));
  size_t i = 0;
  while (i < s.size() && out.size() < kMaxChars) {
    char32_t cp = 0;
    i += decode_utf8(s, i, cp);
    out += cp;
  }
  return out;
}

double jaro(const std::u32string& a, const std::u32string& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const size_t longer = std::max(a.size(), b.size());
  // Equal characters count as a match only within this distance of each other. The test keeps the
  // unsigned subtraction from wrapping when the longer text has one character.
  const size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
  std::vector<bool> a_used(a.size(), false);
  std::vector<bool> b_used(b.size(), false);
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t lo = i > window ? i - window : 0;
    const size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      // Each character of b is used at most once, so repeated letters cannot be counted twice.
      if (b_used[j] || a[i] != b[j]) continue;
      a_used[i] = true;
      b_used[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  size_t k = 0;
  // Walks the matched characters of both texts in order. Both sides have the same number of used
  // marks, so k finds one for every used a[i] and stays within b.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_used[i]) continue;
    while (!b_used[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  const double m = static_cast<double>(matches);
  // A swapped pair is counted at both its places, hence the half. MARTHA against MARHTA: window 2,
  // 6 matches, 2 differing places, t = 1, giving (1 + 1 + 5/6) / 3 = 0.944.
  const double t = static_cast<double>(transpositions) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

}  // namespace

double jaro_similarity(std::string_view a, std::string_view b) { return jaro(code_points(a), code_points(b)); }

double jaro_winkler_similarity(std::string_view a, std::string_view b) {
  const std::u32string ca = code_points(a);
  const std::u32string cb = code_points(b);
  const double sim = jaro(ca, cb);
  if (sim <= 0.7) return sim;
  size_t prefix = 0;
  while (prefix < 4 && prefix < ca.size() && prefix < cb.size() && ca[prefix] == cb[prefix]) ++prefix;
  // The gain is a share of what is missing to 1.0, so the result cannot pass 1.0: 0.944 with a
  // prefix of 3 becomes about 0.961.
  return sim + 0.1 * static_cast<double>(prefix) * (1.0 - sim);
}

}  // namespace gw
