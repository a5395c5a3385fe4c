// Password hashing with bcrypt ("$2b$", cost 10) through libxcrypt, and the account tokens:
// confirmation tokens (64 hex digits) and API tokens ("gw_u_" + 64 hex digits). API tokens are
// stored only as their SHA-256 digest; the plain token is shown once, when it is made.
#pragma once

#include <string>

#include "base/result.h"

namespace gw::auth {

inline constexpr int kBcryptCost = 10;
inline constexpr std::string_view kAPITokenPrefix = "gw_u_";

Result<std::string> hash_password(const std::string& password, int cost = kBcryptCost);
bool check_password(const std::string& password, const std::string& hash);

Result<std::string> generate_token();      // 64 lower-case hex digits
Result<std::string> generate_api_token();  // gw_u_ + 64 lower-case hex digits
// The form an API token is stored and looked up in: "sha256:" + hex digest.
std::string api_token_digest(std::string_view token);

}  // namespace gw::auth
