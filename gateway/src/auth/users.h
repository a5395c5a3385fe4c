// Accounts: whether authentication is on, which network is internal, and UserStore, the only code
// that reads or writes `users` and `email_confirmations`. API tokens are stored as SHA-256 digests
// and looked up by digest; the plain token is returned only by the operation that makes it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "db/db.h"
#include "http/types.h"

namespace gw::auth {

// How API callers authenticate: whether they must (auth.enabled) and the key that marks an
// internal caller (converter.internal_api_key; empty: no internal callers).
struct CallerSettings {
  bool enabled = false;
  std::string internal_api_key;

  static CallerSettings from(const config::Settings& s) { return {s.auth.enabled, s.conversions.internal_api_key}; }
};

struct User {
  int64_t id = 0;
  std::string username;
  std::string email;
  bool email_confirmed = false;
  std::string password_hash;  // never serialised
  std::string api_token;      // the stored digest; the plain token right after creation
  std::string role;
  bool is_active = false;
  bool must_change_password = false;
  std::string locale = "ru";
  std::string timezone = "Europe/Moscow";
  std::string registered_from_ip;
  std::string consent_at;  // empty when none
  std::string policy_version;
  int64_t max_file_size_mb = 0;
  std::string created_at;
};

struct UserFilter {
  std::string query;
  std::string role;
  std::optional<bool> is_active;
  std::optional<bool> email_confirmed;
  std::optional<bool> has_subscription;
  int64_t plan_id = 0;
  bool balance_non_zero = false;
};

struct UserSubscriptionInfo {
  int64_t user_id = 0;
  std::string plan_name;
  std::string status;
  std::string period_end;
  int64_t balance = 0;
};

struct Registration {
  User user;
  std::string confirmation_token;
};

// Rows that hold an API token as it was issued (the form other writers of this database keep it
// in) get its digest instead, so those tokens keep working; rows holding a digest are left alone.
// Returns how many rows changed. Safe at every start and with two processes starting together.
Result<int64_t> digest_stored_api_tokens(db::Executor& ex);

class UserStore;
// The user a request stands for: ctx.user_id when set above 0, else the owner of the X-API-Token
// it presents (through `users`, which may be null); 0 when neither.
int64_t resolve_user_id(UserStore* users, const http::Request& req);

class UserStore {
 public:
  UserStore(std::shared_ptr<db::Pool> pool, std::string driver) : db_(std::move(pool)), driver_(std::move(driver)) {}

  Result<User> get_by_id(int64_t id);
  Result<User> get_by_username(const std::string& name);
  Result<User> get_by_email(const std::string& email);
  Result<User> get_by_api_token(const std::string& token);

  Result<User> create_user(const std::string& name, const std::string& password, const std::string& role);
  Result<User> create_user_with_email(const std::string& name, const std::string& email, const std::string& password,
                                      const std::string& role);
  Result<Registration> register_user(const std::string& name, const std::string& email, const std::string& password);
  Result<Registration> register_user_with_ip(const std::string& name, const std::string& email,
                                             const std::string& password, const std::string& ip);
  Result<Registration> register_user_with_consent(const std::string& name, const std::string& email,
                                                  const std::string& password, const std::string& ip,
                                                  const std::string& consent_at, const std::string& policy_version);
  Result<int64_t> count_recent_users_by_ip(const std::string& ip, const std::string& since);

  Result<std::string> create_email_confirmation(int64_t user_id, const std::string& email);
  Result<bool> confirm_email_token(const std::string& token);
  Status set_email(int64_t user_id, const std::string& email);
  Result<std::string> create_email_change_request(int64_t user_id, const std::string& new_email);
  Result<std::pair<int64_t, std::string>> email_change_target(const std::string& token);
  Result<std::pair<int64_t, std::string>> confirm_email_change(const std::string& token);

  Status update_profile(int64_t user_id, const std::string& locale, const std::string& timezone);
  Status update_user(int64_t user_id, const std::string& email, const std::string& role, const std::string& locale,
                     const std::string& timezone, bool is_active, const std::string& password);
  Status change_password(int64_t user_id, const std::string& password);
  Status set_password(int64_t user_id, const std::string& password);
  Status update_user_max_file_size(int64_t user_id, int64_t mb);
  Result<std::string> regenerate_api_token(int64_t user_id);

  Result<std::vector<User>> list_users();
  Result<std::vector<User>> search_users(const std::string& query);
  Result<std::vector<User>> list_with_filter(const UserFilter& f, int64_t limit, int64_t offset);
  Result<int64_t> count_with_filter(const UserFilter& f);
  Result<std::map<int64_t, UserSubscriptionInfo>> list_active_subscriptions_for_users(const std::vector<int64_t>& ids);

  Status delete_user(int64_t user_id);
  struct AdminResult {
    std::string username;
    bool created = false;
    std::string api_token;  // the plain token of a created administrator: only here, never stored
  };
  // `initial_password` is auth.initial_admin_password; nothing is created when it is empty.
  Result<AdminResult> ensure_admin(const std::string& initial_password);

 private:
  Result<User> one(const std::string& where, const std::vector<db::Value>& args);
  Result<std::vector<User>> many(const std::string& tail, const std::vector<db::Value>& args);
  Result<std::optional<std::pair<int64_t, std::string>>> valid_token(const std::string& token, int64_t* row_id);

  std::shared_ptr<db::Pool> db_;
  std::string driver_;
};

}  // namespace gw::auth
