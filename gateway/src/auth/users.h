// Accounts: whether authentication is on, which network is internal, and UserStore, the only code
// that reads or writes `users` and `email_confirmations`. API tokens are stored as SHA-256 digests
// and looked up by digest; the plain token is returned only by the operation that makes it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "http/types.h"

namespace gw::auth {

bool Enabled();
std::string InternalSubnet();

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
int64_t resolveUserID(UserStore* users, const http::Request& req);

class UserStore {
 public:
  UserStore(std::shared_ptr<db::Pool> pool, std::string driver) : db_(std::move(pool)), driver_(std::move(driver)) {}

  Result<User> GetByID(int64_t id);
  Result<User> GetByUsername(const std::string& name);
  Result<User> GetByEmail(const std::string& email);
  Result<User> GetByAPIToken(const std::string& token);

  Result<User> CreateUser(const std::string& name, const std::string& password, const std::string& role);
  Result<User> CreateUserWithEmail(const std::string& name, const std::string& email, const std::string& password,
                                   const std::string& role);
  Result<Registration> RegisterUser(const std::string& name, const std::string& email, const std::string& password);
  Result<Registration> RegisterUserWithIP(const std::string& name, const std::string& email,
                                          const std::string& password, const std::string& ip);
  Result<Registration> RegisterUserWithConsent(const std::string& name, const std::string& email,
                                               const std::string& password, const std::string& ip,
                                               const std::string& consent_at, const std::string& policy_version);
  Result<int64_t> CountRecentUsersByIP(const std::string& ip, const std::string& since);

  Result<std::string> CreateEmailConfirmation(int64_t user_id, const std::string& email);
  Result<bool> ConfirmEmailToken(const std::string& token);
  Status SetEmail(int64_t user_id, const std::string& email);
  Result<std::string> CreateEmailChangeRequest(int64_t user_id, const std::string& new_email);
  Result<std::pair<int64_t, std::string>> EmailChangeTarget(const std::string& token);
  Result<std::pair<int64_t, std::string>> ConfirmEmailChange(const std::string& token);

  Status UpdateProfile(int64_t user_id, const std::string& locale, const std::string& timezone);
  Status UpdateUser(int64_t user_id, const std::string& email, const std::string& role, const std::string& locale,
                    const std::string& timezone, bool is_active, const std::string& password);
  Status ChangePassword(int64_t user_id, const std::string& password);
  Status SetPassword(int64_t user_id, const std::string& password);
  Status UpdateUserMaxFileSize(int64_t user_id, int64_t mb);
  Result<std::string> RegenerateAPIToken(int64_t user_id);

  Result<std::vector<User>> ListUsers();
  Result<std::vector<User>> SearchUsers(const std::string& query);
  Result<std::vector<User>> ListWithFilter(const UserFilter& f, int64_t limit, int64_t offset);
  Result<int64_t> CountWithFilter(const UserFilter& f);
  Result<std::map<int64_t, UserSubscriptionInfo>> ListActiveSubscriptionsForUsers(const std::vector<int64_t>& ids);

  Status DeleteUser(int64_t user_id);
  struct AdminResult {
    std::string username;
    bool created = false;
  };
  Result<AdminResult> EnsureAdmin();

 private:
  Result<User> one(const std::string& where, const std::vector<db::Value>& args);
  Result<std::vector<User>> many(const std::string& tail, const std::vector<db::Value>& args);
  Result<std::optional<std::pair<int64_t, std::string>>> validToken(const std::string& token, int64_t* row_id);

  std::shared_ptr<db::Pool> db_;
  std::string driver_;
};

}  // namespace gw::auth
