// Signed-cookie sessions: the session's values travel in the cookie as JSON, followed by an
// HMAC-SHA256 over it with the server's secret; a cookie that does not verify, or has expired,
// is not accepted. Values are typed (64-bit integers and texts) so a user id stored in another
// form never reads as one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "http/types.h"
#include "base/result.h"

namespace gw::auth {

struct CookieOptions {
  std::string path = "/";
  int64_t max_age = 7 * 24 * 3600;  // below 0: the browser drops the cookie
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Lax";
};

class Session {
 public:
  explicit Session(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  bool is_new = true;
  CookieOptions options;

  void set_int64(const std::string& k, int64_t v) { ints_[k] = v; strings_.erase(k); }
  void set_string(const std::string& k, std::string v) { strings_[k] = std::move(v); ints_.erase(k); }
  std::optional<int64_t> get_int64(const std::string& k) const;
  std::optional<std::string> get_string(const std::string& k) const;
  void clear() { ints_.clear(); strings_.clear(); }

  std::string encode_values() const;
  bool decode_values(const std::string& json);

 private:
  std::string name_;
  std::map<std::string, int64_t> ints_;
  std::map<std::string, std::string> strings_;
};

class SessionStore {
 public:
  SessionStore(std::string secret, CookieOptions defaults) : secret_(std::move(secret)), defaults_(std::move(defaults)) {}

  // The request's session of that name; an error when the cookie is absent, forged or expired.
  Result<Session> get(const http::Request& req, const std::string& name) const;
  Session create(const std::string& name) const;
  // Writes the session's cookie into the answer's fields.
  Status save(http::Request& req, const Session& s) const;

  std::string encode(const Session& s, int64_t now) const;
  Result<Session> decode(const std::string& name, const std::string& cookie, int64_t now) const;

 private:
  std::string secret_;
  CookieOptions defaults_;
};

}  // namespace gw::auth
