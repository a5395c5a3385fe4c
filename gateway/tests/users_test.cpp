// User store: tokens stored as digests, bcrypt, look-ups, confirmation tokens, guards.
#include <gtest/gtest.h>

#include <regex>

#include "auth/password.h"
#include "auth/users.h"
#include "test_support.h"
#include "util/log.h"
#include "util/timefmt.h"

namespace {

using namespace gw::auth;
using gw::Status;

class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gwtest::reset_config();
    gw::log::capture_for_tests(true);
    pool = gwtest::schema_pool(dir.path());
    ASSERT_TRUE(pool);
    store = std::make_unique<UserStore>(pool, "sqlite");
  }
  void TearDown() override { gw::log::capture_for_tests(false); }

  gwtest::TempDir dir;
  std::shared_ptr<gw::db::Pool> pool;
  std::unique_ptr<UserStore> store;
};

TEST_F(UserStoreTest, TokensArePrefixedShownOnceAndStoredAsDigests) {
  auto u = store->create_user("alice", "pa55word", "user");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_TRUE(std::regex_match(u->api_token, std::regex("gw_u_[0-9a-f]{64}")));
  auto stored = pool->query_row("SELECT api_token, password_hash FROM users WHERE id = ?", {u->id});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->get_string(0), api_token_digest(u->api_token));
  EXPECT_EQ(stored->get_string(0).find(u->api_token), std::string::npos);
  EXPECT_EQ(stored->get_string(1).substr(0, 7), "$2b$10$");
  EXPECT_TRUE(check_password("pa55word", stored->get_string(1)));
  EXPECT_FALSE(check_password("pa55worD", stored->get_string(1)));

  auto found = store->get_by_api_token(u->api_token);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, u->id);
  EXPECT_FALSE(store->get_by_api_token(stored->get_string(0)).ok()) << "the digest is not a token";
  auto none = store->get_by_api_token("gw_u_" + std::string(64, '0'));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(gw::db::is_no_rows(none.error()));

  auto fresh = store->regenerate_api_token(u->id);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(store->get_by_api_token(u->api_token).ok());
  EXPECT_TRUE(store->get_by_api_token(*fresh).ok());
  EXPECT_EQ(store->create_user("alice", "x", "user").error().message(), "пользователь с таким логином уже существует");
}

// A database whose rows hold tokens as issued: after the start-up pass every token still signs in,
// only digests are stored, and a second pass changes nothing.
TEST_F(UserStoreTest, TokensStoredAsIssuedAreDigestedAndKeepWorking) {
  const std::string plain = "gw_u_" + std::string(64, 'a');
  const std::string other = "legacy-token";
  for (const auto& [name, token] : std::vector<std::pair<std::string, std::string>>{{"bob", plain}, {"carol", other}}) {
    ASSERT_TRUE(pool->exec("INSERT INTO users (username, password_hash, api_token, role, is_active) VALUES (?, 'x', ?, "
                           "'user', ?)",
                           {name, token, true})
                    .ok());
  }
  ASSERT_TRUE(pool->exec("INSERT INTO users (username, password_hash, role, is_active) VALUES ('dave', 'x', 'user', ?)",
                         {true})
                  .ok());
  auto alice = store->create_user("alice", "pa55word", "user");
  ASSERT_TRUE(alice.ok());
  EXPECT_FALSE(store->get_by_api_token(plain).ok()) << "refused before the pass";

  auto changed = digest_stored_api_tokens(*pool);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(*changed, 2);
  for (const auto& [name, token] :
       std::vector<std::pair<std::string, std::string>>{{"bob", plain}, {"carol", other}, {"alice", alice->api_token}}) {
    auto u = store->get_by_api_token(token);
    ASSERT_TRUE(u.ok()) << name;
    EXPECT_EQ(u->username, name);
  }
  auto stored = pool->query("SELECT COUNT(*) FROM users WHERE api_token IN (?, ?)", {plain, other});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)[0].get_int(0), 0);
  auto dave = store->get_by_username("dave");
  ASSERT_TRUE(dave.ok());
  EXPECT_EQ(dave->api_token, "");
  EXPECT_EQ(*digest_stored_api_tokens(*pool), 0);
}

