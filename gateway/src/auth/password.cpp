// bcrypt via crypt_gensalt_rn + crypt_r; tokens from the OpenSSL random source.
#include "auth/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "util/crypto.h"

namespace gw::auth {

namespace {
// Hashes and checks passwords through the crypt interface and makes random tokens. hash_password
// builds a fresh salt for each call, and the resulting text carries that salt and the cost, so
// check_password needs nothing but the stored hash. generate_api_token puts a prefix before a
// generate_token result. Both crypt_r callers use failed, which covers a null pointer and a text
// starting with '*'.
bool failed(const char* out) { return !out || out[0] == '*'; }
}  // namespace

Result<std::string> hash_password(const std::string& password, int cost) {
  auto rnd = crypto::random_bytes(16);
  if (!rnd) return make_error("bcrypt: random source failed");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), rnd->data(), static_cast<int>(rnd->size()), salt,
                        sizeof salt)) {
    return make_error("bcrypt: cannot make salt");
  }
  // crypt_data is a large structure, hence the heap; it must be zeroed before its first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), salt, data.get());
  if (failed(out)) return make_error("bcrypt: hashing failed");
  return std::string(out);
}

bool check_password(const std::string& password, const std::string& hash) {
  if (hash.empty()) return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The stored hash serves as the salt argument, so crypt_r repeats its method, cost and salt.
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (failed(out)) return false;
  return crypto::constant_time_equal(out, hash);
}

Result<std::string> generate_token() {
  auto b = crypto::random_bytes(32);
  if (!b) return make_error("random source failed");
  return crypto::hex_lower(*b);
}

Result<std::string> generate_api_token() {
  auto t = generate_token();
  if (!t.ok()) return t.error();
  return std::string(kAPITokenPrefix) + *t;
}

std::string api_token_digest(std::string_view token) { return "sha256:" + crypto::sha256_hex(token); }

}  // namespace gw::auth
