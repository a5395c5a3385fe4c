// Option look-ups of the write context.
#include "formats/writers/writer.h"

namespace gw {

const Json* WriteContext::option(std::string_view key) const {
  return json_member(json_object_at(config, "/write/options"), key);
}

std::optional<std::string> WriteContext::option_string(std::string_view key) const {
  const Json* v = option(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> WriteContext::option_bool(std::string_view key) const {
  const Json* v = option(key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<uint64_t> WriteContext::option_u64(std::string_view key) const {
  return json_u64_at(option(key), "");
}

}  // namespace gw
