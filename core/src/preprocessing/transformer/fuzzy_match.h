// String similarity for matching source column names against anchor names. Texts are compared by
// their first 256 characters.
#pragma once

#include <string_view>

namespace gw {

// Jaro similarity over Unicode characters (1.0 for two empty texts, 0.0 when only one is empty).
double jaro_similarity(std::string_view a, std::string_view b);
// Jaro–Winkler: above 0.7 the common prefix of up to 4 characters raises the Jaro figure by
// 0.1 x prefix length x (1 - figure).
double jaro_winkler_similarity(std::string_view a, std::string_view b);

}  // namespace gw
