// Small cryptographic helpers over OpenSSL: SHA-256, HMAC-SHA256, the system random source,
// URL-safe Base64, lower-case hex, UUID v4 text and a constant-time comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gw::crypto {

std::string sha256_hex(std::string_view data);
std::string sha256_raw(std::string_view data);
std::string hmac_sha256_raw(std::string_view key, std::string_view data);

// n bytes from the cryptographic random source; nullopt when the source fails.
std::optional<std::string> random_bytes(size_t n);

std::string hex_lower(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);  // no padding
std::optional<std::string> base64url_decode(std::string_view text);

// A random version-4 UUID in its 36-character lower-case hyphenated form; nullopt on failure.
std::optional<std::string> uuid_v4();

// Equal length and equal bytes, in time independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace gw::crypto
