// UserStore statements. Every statement uses "?" placeholders; the pool rewrites them per dialect.
#include "auth/users.h"

#include <ctime>

#include "auth/password.h"
#include "base/text/strings.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/timefmt.h"

namespace gw::auth {

namespace {

// Keeps user accounts, their e-mail confirmations and a view of their subscriptions in SQL tables.
// Look-ups of whole users go through one or many, which select kProjection and turn each row into
// a User with scan_user. Methods that make an API token return it in plain form and store its
// digest, so look-ups digest the given token first. E-mail tokens are made by the two create
// methods, judged by valid_token and marked used by the confirm methods, in one transaction with
// the change to the user.
const char* kProjection =
    "id, username, email, email_confirmed, password_hash, api_token, role, is_active, must_change_password, "
    "locale, timezone, registered_from_ip, created_at, consent_at, policy_version, max_file_size_mb";

// The indexes follow the column order of kProjection, from 0 for id to 15 for max_file_size_mb. A
// column added or moved there must be added or moved here as well.
User scan_user(const db::Row& r) {
  User u;
  u.id = r.get_int(0);
  u.username = r.get_string(1);
  u.email = r.get_string(2);
  u.email_confirmed = r.get_bool(3);
  u.password_hash = r.get_string(4);
  u.api_token = r.get_string(5);
  u.role = r.get_string(6);
  u.is_active = r.get_bool(7);
  u.must_change_password = r.get_bool(8);
  // The default replaces NULL only; an empty locale or timezone in the table is passed on as
  // empty.
  u.locale = r.is_null(9) ? "ru" : r.get_string(9);
  u.timezone = r.is_null(10) ? "Europe/Moscow" : r.get_string(10);
  u.registered_from_ip = r.get_string(11);
  u.created_at = r.get_string(12);
  u.consent_at = r.get_string(13);
  u.policy_version = r.get_string(14);
  u.max_file_size_mb = r.get_int(15);
  return u;
}

// Drops the row count, so an UPDATE or DELETE that matches no row still counts as success.
Status st(const Result<db::ExecResult>& r) {
  if (!r.ok()) return r.error();
  return {};
}

// The text is in UTC, 86400 seconds ahead, and is read back by valid_token through parse_db_time.
std::string expiry_in_24h() { return timefmt::utc_text(std::time(nullptr) + 24 * 3600); }

// Lower-cases the query to match the LOWER() around the columns: "Ann" becomes "%ann%", and an
// empty query becomes "%%", which matches every text.
std::string like_pattern(const std::string& q) {
  std::string p(1, '%');  // appended piecewise: GCC 12 warns falsely (-Wrestrict) on "%" + s + "%"
  p += str::lower_utf8(q);
  p.push_back('%');
  return p;
}

}  // namespace

// Replaces API tokens still stored in plain form by their digests and returns how many rows
// changed. The prefix "sha256:" is 7 characters long, and SQL substr counts from 1, so rows
// already converted are not selected and a repeated run leaves them alone.
Result<int64_t> digest_stored_api_tokens(db::Executor& ex) {
  auto rows = ex.query(
      "SELECT id, api_token FROM users WHERE api_token IS NOT NULL AND api_token <> '' AND "
      "substr(api_token, 1, 7) <> 'sha256:'");
  if (!rows.ok()) return rows.error();
  int64_t changed = 0;
  for (const auto& r : *rows) {
    std::string token = r.get_string(1);
    // Conditional on the value read, so a token regenerated meanwhile is not overwritten.
    auto res = ex.exec("UPDATE users SET api_token = ? WHERE id = ? AND api_token = ?",
                       {api_token_digest(token), r.get_int(0), token});
    if (!res.ok()) return res.error();
    // Adds 0 for a row whose token changed after the SELECT, as the UPDATE then matches nothing.
    changed += res->rows_affected;
  }
  return changed;
}

// A user id already set in the request context wins over the X-API-Token header. The result 0
// means no user: a missing store, an empty header and a failed look-up all end there.
int64_t resolve_user_id(UserStore* users, const http::Request& req) {
  if (req.ctx.user_id && *req.ctx.user_id > 0) return *req.ctx.user_id;
  std::string token(str::trim(req.header("X-API-Token")));
  if (users && !token.empty()) {
    if (auto u = users->get_by_api_token(token); u.ok()) return u->id;
  }
  return 0;
}

// The where text goes into the SQL as it is, so it must be fixed text from this class; values
// belong in args, one for each "?" in order.
Result<User> UserStore::one(const std::string& where, const std::vector<db::Value>& args) {
  auto row = db_->query_row(std::string("SELECT ") + kProjection + " FROM users WHERE " + where, args);
  if (!row.ok()) return row.error();
  return scan_user(*row);
}

// The tail holds whatever follows the table name, such as WHERE, ORDER BY or LIMIT. No match gives
// an empty vector here, while one reports a missing row as an error.
Result<std::vector<User>> UserStore::many(const std::string& tail, const std::vector<db::Value>& args) {
  auto rows = db_->query(std::string("SELECT ") + kProjection + " FROM users " + tail, args);
  if (!rows.ok()) return rows.error();
  std::vector<User> out;
  for (const auto& r : *rows) out.push_back(scan_user(r));
  return out;
}

Result<User> UserStore::get_by_id(int64_t id) { return one("id = ?", {id}); }
Result<User> UserStore::get_by_username(const std::string& name) { return one("username = ?", {name}); }

Result<User> UserStore::get_by_email(const std::string& email) {
  // Registration without an e-mail stores an empty text, so an empty argument would otherwise
  // match such an account.
  if (email.empty()) return make_error("user not found");
  return one("LOWER(email) = LOWER(?)", {email});
}

Result<User> UserStore::get_by_api_token(const std::string& token) {
  // The column holds digests, so the plain token must be converted before it can match.
  std::string digest = api_token_digest(token);
  auto u = one("api_token = ?", {digest});
  if (!u.ok()) return u;
  // The look-up is by digest already; the explicit comparison keeps the check constant-time.
  if (!crypto::constant_time_equal(u->api_token, digest)) return make_error(std::string(db::kNoRows));
  return u;
}

Result<User> UserStore::create_user(const std::string& name, const std::string& password, const std::string& role) {
  return create_user_with_email(name, "", password, role);
}

Result<User> UserStore::create_user_with_email(const std::string& name, const std::string& email,
                                               const std::string& password, const std::string& role) {
  // Checked before hashing, so a taken name does not cost a bcrypt run.
  if (get_by_username(name).ok()) return make_error("пользователь с таким логином уже существует");
  GW_ASSIGN_OR_RETURN(std::string hash, hash_password(password));
  GW_ASSIGN_OR_RETURN(std::string token, generate_api_token());
  std::string mail(str::trim(email));
  // An e-mail that is empty or only spaces is stored as NULL, not as an empty text.
  db::Value email_v = mail.empty() ? db::Value(db::Null{}) : db::Value(mail);
  GW_ASSIGN_OR_RETURN(
      int64_t id,
      db::insert_and_return_id(
          *db_,
          "INSERT INTO users (username, email, password_hash, api_token, role, is_active, must_change_password, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {name, email_v, hash, api_token_digest(token), role, true, false, timefmt::utc_now()}));
  // Reading the row back fills in the columns that the INSERT leaves to the database. Its
  // api_token is the digest, so the plain token is put in its place for the caller.
  auto u = get_by_id(id);
  if (u.ok()) u->api_token = token;  // shown once
  return u;
}

Result<Registration> UserStore::register_user(const std::string& name, const std::string& email,
                                              const std::string& password) {
  // The empty consent time is stored as NULL, while the empty address and policy version are
  // stored as empty texts.
  return register_user_with_consent(name, email, password, "", "", "");
}

Result<Registration> UserStore::register_user_with_ip(const std::string& name, const std::string& email,
                                                      const std::string& password, const std::string& ip) {
  return register_user_with_consent(name, email, password, ip, "", "");
}

// The two shorter register methods end here. The role is fixed to "user" and the e-mail starts
// unconfirmed; unlike create_user_with_email, this path also checks that the e-mail is free and
// stores it untrimmed.
Result<Registration> UserStore::register_user_with_consent(const std::string& name, const std::string& email,
                                                           const std::string& password, const std::string& ip,
                                                           const std::string& consent_at,
                                                           const std::string& policy_version) {
  if (get_by_username(name).ok()) return make_error("user already exists");
  if (!email.empty() && get_by_email(email).ok()) return make_error("email already registered");
  GW_ASSIGN_OR_RETURN(std::string hash, hash_password(password));
  GW_ASSIGN_OR_RETURN(std::string token, generate_api_token());
  db::Value consent = consent_at.empty() ? db::Value(db::Null{}) : db::Value(consent_at);
  GW_ASSIGN_OR_RETURN(
      int64_t id,
      db::insert_and_return_id(
          *db_,
          "INSERT INTO users (username, email, email_confirmed, password_hash, api_token, role, is_active, "
          "registered_from_ip, consent_at, policy_version, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {name, email, false, hash, api_token_digest(token), std::string("user"), true, ip, consent, policy_version,
           timefmt::utc_now()}));
  Registration reg;
  // An account without an e-mail gets no confirmation token, and its absence is not an error.
  if (!email.empty()) {
    GW_ASSIGN_OR_RETURN(reg.confirmation_token, create_email_confirmation(id, email));
  }
  GW_ASSIGN_OR_RETURN(reg.user, get_by_id(id));
  // The row read back holds the digest; this is the caller's only chance to get the plain token.
  reg.user.api_token = token;
  return reg;
}

Result<int64_t> UserStore::count_recent_users_by_ip(const std::string& ip, const std::string& since) {
  // The bound is inclusive: a user created exactly at since is counted.
  auto row = db_->query_row("SELECT COUNT(*) FROM users WHERE registered_from_ip = ? AND created_at >= ?", {ip, since});
  if (!row.ok()) return row.error();
  return row->get_int(0);
}

// Leaves earlier tokens of the user usable, unlike create_email_change_request, which retires
// them.
Result<std::string> UserStore::create_email_confirmation(int64_t user_id, const std::string& email) {
  GW_ASSIGN_OR_RETURN(std::string token, generate_token());
  GW_RETURN_IF_ERROR(st(db_->exec(
      "INSERT INTO email_confirmations (user_id, email, token, expires_at) VALUES (?, ?, ?, ?)",
      {user_id, email, token, expiry_in_24h()})));
  return token;
}

// A valid token's (user id, e-mail); nullopt when not found, used or expired.
Result<std::optional<std::pair<int64_t, std::string>>> UserStore::valid_token(const std::string& token,
                                                                              int64_t* row_id) {
  auto row = db_->query_row("SELECT id, user_id, email, expires_at, used FROM email_confirmations WHERE token = ?",
                            {token});
  if (!row.ok()) return std::optional<std::pair<int64_t, std::string>>();
  auto exp = timefmt::parse_db_time(row->get_string(3));
  // An expiry that cannot be parsed counts as expired. A token is still good in the very second it
  // expires, since only a later time fails.
  if (row->get_bool(4) || !exp || static_cast<double>(std::time(nullptr)) > *exp) {
    return std::optional<std::pair<int64_t, std::string>>();
  }
  // row_id is optional: confirm_email_token needs it to mark the row, while email_change_target
  // passes nullptr.
  if (row_id) *row_id = row->get_int(0);
  return std::optional<std::pair<int64_t, std::string>>(std::make_pair(row->get_int(1), row->get_string(2)));
}

Result<bool> UserStore::confirm_email_token(const std::string& token) {
  int64_t row_id = 0;
  GW_ASSIGN_OR_RETURN(auto valid, valid_token(token, &row_id));
  if (!valid) return make_error("invalid or expired confirmation token");
  // Both updates share a transaction, so the token is not spent without the e-mail being
  // confirmed, nor the other way round. Each failed step rolls back before it returns.
  GW_ASSIGN_OR_RETURN(auto tx, db_->begin());
  if (auto r = tx->exec("UPDATE users SET email_confirmed = ? WHERE id = ?", {true, valid->first}); !r.ok()) {
    (void)tx->rollback();
    return r.error();
  }
  if (auto r = tx->exec("UPDATE email_confirmations SET used = ? WHERE id = ?", {true, row_id}); !r.ok()) {
    (void)tx->rollback();
    return r.error();
  }
  GW_RETURN_IF_ERROR(tx->commit());
  return true;
}

// The confirmed flag belongs to the old address, so it is cleared together with the change.
Status UserStore::set_email(int64_t user_id, const std::string& email) {
  return st(db_->exec("UPDATE users SET email = ?, email_confirmed = ? WHERE id = ?", {email, false, user_id}));
}

Result<std::string> UserStore::create_email_change_request(int64_t user_id, const std::string& new_email) {
  GW_ASSIGN_OR_RETURN(std::string token, generate_token());
  // Marks all the user's unused tokens as used, so only the newest request can be confirmed. The
  // new token is made first; if the random source fails, the old ones stay usable.
  GW_RETURN_IF_ERROR(st(db_->exec("UPDATE email_confirmations SET used = ? WHERE user_id = ? AND used = ?",
                                  {true, user_id, false})));
  GW_RETURN_IF_ERROR(st(db_->exec(
      "INSERT INTO email_confirmations (user_id, email, token, expires_at) VALUES (?, ?, ?, ?)",
      {user_id, new_email, token, expiry_in_24h()})));
  return token;
}

// Only looks: the token stays unused, so a caller can show the target address and confirm later.
Result<std::pair<int64_t, std::string>> UserStore::email_change_target(const std::string& token) {
  GW_ASSIGN_OR_RETURN(auto valid, valid_token(token, nullptr));
  if (!valid) return make_error("invalid or expired confirmation token");
  return *valid;
}

Result<std::pair<int64_t, std::string>> UserStore::confirm_email_change(const std::string& token) {
  GW_ASSIGN_OR_RETURN(auto target, email_change_target(token));
  // The address may have been taken since the request was made. A match on the same user is
  // allowed, for example when only the letter case changes, because get_by_email ignores case.
  if (auto other = get_by_email(target.second); other.ok() && other->id != target.first) {
    return make_error("email already registered");
  }
  // The new address is written already confirmed, as the token was issued for that address.
  // Marking the token in the same transaction keeps it from being used again after a successful
  // change.
  GW_ASSIGN_OR_RETURN(auto tx, db_->begin());
  if (auto r = tx->exec("UPDATE users SET email = ?, email_confirmed = ? WHERE id = ?",
                        {target.second, true, target.first});
      !r.ok()) {
    (void)tx->rollback();
    return r.error();
  }
  if (auto r = tx->exec("UPDATE email_confirmations SET used = ? WHERE token = ?", {true, token}); !r.ok()) {
    (void)tx->rollback();
    return r.error();
  }
  GW_RETURN_IF_ERROR(tx->commit());
  return target;
}

Status UserStore::update_profile(int64_t user_id, const std::string& locale, const std::string& timezone) {
  // Stores both values as given; the defaults for empty ones are applied in update_user, not here.
  return st(db_->exec("UPDATE users SET locale = ?, timezone = ? WHERE id = ?", {locale, timezone, user_id}));
}

Status UserStore::update_user(int64_t user_id, const std::string& email, const std::string& role,
                              const std::string& locale, const std::string& timezone, bool is_active,
                              const std::string& password) {
  std::string loc = locale.empty() ? "ru" : locale;
  std::string tz = timezone.empty() ? "Europe/Moscow" : timezone;
  // An empty password means keep the current one, so this statement leaves the hash and the
  // must_change_password flag untouched.
  if (password.empty()) {
    return st(db_->exec("UPDATE users SET email = ?, role = ?, locale = ?, timezone = ?, is_active = ? WHERE id = ?",
                        {email, role, loc, tz, is_active, user_id}));
  }
  GW_ASSIGN_OR_RETURN(std::string hash, hash_password(password));
  // A new password also clears must_change_password, so the user is not asked to replace it.
  return st(db_->exec(
      "UPDATE users SET email = ?, role = ?, locale = ?, timezone = ?, is_active = ?, password_hash = ?, "
      "must_change_password = ? WHERE id = ?",
      {email, role, loc, tz, is_active, hash, false, user_id}));
}

// Meets a pending demand for a new password by clearing the flag; set_password replaces the hash
// but leaves the flag as it is.
Status UserStore::change_password(int64_t user_id, const std::string& password) {
  GW_ASSIGN_OR_RETURN(std::string hash, hash_password(password));
  return st(db_->exec("UPDATE users SET password_hash = ?, must_change_password = ? WHERE id = ?",
                      {hash, false, user_id}));
}

Status UserStore::set_password(int64_t user_id, const std::string& password) {
  GW_ASSIGN_OR_RETURN(std::string hash, hash_password(password));
  return st(db_->exec("UPDATE users SET password_hash = ? WHERE id = ?", {hash, user_id}));
}

Status UserStore::update_user_max_file_size(int64_t user_id, int64_t mb) {
  // Negative limits are stored as 0, so -5 becomes 0 and 20 stays 20.
  return st(db_->exec("UPDATE users SET max_file_size_mb = ? WHERE id = ?", {mb < 0 ? int64_t{0} : mb, user_id}));
}

Result<std::string> UserStore::regenerate_api_token(int64_t user_id) {
  GW_ASSIGN_OR_RETURN(std::string token, generate_api_token());
  // Overwriting the digest ends the old token at once, since look-ups compare with this column.
  GW_RETURN_IF_ERROR(st(db_->exec("UPDATE users SET api_token = ? WHERE id = ?", {api_token_digest(token), user_id})));
  return token;
}

// The id breaks ties between users created at the same time, so the order stays stable.
Result<std::vector<User>> UserStore::list_users() { return many("ORDER BY created_at DESC, id DESC", {}); }

Result<std::vector<User>> UserStore::search_users(const std::string& query) {
  std::string p = like_pattern(query);
  // The pattern is passed twice because each "?" takes its own argument, one for the name and one
  // for the e-mail.
  return many("WHERE LOWER(username) LIKE ? OR LOWER(COALESCE(email, '')) LIKE ? ORDER BY created_at DESC, id DESC",
              {p, p});
}

namespace {
// The id selection shared by the filtered list and count.
std::string build_user_filter(const UserFilter& f, std::vector<db::Value>* args) {
  // Values must be pushed in the order their "?" appear in the text, as the two are matched by
  // position. The caller may append more arguments only for placeholders that come after this
  // selection.
  std::string from = "users u";
  // An always-true start lets each condition begin with AND, whichever filters are set.
  std::string where = "1=1";
  if (!f.query.empty()) {
    where += " AND (LOWER(u.username) LIKE ? OR LOWER(COALESCE(u.email, '')) LIKE ?)";
    args->push_back(like_pattern(f.query));
    args->push_back(like_pattern(f.query));
  }
  if (!f.role.empty()) {
    where += " AND u.role = ?";
    args->push_back(f.role);
  }
  // An unset option means no filter, while a set false selects inactive users; testing the value
  // instead would lose that difference.
  if (f.is_active) {
    where += " AND u.is_active = ?";
    args->push_back(*f.is_active);
  }
  if (f.email_confirmed) {
    where += " AND u.email_confirmed = ?";
    args->push_back(*f.email_confirmed);
  }
  if (f.has_subscription || f.plan_id > 0 || f.balance_non_zero) {
    // The status test sits in the join, not in WHERE, so users without an active subscription stay
    // in the result with a NULL s.id. That is what the false case of has_subscription selects.
    from += " LEFT JOIN subscriptions s ON s.user_id = u.id AND s.status = 'active'";
    if (f.has_subscription) where += *f.has_subscription ? " AND s.id IS NOT NULL" : " AND s.id IS NULL";
    if (f.plan_id > 0) {
      where += " AND s.plan_id = ?";
      args->push_back(f.plan_id);
    }
    // This also drops users without an active subscription, because NULL > 0 is not true.
    if (f.balance_non_zero) where += " AND s.balance_cents > 0";
  }
  return "SELECT u.id FROM " + from + " WHERE " + where;
}
}  // namespace

Result<std::vector<User>> UserStore::list_with_filter(const UserFilter& f, int64_t limit, int64_t offset) {
  std::vector<db::Value> args;
  std::string ids = build_user_filter(f, &args);
  // LIMIT and OFFSET stand after the inner selection, so their values go last. With only a role
  // filter the arguments are role, limit, offset.
  args.push_back(limit);
  args.push_back(offset);
  // IN keeps a user single even if the join yields the same id twice, so pages hold no duplicates.
  return many("WHERE id IN (" + ids + ") ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", args);
}

// Uses the same selection as list_with_filter, so the total agrees with the pages for the same
// filter.
Result<int64_t> UserStore::count_with_filter(const UserFilter& f) {
  std::vector<db::Value> args;
  std::string ids = build_user_filter(f, &args);
  auto row = db_->query_row("SELECT COUNT(*) FROM users WHERE id IN (" + ids + ")", args);
  if (!row.ok()) return row.error();
  return row->get_int(0);
}

Result<std::map<int64_t, UserSubscriptionInfo>> UserStore::list_active_subscriptions_for_users(
    const std::vector<int64_t>& ids) {
  std::map<int64_t, UserSubscriptionInfo> out;
  // Without ids the statement would contain "IN ()", which many SQL dialects reject.
  if (ids.empty()) return out;
  std::string ph;
  std::vector<db::Value> args;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Three ids give "?, ?, ?", with one argument pushed for each.
    ph += i ? ", ?" : "?";
    args.push_back(ids[i]);
  }
  // The left join keeps a subscription whose plan row is gone, with an empty plan name. Users
  // without an active subscription are simply absent from the map.
  auto rows = db_->query(
      "SELECT s.user_id, COALESCE(p.name, ''), s.status, s.current_period_end, s.balance_cents FROM subscriptions s "
      "LEFT JOIN plans p ON p.id = s.plan_id WHERE s.status = 'active' AND s.user_id IN (" + ph + ")",
      args);
  if (!rows.ok()) return rows.error();
  for (const auto& r : *rows) {
    // A missing period end fails the whole call, not just this user's entry.
    if (r.is_null(3)) return make_error("sql: Scan error on column index 3, name \"current_period_end\": NULL");
    UserSubscriptionInfo info{r.get_int(0), r.get_string(1), r.get_string(2), r.get_string(3), r.get_int(4)};
    out[info.user_id] = info;
  }
  return out;
}

// Reads the number of active admins and the user's role before deleting. With two active admins
// one can be deleted; with one left, deleting an admin is refused. An unknown id ends with the
// error of the role query, before the DELETE.
Status UserStore::delete_user(int64_t user_id) {
  auto admins = db_->query_row("SELECT COUNT(*) FROM users WHERE role = 'admin' AND is_active = ?", {true});
  if (!admins.ok()) return admins.error();
  auto role = db_->query_row("SELECT role FROM users WHERE id = ?", {user_id});
  if (!role.ok()) return role.error();
  if (role->get_string(0) == "admin" && admins->get_int(0) <= 1) return make_error("cannot delete the last active admin");
  return st(db_->exec("DELETE FROM users WHERE id = ?", {user_id}));
}

Result<UserStore::AdminResult> UserStore::ensure_admin(const std::string& initial_password) {
  auto count = db_->query_row("SELECT COUNT(*) FROM users");
  if (!count.ok()) return count.error();
  // Any existing user, admin or not, stops the creation, so calling this at each start does not
  // add a second account.
  if (count->get_int(0) > 0) return AdminResult{};
  const std::string& password = initial_password;
  // Without an initial password no account is made, and the caller gets the same default result as
  // when users exist.
  if (password.empty()) return AdminResult{};
  GW_ASSIGN_OR_RETURN(std::string hash, hash_password(password));
  GW_ASSIGN_OR_RETURN(std::string token, generate_api_token());
  // The account is active at once but has must_change_password set, so the initial password is
  // meant for the first login only.
  GW_RETURN_IF_ERROR(st(db_->exec(
      "INSERT INTO users (username, password_hash, api_token, role, is_active, must_change_password, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {std::string("admin"), hash, api_token_digest(token), std::string("admin"), true, true, timefmt::utc_now()})));
  log::line("[auth] создан администратор по умолчанию (admin); при первом входе требуется смена пароля");
  // The plain token leaves only through this result; the table holds just its digest.
  return AdminResult{"admin", true, token};
}

}  // namespace gw::auth
