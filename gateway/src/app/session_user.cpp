// Sessions and the signed-in user of a request.
#include "app/server.h"
#include "config/config.h"
#include "util/crypto.h"
#include "base/text/strings.h"

namespace gw::app {

namespace {
constexpr const char* kSessionName = "gridwell-session";
// Changing the label ends every open session.
constexpr const char* kPrintLabel = "gridwell/session-password-print/v1";
}  // namespace

std::string passwordPrint(const auth::User& u) {
  return crypto::hex_lower(crypto::sha256_raw(u.password_hash + kPrintLabel).substr(0, 8));
}

Result<auth::Session> Server::getSession(const http::Request& req) const {
  if (!SessionStore) return make_error("session store is not configured");
  auto s = SessionStore->Get(req, kSessionName);
  if (s.ok()) return s;
  return SessionStore->New(kSessionName);
}

Status Server::saveSession(http::Request& req, const auth::Session& s) const {
  if (!SessionStore) return make_error("session store is not configured");
  return SessionStore->Save(req, s);
}

void Server::clearSession(http::Request& req, auth::Session* s) const {
  if (!s) return;
  s->clear();
  s->options.max_age = -1;
  (void)saveSession(req, *s);
}

Result<auth::User> Server::getCurrentUser(http::Request& req) const {
  if (!UserStore) return make_error("user store is not configured");
  GW_ASSIGN_OR_RETURN(auth::Session sess, getSession(req));
  auto uid = sess.get_int64("user_id");
  if (!uid || *uid == 0) return make_error("not authenticated");
  auto user = UserStore->GetByID(*uid);
  if (!user.ok()) return make_error("not authenticated");
  if (!user->is_active) {
    clearSession(req, &sess);
    return make_error("account disabled");
  }
  if (crypto::constant_time_equal(sess.get_string("pwd_print").value_or(""), passwordPrint(*user))) return user;
  clearSession(req, &sess);
  return make_error("session expired");
}

int64_t Server::resolveUserID(const http::Request& req) const {
  if (req.ctx.user_id && *req.ctx.user_id > 0) return *req.ctx.user_id;
  std::string token(str::trim(req.header("X-API-Token")));
  if (UserStore && !token.empty()) {
    if (auto u = UserStore->GetByAPIToken(token); u.ok()) return u->id;
  }
  return 0;
}

std::string csrfToken(http::Request& req) {
  if (auto c = req.cookie("csrf"); c && !c->empty()) return *c;
  if (req.ctx.csrf && !req.ctx.csrf->empty()) return *req.ctx.csrf;
  auto b = crypto::random_bytes(32);
  if (!b) return {};
  std::string token = crypto::base64url_encode(*b);
  auto& c = config::cfg();
  std::string cookie = "csrf=" + token + "; Path=/; HttpOnly; SameSite=Strict";
  if (c.get_bool("server.session_secure") || c.get_bool("server.use_tls")) cookie += "; Secure";
  req.response_headers.add("Set-Cookie", cookie);
  req.ctx.csrf = token;
  return token;
}

}  // namespace gw::app