TEST_F(UserStoreTest, RegistrationAndEmailConfirmation) {
  auto reg = store->register_user_with_ip("bob", "Bob@Example.com", "pw", "203.0.113.9");
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_TRUE(std::regex_match(reg->confirmation_token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(store->get_by_email("bob@example.COM")->id, reg->user.id);
  EXPECT_FALSE(store->get_by_username("BOB").ok());
  EXPECT_EQ(store->get_by_email("").error().message(), "user not found");
  EXPECT_EQ(store->register_user("bob", "", "pw").error().message(), "user already exists");
  EXPECT_EQ(store->register_user("bob2", "bob@example.com", "pw").error().message(), "email already registered");
  EXPECT_EQ(*store->count_recent_users_by_ip("203.0.113.9", "2000-01-01 00:00:00"), 1);

  auto ok = store->confirm_email_token(reg->confirmation_token);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(store->get_by_id(reg->user.id)->email_confirmed);
  EXPECT_EQ(store->confirm_email_token(reg->confirmation_token).error().message(),
            "invalid or expired confirmation token");

  // Only the newest change request confirms; an expired token never does.
  auto t1 = store->create_email_change_request(reg->user.id, "one@example.com");
  auto t2 = store->create_email_change_request(reg->user.id, "two@example.com");
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_FALSE(store->confirm_email_change(*t1).ok());
  auto changed = store->confirm_email_change(*t2);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->second, "two@example.com");
  auto t3 = store->create_email_confirmation(reg->user.id, "x@example.com");
  ASSERT_TRUE(pool->exec("UPDATE email_confirmations SET expires_at = ? WHERE token = ?",
                         {gw::timefmt::utc_text(std::time(nullptr) - 1), *t3})
                  .ok());
  EXPECT_FALSE(store->confirm_email_token(*t3).ok());

  auto other = store->register_user("carol", "carol@example.com", "pw");
  auto steal = store->create_email_change_request(other->user.id, "two@example.com");
  EXPECT_EQ(store->confirm_email_change(*steal).error().message(), "email already registered");
}

TEST_F(UserStoreTest, UpdatesFiltersAndAdminGuards) {
  auto a = store->create_user("admin1", "pw", "admin");
  auto u = store->create_user("plain", "pw", "user");
  ASSERT_TRUE(a.ok() && u.ok());
  ASSERT_TRUE(store->update_user_max_file_size(u->id, -5).ok());
  EXPECT_EQ(store->get_by_id(u->id)->max_file_size_mb, 0);
  ASSERT_TRUE(store->update_user(u->id, "p@example.com", "user", "", "", false, "").ok());
  auto after = store->get_by_id(u->id);
  EXPECT_EQ(after->locale, "ru");
  EXPECT_EQ(after->timezone, "Europe/Moscow");
  EXPECT_FALSE(after->is_active);

  Status refused = store->delete_user(a->id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot delete the last active admin");
  auto a2 = store->create_user("admin2", "pw", "admin");
  EXPECT_TRUE(store->delete_user(a->id).ok());
  EXPECT_TRUE(store->delete_user(u->id).ok());

  ASSERT_TRUE(pool->exec("INSERT INTO subscriptions (user_id, plan_id, status, current_period_end, balance_cents) "
                         "VALUES (?, 1, 'active', '2030-01-01 00:00:00', 10)",
                         {a2->id})
                  .ok());
  auto b = store->create_user("nosub", "pw", "user");
  UserFilter f;
  f.has_subscription = false;
  auto list = store->list_with_filter(f, 10, 0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].username, "nosub");
  f.has_subscription = true;
  EXPECT_EQ(*store->count_with_filter(f), 1);
  UserFilter q;
  q.query = "NOS";
  EXPECT_EQ(*store->count_with_filter(q), 1);
  auto subs = store->list_active_subscriptions_for_users({a2->id, b->id});
  ASSERT_TRUE(subs.ok());
  EXPECT_EQ(subs->size(), 1u);
  EXPECT_TRUE(store->list_active_subscriptions_for_users({})->empty());
}

TEST_F(UserStoreTest, EnsureAdminOnlyOnEmptyTableAndNeverLogsThePassword) {
  EXPECT_FALSE(store->ensure_admin(gw::config::settings().auth.initial_admin_password)->created) << "no initial password configured";
  gwtest::reset_config({{"auth.initial_admin_password", gw::config::Value(std::string("Init-Secret-1"))}});
  gw::log::capture_for_tests(true);
  auto r = store->ensure_admin(gw::config::settings().auth.initial_admin_password);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->username, "admin");
  EXPECT_EQ(gw::log::captured().find("Init-Secret-1"), std::string::npos);
  // The plain token is handed back once; the store keeps only its digest, under which it is found.
  ASSERT_EQ(r->api_token.size(), 69u);
  EXPECT_EQ(store->get_by_api_token(r->api_token)->username, "admin");
  EXPECT_EQ(gw::log::captured().find(r->api_token), std::string::npos);
  auto admin = store->get_by_username("admin");
  EXPECT_TRUE(admin->must_change_password);
  EXPECT_EQ(admin->role, "admin");
  EXPECT_FALSE(store->ensure_admin(gw::config::settings().auth.initial_admin_password)->created);
}

}  // namespace
