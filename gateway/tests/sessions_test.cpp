// Signed-cookie sessions and the signed-in user.
#include <gtest/gtest.h>

#include "app/server.h"
#include "auth/session_store.h"
#include "test_support.h"
#include "util/crypto.h"
#include "util/log.h"

namespace {

using namespace gw;

// Encoding and decoding take the time as an argument, so expiry is checked without waiting. Each
// refusal below changes one thing against the successful decode: the cookie text, the key, the
// session name or the time.
TEST(SessionStore, RoundTripTamperExpiryAndTypes) {
  auth::SessionStore store("key-1", {});
  auth::Session s = store.create("gridwell-session");
  s.set_int64("user_id", 42);
  s.set_string("pwd_print", "abc");
  std::string cookie = store.encode(s, 1000);
  auto back = store.decode("gridwell-session", cookie, 1001);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->get_int64("user_id"), 42);
  EXPECT_EQ(back->get_string("pwd_print"), "abc");
  EXPECT_FALSE(back->get_int64("pwd_print")) << "a text never reads as an id";
  EXPECT_FALSE(back->is_new);

  std::string tampered = cookie;
  // The replacement always differs from the character it overwrites: an 'A' becomes 'B', and
  // anything else becomes 'A'.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(store.decode("gridwell-session", tampered, 1001).ok());
  EXPECT_FALSE(auth::SessionStore("key-2", {}).decode("gridwell-session", cookie, 1001).ok());
  // The name is part of what is verified, so a cookie issued for one session cannot be presented
  // as another.
  EXPECT_FALSE(store.decode("other-name", cookie, 1001).ok());
  // The cookie was made at second 1000 and is read 8 days, or 691200 seconds, later.
  EXPECT_FALSE(store.decode("gridwell-session", cookie, 1000 + 8 * 24 * 3600).ok());
}

// Gives each test its own database, a server with authentication on and one user, "dana". The
// settings must be in place before new_server, and the schema before the user is created.
class SignedInUser : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture_for_tests(true);
    gwtest::reset_config({}, {{"AUTH_ENABLED", "true"}, {"SESSION_SECRET", "test-secret"}});
    pool = gwtest::schema_pool(dir.path());
    ASSERT_TRUE(pool);
    server = app::new_server({pool, "sqlite"});
    ASSERT_TRUE(server->user_store);
    auto u = server->user_store->create_user("dana", "pw1", "user");
    ASSERT_TRUE(u.ok());
    user = *u;
  }
  void TearDown() override { log::capture_for_tests(false); }

  // Signs the cookie with the server's own store and the current time, because get_current_user
  // takes no instant. The caller chooses the print, which is how an outdated session is imitated.
  http::Request with_session(int64_t uid, const std::string& print) {
    auth::Session s = server->session_store->create("gridwell-session");
    s.set_int64("user_id", uid);
    s.set_string("pwd_print", print);
    auto req = gwtest::make_request("GET", "/");
    req.headers.add("Cookie", "gridwell-session=" + server->session_store->encode(s, std::time(nullptr)));
    return req;
  }

  // Declared first and so destroyed last: the pool and the server use a database file inside this
  // directory.
  gwtest::TempDir dir;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<app::Server> server;
  auth::User user;
};

TEST_F(SignedInUser, SessionFollowsPasswordAndAccountState) {
  auto req = with_session(user.id, app::password_print(user));
  auto cur = server->get_current_user(req);
  ASSERT_TRUE(cur.ok()) << cur.error().message();
  EXPECT_EQ(cur->username, "dana");

  ASSERT_TRUE(server->user_store->change_password(user.id, "pw2").ok());
  // The local user still holds the data from before the password change, so its print no longer
  // matches the stored account. The session is refused and its cookie is cleared through
  // Max-Age=0.
  auto stale = with_session(user.id, app::password_print(user));
  EXPECT_EQ(server->get_current_user(stale).error().message(), "session expired");
  EXPECT_NE(stale.response_headers.value("Set-Cookie").find("gridwell-session=; Path=/; Max-Age=0"), std::string::npos);

  // The user is read again so that the print matches the new password. Only the disabled flag is
  // then left as a reason to refuse.
  auto fresh = *server->user_store->get_by_id(user.id);
  ASSERT_TRUE(server->user_store->update_user(user.id, "", "user", "", "", false, "").ok());
  auto disabled = with_session(user.id, app::password_print(fresh));
  EXPECT_EQ(server->get_current_user(disabled).error().message(), "account disabled");

  auto nobody = gwtest::make_request("GET", "/");
  EXPECT_EQ(server->get_current_user(nobody).error().message(), "not authenticated");
  auto forged = gwtest::make_request("GET", "/");
  forged.headers.add("Cookie", "gridwell-session=forged.value");
  // A cookie that fails verification gives the same answer as no cookie at all.
  EXPECT_EQ(server->get_current_user(forged).error().message(), "not authenticated");
}

// Sources are tried in order: a user id already in the context wins over the token header, which
// is trimmed before the lookup, and 0 means nobody was found.
TEST_F(SignedInUser, ResolveUserIdAndCsrfToken) {
  auto req = gwtest::make_request("POST", "/api/v1/convert");
  EXPECT_EQ(server->resolve_user_id(req), 0);
  req.headers.add("X-API-Token", "  " + user.api_token + " ");
  EXPECT_EQ(server->resolve_user_id(req), user.id);
  req.ctx.user_id = 77;
  EXPECT_EQ(server->resolve_user_id(req), 77);

  auto page = gwtest::make_request("GET", "/");
  // The second call must reuse the first token even though the request carried no cookie.
  // Otherwise two forms on one page would hold different tokens, and a second Set-Cookie would be
  // sent.
  std::string t1 = app::csrf_token(page), t2 = app::csrf_token(page);
  EXPECT_EQ(t1.size(), 43u);
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(page.response_headers.values("Set-Cookie").size(), 1u);
  EXPECT_EQ(app::password_print(user).size(), 16u);
}

TEST(Sessions, WithoutStoresTheErrorsSaySo) {
  log::capture_for_tests(true);
  // Drops the settings made by the fixture above, whose secret would otherwise still apply here.
  gwtest::reset_config();
  app::Server bare;
  auto req = gwtest::make_request("GET", "/");
  EXPECT_EQ(bare.get_session(req).error().message(), "session store is not configured");
  EXPECT_EQ(bare.get_current_user(req).error().message(), "user store is not configured");
  // Without a configured secret a random key is made: sessions work, CSRF stays off.
  auto s = app::new_server({nullptr, "sqlite"});
  EXPECT_TRUE(s->session_store);
  auto post = gwtest::make_request("POST", "/api/v1/validate");
  post.headers.add("Cookie", "gridwell-session=x");
  post.headers.add("x-job-options", R"({"read":{"format":"csv"}})");
  // The request has a session cookie but no CSRF token, so status 200 shows that the check is off.
  EXPECT_EQ(s->handler(post).status, 200);
  log::capture_for_tests(false);
}

}  // namespace
