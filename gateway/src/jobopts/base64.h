// Base64 with the standard alphabet and padding (RFC 4648 §4), as job options and stored
// configurations use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw::jobopts {

std::string base64_encode(std::string_view bytes);
// Strict decoding: padding required, no white space; nullopt with the reason in *why on failure.
std::optional<std::string> base64_decode(std::string_view text, std::string* why = nullptr);

}  // namespace gw::jobopts
