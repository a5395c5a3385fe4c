// Client JSON: the nesting check before parsing.
#include "api/client_json.h"

#include "base/text/json_text.h"

namespace gw::api {

namespace {

// Measures nesting depth on the raw text before nlohmann builds a tree, so input that is too deep
// costs no recursion or allocation there. Both public parsers share this template and differ only
// in whether objects keep document order; parser exceptions become error results.
template <class J>
Result<J> parseBounded(std::string_view text) {
  if (auto deep = jsonNestingError(text)) return make_error(*deep);
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

std::optional<std::string> jsonNestingError(std::string_view text) {
  auto deep = json_depth_excess(text, kMaxJsonNesting);
  if (!deep) return std::nullopt;
  return "json: nesting depth exceeds " + std::to_string(kMaxJsonNesting) + " at offset " + std::to_string(deep->offset);
}

Result<nlohmann::json> parseClientJson(std::string_view text) { return parseBounded<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parseClientOrderedJson(std::string_view text) {
  return parseBounded<nlohmann::ordered_json>(text);
}

}  // namespace gw::api
