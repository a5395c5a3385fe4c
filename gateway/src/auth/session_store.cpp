// Cookie encoding: base64url(JSON {"exp": unix, "v": {...}}) "." base64url(HMAC-SHA256).
#include "auth/session_store.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/crypto.h"

namespace gw::auth {

// Carries session values in a signed cookie, so the server holds nothing per session. save encodes
// a Session into a Set-Cookie field; get finds the cookie by name and hands it to decode, which
// checks signature, name and expiry before filling the values. Integers and texts live in separate
// maps, so a read through the wrong getter gives nullopt. A change to a Session stays local until
// save is called.
std::optional<int64_t> Session::get_int64(const std::string& k) const {
  auto it = ints_.find(k);
  if (it == ints_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Session::get_string(const std::string& k) const {
  auto it = strings_.find(k);
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

std::string Session::encode_values() const {
  nlohmann::json j = nlohmann::json::object();
  // The tag tells decode_values which map to fill: key "uid" holding 7 becomes {"uid":{"i64":7}}.
  for (const auto& [k, v] : ints_) j[k] = {{"i64", v}};
  for (const auto& [k, v] : strings_) j[k] = {{"str", v}};
  return j.dump();
}

bool Session::decode_values(const std::string& text) {
  // The last argument turns parse exceptions off; bad text then gives a value that is not an
  // object, and the session keeps its old values.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    // An entry of an unexpected shape is skipped and does not fail the whole session.
    if (!v.is_object()) continue;
    if (auto i = v.find("i64"); i != v.end() && i->is_number_integer()) ints_[it.key()] = i->get<int64_t>();
    else if (auto s = v.find("str"); s != v.end() && s->is_string()) strings_[it.key()] = s->get<std::string>();
  }
  return true;
}

Session SessionStore::create(const std::string& name) const {
  Session s(name);
  s.options = defaults_;
  return s;
}

std::string SessionStore::encode(const Session& s, int64_t now) const {
  // With now 1000 and max_age 604800, exp is 605800; a max_age of 0 or less gives now itself.
  nlohmann::json payload = {{"exp", now + (s.options.max_age > 0 ? s.options.max_age : 0)},
                            {"n", s.name()},
                            {"v", s.encode_values()}};
  std::string body = crypto::base64url_encode(payload.dump());
  return body + "." + crypto::base64url_encode(crypto::hmac_sha256_raw(secret_, body));
}

Result<Session> SessionStore::decode(const std::string& name, const std::string& cookie, int64_t now) const {
  size_t dot = cookie.find('.');
  if (dot == std::string::npos) return make_error("securecookie: the value is not valid");
  std::string body = cookie.substr(0, dot);
  auto mac = crypto::base64url_decode(cookie.substr(dot + 1));
  // The signature covers the base64url text as received, so it is checked before the body is
  // decoded or parsed.
  if (!mac || !crypto::constant_time_equal(*mac, crypto::hmac_sha256_raw(secret_, body))) {
    return make_error("securecookie: the value is not valid");
  }
  auto raw = crypto::base64url_decode(body);
  if (!raw) return make_error("securecookie: the value is not valid");
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  // The name is part of the signed payload, so a valid value copied under another cookie name is
  // refused.
  if (!j.is_object() || !j.contains("exp") || !j["exp"].is_number_integer() || !j.contains("v") ||
      !j["v"].is_string() || j.value("n", "") != name) {
    return make_error("securecookie: the value is not valid");
  }
  // A cookie whose exp equals now is still accepted.
  if (j["exp"].get<int64_t>() < now) return make_error("securecookie: expired timestamp");
  // The options come from the store's defaults, because the cookie does not carry them.
  Session s = create(name);
  if (!s.decode_values(j["v"].get<std::string>())) return make_error("securecookie: the value is not valid");
  s.is_new = false;
  return s;
}

Result<Session> SessionStore::get(const http::Request& req, const std::string& name) const {
  auto c = req.cookie(name);
  if (!c) return make_error("http: named cookie not present");
  return decode(name, *c, static_cast<int64_t>(std::time(nullptr)));
}

Status SessionStore::save(http::Request& req, const Session& s) const {
  const CookieOptions& o = s.options;
  // A negative max_age sends an empty value with Max-Age=0, which makes the browser drop the
  // cookie.
  std::string value = o.max_age < 0 ? "" : encode(s, static_cast<int64_t>(std::time(nullptr)));
  std::string c = fmt::format("{}={}; Path={}; Max-Age={}", s.name(), value, o.path, o.max_age < 0 ? 0 : o.max_age);
  if (o.http_only) c += "; HttpOnly";
  if (o.secure) c += "; Secure";
  if (!o.same_site.empty()) c += "; SameSite=" + o.same_site;
  req.response_headers.add("Set-Cookie", c);
  return {};
}

}  // namespace gw::auth
