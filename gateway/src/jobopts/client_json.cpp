// Client JSON: the nesting check before parsing.
#include "jobopts/client_json.h"

#include "base/text/json_text.h"

namespace gw::jobopts {

namespace {

// Turns JSON text into a value or an error, with one template serving both the sorted and the
// insertion-ordered JSON type. The nesting check has to come before the parse, and parser
// exceptions end here as error results, so callers need no try block for malformed text.
template <class J>
Result<J> parse_bounded(std::string_view text) {
  if (auto deep = json_nesting_error(text)) return make_error(*deep);
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

std::optional<std::string> json_nesting_error(std::string_view text) {
  // The excess carries the offset that the message reports.
  auto deep = json_depth_excess(text, kMaxJsonNesting);
  if (!deep) return std::nullopt;
  return "json: nesting depth exceeds " + std::to_string(kMaxJsonNesting) + " at offset " + std::to_string(deep->offset);
}

Result<nlohmann::json> parse_client_json(std::string_view text) { return parse_bounded<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parse_client_ordered_json(std::string_view text) {
  return parse_bounded<nlohmann::ordered_json>(text);
}

}  // namespace gw::jobopts
