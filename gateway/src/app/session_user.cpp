// Sessions and the signed-in user of a request.
#include "app/server.h"
#include "base/text/strings.h"
#include "config/settings.h"
#include "util/crypto.h"

namespace gw::app {

namespace {
// Ties a request to its session and user, and supplies its CSRF token. get_current_user loads the
// session, looks up its user id, and accepts the user only while the account is active and the
// session's pwd_print matches the print of the current password hash, so a changed hash ends older
// sessions. Without a session store, reading or saving a session gives an error.
constexpr const char* kSessionName = "gridwell-session";
// Changing the label ends every open session.
constexpr const char* kPrintLabel = "gridwell/session-password-print/v1";
}  // namespace

std::string password_print(const auth::User& u) {
  // Eight bytes of the digest become 16 hex digits, so the session can be tied to the password
  // hash without carrying it.
  return crypto::hex_lower(crypto::sha256_raw(u.password_hash + kPrintLabel).substr(0, 8));
}

Result<auth::Session> Server::get_session(const http::Request& req) const {
  if (!session_store) return make_error("session store is not configured");
  auto s = session_store->get(req, kSessionName);
  if (s.ok()) return s;
  // A session that cannot be read is replaced by a new one, which has no user id and so counts as
  // not signed in.
  return session_store->create(kSessionName);
}

Status Server::save_session(http::Request& req, const auth::Session& s) const {
  if (!session_store) return make_error("session store is not configured");
  return session_store->save(req, s);
}

void Server::clear_session(http::Request& req, auth::Session* s) const {
  if (!s) return;
  s->clear();
  s->options.max_age = -1;
  (void)save_session(req, *s);
}

Result<auth::User> Server::get_current_user(http::Request& req) const {
  if (!user_store) return make_error("user store is not configured");
  GW_ASSIGN_OR_RETURN(auth::Session sess, get_session(req));
  auto uid = sess.get_int64("user_id");
  if (!uid || *uid == 0) return make_error("not authenticated");
  auto user = user_store->get_by_id(*uid);
  if (!user.ok()) return make_error("not authenticated");
  if (!user->is_active) {
    clear_session(req, &sess);
    return make_error("account disabled");
  }
  // A session without a print compares as an empty string, never equal to 16 digits, and is ended.
  if (crypto::constant_time_equal(sess.get_string("pwd_print").value_or(""), password_print(*user))) return user;
  clear_session(req, &sess);
  return make_error("session expired");
}

int64_t Server::resolve_user_id(const http::Request& req) const { return auth::resolve_user_id(user_store.get(), req); }

bool is_csrf_token_shape(std::string_view token) {
  if (token.empty() || token.size() > 128) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string csrf_token(http::Request& req) {
  // A cookie can be planted by a sibling host: only a value of our tokens' shape is ever used.
  if (auto c = req.cookie("csrf"); c && is_csrf_token_shape(*c)) return *c;
  // A token made earlier in this request is not among its cookies yet; reusing it here avoids a
  // second, different Set-Cookie.
  if (req.ctx.csrf && is_csrf_token_shape(*req.ctx.csrf)) return *req.ctx.csrf;
  auto b = crypto::random_bytes(32);
  // Without random bytes the result is empty, which is_csrf_token_shape refuses.
  if (!b) return {};
  std::string token = crypto::base64url_encode(*b);
  std::string cookie = "csrf=" + token + "; Path=/; HttpOnly; SameSite=Strict";
  if (config::settings().server.session_secure || config::settings().server.use_tls) cookie += "; Secure";
  req.response_headers.add("Set-Cookie", cookie);
  req.ctx.csrf = token;
  return token;
}

}  // namespace gw::app
