// init_schema, the migration ledger and the sixteen named schema migrations, and the SQLite
// column catch-up. Every statement is idempotent, so a failed start carries on at the next one.
#include "db/schema.h"

#include <cmath>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/schema_internal.h"
#include "util/log.h"
#include "base/text/strings.h"
#include "util/timefmt.h"

namespace gw::db {

namespace {

Error wrapf(const Error& e, const std::string& ctx) { return e.wrap(ctx); }

// For statements where success is all that matters; the affected-row count is dropped.
Status exec_status(Executor& ex, const std::string& sql, const std::vector<Value>& args = {}) {
  auto r = ex.exec(sql, args);
  if (!r.ok()) return r.error();
  return {};
}

// Column adds that return the database error unwrapped (the steps that issue their own ALTERs).
// Returns true in *all_ok when every definition went through or was a duplicate.
Status add_columns_raw(Executor& ex, const std::string& driver, const std::string& table,
                       const std::vector<std::string>& defs) {
  for (const auto& d : defs) {
    std::string def = dialect(d, driver);
    // Splits at the first space: "currency TEXT DEFAULT 'RUB'" gives the column "currency" and the
    // rest "TEXT DEFAULT 'RUB'". A definition without a space is a bare column name with an empty
    // rest.
    size_t sp = def.find(' ');
    std::string col = def.substr(0, sp), rest = sp == std::string::npos ? "" : def.substr(sp + 1);
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so a repeated add fails there with a
    // duplicate-column error. The check below lets that one error pass and goes on with the next
    // definition.
    std::string sql = driver == kPostgres ? fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS {} {}", table, col, rest)
                                          : fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, col, rest);
    auto r = ex.exec(sql);
    if (!r.ok() && !is_duplicate_column_error(&r.error())) return r.error();
  }
  return {};
}

// The table name and definitions are moved into the closure because it lives on in the static
// migration list. `wrapped` chooses whether a failure names the table and column (add_columns) or
// returns the bare database error (add_columns_raw).
MigrationStep columns_step(std::string table, std::vector<std::string> defs, bool wrapped) {
  return [table = std::move(table), defs = std::move(defs), wrapped](Executor& ex, const std::string& driver) {
    return wrapped ? add_columns(ex, driver, table, defs) : add_columns_raw(ex, driver, table, defs);
  };
}

// Fills in the period length and the price paid for rows where period_months is still 0. The
// computed length is at least 1, so an updated row is not picked again. Rows skipped below keep
// their 0 and are looked at again on the next run.
Status migrate_subscription_period_economics(Executor& ex, const std::string&) {
  auto rows = ex.query(
      "SELECT s.id, s.current_period_start, s.current_period_end, p.price_cents, p.discount_json "
      "FROM subscriptions s JOIN plans p ON p.id = s.plan_id WHERE s.period_months = 0");
  if (!rows.ok()) return rows.error();
  struct Upd {
    int64_t id, months, paid;
  };
  std::vector<Upd> updates;
  for (const auto& r : *rows) {
    int64_t price = r.get_int(3);
    // Without a positive price and both period ends there is nothing to compute from.
    if (price <= 0 || r.is_null(1) || r.is_null(2)) continue;
    auto start = timefmt::parse_db_time(r.get_string(1));
    auto end = timefmt::parse_db_time(r.get_string(2));
    // Unparseable times and periods that end at or before their start are skipped, so
    // period_economics sees a positive duration.
    if (!start || !end || !(*end > *start)) continue;
    std::string discount = r.get_string(4);
    // Dividing by 3600 turns the difference from seconds into hours. A NULL discount is passed as
    // a null pointer, which means full price.
    PeriodEconomics pe = period_economics((*end - *start) / 3600.0, price, r.is_null(4) ? nullptr : &discount);
    updates.push_back({r.get_int(0), pe.months, pe.paid});
  }
  for (const auto& u : updates) {
    auto r = ex.exec(
        "UPDATE subscriptions SET period_months = ?, period_paid_cents = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?",
        {u.months, u.paid, u.id});
    if (!r.ok()) return r.error();
  }
  return {};
}

Status migrate_subscription_balance_origin(Executor& ex, const std::string& driver) {
  // The columns have to exist before the UPDATE below names them.
  GW_RETURN_IF_ERROR(add_columns(ex, driver, "subscriptions",
                                 {"last_plan_change_at TIMESTAMP", "balance_topup_cents INTEGER DEFAULT 0"}));
  // Treats an existing balance as topped up. Rows whose balance_topup_cents is already non-zero
  // are left alone, so a repeated run does not overwrite them.
  return exec_status(ex,
                     "UPDATE subscriptions SET balance_topup_cents = balance_cents "
                     "WHERE balance_topup_cents = 0 AND balance_cents > 0");
}

// SQLite refuses ADD COLUMN with UNIQUE, so there api_token is added as plain text and a unique
// index enforces the rule. Both databases let several NULLs coexist under a unique constraint, so
// users without a token do not collide.
Status migrate_user_security_columns(Executor& ex, const std::string& driver) {
  std::vector<std::string> defs = {
      "email_confirmed BOOLEAN DEFAULT false", "must_change_password BOOLEAN DEFAULT false",
      "locale TEXT DEFAULT 'ru'",              "timezone TEXT DEFAULT 'Europe/Moscow'",
      "registered_from_ip TEXT",               "max_file_size_mb INTEGER NOT NULL DEFAULT 0",
      driver == kPostgres ? "api_token TEXT UNIQUE" : "api_token TEXT"};
  GW_RETURN_IF_ERROR(add_columns_raw(ex, driver, "users", defs));
  if (driver != kPostgres) {
    return exec_status(ex, "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_api_token_unique ON users(api_token)");
  }
  return {};
}

Status migrate_payment_applied_backfill(Executor& ex, const std::string&) {
  // The pattern matches the JSON as text, so it finds "applied":true written without a space after
  // the colon. created_at stands in for the unknown time of application. Rows that already have
  // applied_at are untouched, which makes a repeat harmless.
  return exec_status(ex,
                     "UPDATE payments SET applied_at = created_at WHERE applied_at IS NULL AND metadata LIKE ?",
                     {std::string("%\"applied\":true%")});
}

Status reword_plan_feature_has_api(Executor& ex, const std::string&) {
  const std::string from = "API-ключи и вебхуки", to = "Фоновые задания и вебхуки";
  // The new wording does not contain the old one, so a changed row no longer matches the LIKE and
  // a second run finds nothing to do.
  Status st = exec_status(ex, "UPDATE plans SET features_json = REPLACE(features_json, ?, ?) WHERE features_json LIKE ?",
                          {from, to, "%" + from + "%"});
  if (!st.ok()) return st.error().wrap("reword plan features");
  return {};
}

}  // namespace

// Turns a period's length and a monthly price into whole months and the total paid in cents. A
// missing, malformed or unsuitable discount table does not raise an error; the price simply stays
// undiscounted.
PeriodEconomics period_economics(double hours, int64_t price_cents, const std::string* discount_json) {
  PeriodEconomics pe;
  // Rounds to the nearest month of 30.44 days. 90 days is 2.96 months and gives 3; 45 days is 1.48
  // and gives 1; 46 days is 1.51 and gives 2.
  pe.months = static_cast<int64_t>(std::floor(hours / 24.0 / 30.44 + 0.5));
  // Ten days would round to 0, which would make the price zero and leave the row looking
  // unprocessed to the migration that selects period_months = 0.
  if (pe.months < 1) pe.months = 1;
  int64_t base = price_cents * pe.months;
  pe.paid = base;
  if (discount_json && !discount_json->empty()) {
    // With exceptions turned off, bad JSON yields a discarded value. That is not an object, so the
    // discount is skipped.
    auto j = nlohmann::json::parse(*discount_json, nullptr, false);
    bool all_int = j.is_object();
    if (all_int) {
      // One value that is not an integer voids the whole table: {"3": 10, "12": "20"} gives no
      // discount for 3 months either.
      for (const auto& [k, v] : j.items()) {
        if (!v.is_number_integer()) all_int = false;
      }
    }
    if (all_int) {
      int64_t d = 0;
      // Keys are month counts written as strings and must match exactly. At 1000 cents a month for
      // 3 months, {"3": 10} gives 90 * 3000 / 100 = 2700; with no "3" key the total stays 3000.
      auto it = j.find(std::to_string(pe.months));
      if (it != j.end()) d = it->get<int64_t>();
      // Percentages outside 1 to 99 are ignored, so a discount cannot make the period free or
      // raise its price. The product is formed before the division, and a fraction of a cent is
      // dropped: 15% off 999 gives 849.
      if (d >= 1 && d <= 99) pe.paid = ((100 - d) * base) / 100;
    }
  }
  return pe;
}

// Built once on first use, in the order of table_defs(). init_schema takes the first name for its
// error text when it fails before any table has been created.
const std::vector<std::string>& table_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& t : table_defs()) n.push_back(t.name);
    return n;
  }();
  return names;
}

// List order is run order: payment_columns, for instance, adds the applied_at and metadata columns
// that payment_applied_backfill then uses. The names are the keys stored in app_migrations, so
// renaming an entry makes it count as a new migration there.
const std::vector<NamedMigration>& schema_migrations() {
  static const std::vector<NamedMigration> migrations = {
      {"schema:subscription_limits",
       columns_step("subscriptions",
                    {"max_file_size_mb INTEGER DEFAULT 0", "max_files_per_month INTEGER DEFAULT 0",
                     "period_months INTEGER DEFAULT 0", "period_paid_cents INTEGER DEFAULT 0"},
                    false)},
      {"schema:subscription_period_economics", migrate_subscription_period_economics},
      {"schema:subscription_balance_origin", migrate_subscription_balance_origin},
      {"schema:plan_metadata",
       columns_step("plans",
                    {"currency TEXT DEFAULT 'RUB'", "description TEXT DEFAULT ''", "short_description TEXT DEFAULT ''",
                     "is_featured BOOLEAN DEFAULT false", "sort_order INTEGER DEFAULT 0",
                     "trial_days INTEGER DEFAULT 0", "discount_json TEXT DEFAULT '{}'"},
                    false)},
      {"schema:user_security_columns", migrate_user_security_columns},
      {"schema:payment_columns",
       columns_step(
           "payments",
           {"target_plan_id INTEGER", "target_months INTEGER DEFAULT 0", "description TEXT DEFAULT ''",
            "metadata TEXT DEFAULT '{}'", "product_kind TEXT DEFAULT ''", "product_plan TEXT DEFAULT ''",
            "product_external_ref TEXT DEFAULT ''", "applied_at {TS}", "provider_payment_id TEXT DEFAULT ''",
            "refunded_cents INTEGER DEFAULT 0", "refund_status TEXT DEFAULT ''", "refund_method TEXT DEFAULT ''",
            "refund_reason TEXT DEFAULT ''", "provider_refund_id TEXT DEFAULT ''", "refunded_at {TS}"},
           false)},
      {"schema:payment_applied_backfill", migrate_payment_applied_backfill},
      {"schema:payment_refund_period",
       columns_step("payments",
                    {"period_start {TS}", "period_end {TS}", "period_quota INTEGER DEFAULT 0",
                     "period_months INTEGER DEFAULT 0", "sub_before TEXT DEFAULT ''"},
                    true)},
      {"schema:api_key_rate_limit", columns_step("api_keys", {"max_requests_per_minute INTEGER DEFAULT 0"}, false)},
      {"schema:analysis_consent",
       columns_step("analysis_requests", {"consent_at {TS}", "consent_policy_version TEXT DEFAULT ''"}, true)},
      {"schema:converter_backend_columns", columns_step("async_jobs", {"converter_backend TEXT"}, true)},
      {"schema:converter_registry_columns",
       [](Executor& ex, const std::string& driver) -> Status {
         // Two tables are involved, which columns_step cannot express. A failure on users returns
         // before async_jobs is touched.
         GW_RETURN_IF_ERROR(add_columns(ex, driver, "users", {"converter_backend_id INTEGER DEFAULT 0"}));
         return add_columns(ex, driver, "async_jobs", {"converter_backend_id INTEGER DEFAULT 0"});
       }},
      {"schema:user_consent_columns", columns_step("users", {"consent_at {TS}", "policy_version TEXT"}, true)},
      {"schema:log_reject_columns", columns_step("logs",
                                                 {"reject_stage TEXT", "reject_limit_mb INTEGER DEFAULT 0",
                                                  "reject_file_size_bytes INTEGER DEFAULT 0"},
                                                 true)},
      {"schema:user_webhook_columns", columns_step("users", {"webhook_disabled BOOLEAN DEFAULT false"}, true)},
      {"schema:plan_features_async_wording", reword_plan_feature_has_api},
  };
  return migrations;
}

// Recognises the error by its lower-cased text: SQLite reports "duplicate column name", PostgreSQL
// "already exists". The second phrase also fits other kinds of objects, so the function belongs
// after an ADD COLUMN and not after arbitrary statements. A null pointer means no error and gives
// false.
bool is_duplicate_column_error(const Error* e) {
  if (!e) return false;
  std::string m = str::lower(e->message());
  return str::contains(m, "duplicate column") || str::contains(m, "already exists");
}

// Stops at the first real failure and names the column in the error, as in "add column
// users.consent_at". Columns that are already present count as done, so a partly applied list can
// be run again from the start.
Status add_columns(Executor& ex, const std::string& driver, const std::string& table,
                   const std::vector<std::string>& definitions) {
  for (const auto& d : definitions) {
    std::string def = dialect(d, driver);
    size_t sp = def.find(' ');
    std::string col = def.substr(0, sp), rest = sp == std::string::npos ? "" : def.substr(sp + 1);
    std::string sql = driver == kPostgres ? fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS {} {}", table, col, rest)
                                          : fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, col, rest);
    // On SQLite a failed ALTER undoes just that statement, so the transaction opened by
    // init_schema stays usable after a duplicate. PostgreSQL would abort an open transaction at
    // any error, but IF NOT EXISTS keeps an existing column from being one.
    auto r = ex.exec(sql);
    if (!r.ok() && !is_duplicate_column_error(&r.error())) {
      return wrapf(r.error(), fmt::format("add column {}.{}", table, col));
    }
  }
  return {};
}

// The primary key on name is what the ON CONFLICT (name) clause in mark_migration_applied needs;
// without a unique constraint there, the insert would be rejected.
std::string migration_table_schema(const std::string& driver) {
  return dialect("CREATE TABLE IF NOT EXISTS app_migrations (name TEXT PRIMARY KEY, applied_at {TS} DEFAULT "
                 "CURRENT_TIMESTAMP)",
                 driver);
}

// Needs app_migrations to exist, so both callers create it first. COUNT(*) returns one row even
// when nothing matches, so an unknown name gives false and not a missing row.
Result<bool> migration_applied(Executor& ex, const std::string& name) {
  auto row = ex.query_row("SELECT COUNT(*) FROM app_migrations WHERE name = ?", {name});
  if (!row.ok()) return row.error();
  return row->get_int(0) > 0;
}

Status mark_migration_applied(Executor& ex, const std::string& name) {
  // ON CONFLICT DO NOTHING: a second process that raced us to the same name is not an error.
  return exec_status(ex, "INSERT INTO app_migrations (name, applied_at) VALUES (?, ?) ON CONFLICT (name) DO NOTHING",
                     {name, timefmt::utc_now()});
}

// Runs the step on every call, even when the name is already in the ledger; the ledger decides
// just whether to record and log it. Steps passed here must therefore be repeatable, and a column
// that has gone missing is added again at the next start. For work that should not be repeated
// there is apply_data_migration_once.
Status apply_schema_migration(Executor& ex, const std::string& driver, const std::string& name,
                              const MigrationStep& step) {
  if (Status st = exec_status(ex, migration_table_schema(driver)); !st.ok())
    return wrapf(st.error(), "create app_migrations");
  if (Status st = step(ex, driver); !st.ok()) return wrapf(st.error(), "migration " + name);
  auto applied = migration_applied(ex, name);
  if (!applied.ok()) return wrapf(applied.error(), "check migration " + name);
  // Reached after the step has succeeded, so a failed step leaves no mark.
  if (!*applied) {
    if (Status st = mark_migration_applied(ex, name); !st.ok()) return wrapf(st.error(), "mark migration " + name);
    log::line("[db] схемная миграция отмечена как применённая: " + name);
  }
  return {};
}

// Unlike apply_schema_migration, consults the ledger before running the step and returns early if
// the name is there.
Status apply_data_migration_once(Executor& ex, const std::string& driver, const std::string& name,
                                 const MigrationStep& step) {
  if (Status st = exec_status(ex, migration_table_schema(driver)); !st.ok())
    return wrapf(st.error(), "create app_migrations");
  auto applied = migration_applied(ex, name);
  if (!applied.ok()) return wrapf(applied.error(), "check migration " + name);
  if (*applied) return {};
  if (Status st = step(ex, driver); !st.ok()) return wrapf(st.error(), "migration " + name);
  // The mark follows the step. If recording it fails, the step runs again next time unless the
  // caller's transaction undid its work, so a step should tolerate that.
  if (Status st = mark_migration_applied(ex, name); !st.ok()) return wrapf(st.error(), "mark migration " + name);
  log::line("[db] миграция данных применена: " + name);
  return {};
}

// Creates tables, then runs the migrations, then builds indexes. CREATE TABLE IF NOT EXISTS leaves
// an older table as it is, so its newer columns come from the migrations. An index on such a
// column would fail if it were created earlier.
Status init_schema_on(Executor& ex, const std::string& driver) {
  for (const auto& t : table_defs()) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + t.name + " (" + dialect(t.columns, driver) + ")";
    if (Status st = exec_status(ex, sql); !st.ok()) return wrapf(st.error(), "create table " + t.name);
  }
  for (const auto& m : schema_migrations()) {
    if (Status st = apply_schema_migration(ex, driver, m.name, m.step); !st.ok()) {
      return wrapf(st.error(), "migrate " + m.name);
    }
  }
  for (const auto& t : table_defs()) {
    for (const auto& ix : t.indexes) {
      // The trailing space in "UNIQUE " keeps both forms well spaced: "CREATE UNIQUE INDEX ..." or
      // "CREATE INDEX ...".
      std::string sql = fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})", ix.unique ? "UNIQUE " : "", ix.name,
                                    t.name, ix.columns);
      if (Status st = exec_status(ex, sql); !st.ok()) return wrapf(st.error(), "create index on " + t.name);
    }
  }
  return {};
}

// Takes a lock suited to the database, then runs init_schema_on under it. On SQLite the whole run
// is one transaction and a failed step undoes it. On PostgreSQL there is no surrounding
// transaction, so statements that succeeded before a failure stay in place.
Status init_schema(Pool& pool, const std::string& driver) {
  if (driver != kPostgres) {
    // One write transaction taken up front (BEGIN IMMEDIATE waits through the busy timeout): two
    // processes starting on one file take turns instead of failing on a lock upgrade. Every
    // statement is idempotent, so a rolled-back attempt is simply redone at the next start.
    auto conn = pool.pin();
    if (!conn.ok()) return wrapf(conn.error(), "create table " + table_names().front());
    if (Status st = exec_status(**conn, "BEGIN IMMEDIATE"); !st.ok()) {
      return wrapf(st.error(), "create table " + table_names().front());
    }
    // Must use the pinned connection: the transaction belongs to it, and a statement sent through
    // the pool could land on another connection and wait for the write lock held here.
    Status st = init_schema_on(**conn, driver);
    if (!st.ok()) {
      (void)(*conn)->exec("ROLLBACK");
      return st;
    }
    if (Status c = exec_status(**conn, "COMMIT"); !c.ok()) return wrapf(c.error(), "commit schema");
    return {};
  }
  // PostgreSQL's catalog is not safe against two concurrent CREATE TABLE IF NOT EXISTS of one name;
  // an advisory lock held on one pinned connection makes a second starting process wait its turn.
  auto conn = pool.pin();
  if (!conn.ok()) return wrapf(conn.error(), "create table " + table_names().front());
  // Processes exclude each other only if they use the same key, so changing it would let an old
  // and a new build set up the schema at the same time.
  constexpr int64_t kSchemaLockKey = 0x67726964;  // "grid"
  if (Status st = exec_status(**conn, "SELECT pg_advisory_lock(?)", {kSchemaLockKey}); !st.ok()) {
    return wrapf(st.error(), "schema lock");
  }
  // The status is kept and returned after the unlock, so the lock is released on failure too. It
  // belongs to the session, and the session goes back to the pool; without the unlock, a second
  // process would wait for as long as that connection stayed open.
  Status st = init_schema_on(**conn, driver);
  (void)(*conn)->exec("SELECT pg_advisory_unlock(?)", {kSchemaLockKey});
  return st;
}

Result<std::set<std::string>> sqlite_table_columns(Executor& ex, const std::string& table) {
  auto rows = ex.query("PRAGMA table_info(" + table + ")");
  if (!rows.ok()) return rows.error();
  std::set<std::string> cols;
  for (const auto& r : *rows) {
    // A table_info row has six fields, with the column name at index 1; shorter rows are ignored.
    if (r.cols.size() < 6) continue;
    cols.insert(r.get_string(1));
  }
  return cols;
}

// Reads the columns each listed table has and adds the missing ones, without using the migration
// ledger. The tables must already exist: for an absent one the set comes back empty and the first
// ALTER fails.
Status migrate_sqlite(Executor& ex) {
  // SQLite's ADD COLUMN accepts neither UNIQUE nor a CURRENT_TIMESTAMP default, so new entries
  // have to keep to plain types and constant defaults.
  static const std::map<std::string, std::map<std::string, std::string>> catchup = {
      {"async_jobs",
       {{"webhook_url", "TEXT"}, {"api_key", "TEXT"}, {"api_token", "TEXT"}, {"user_id", "INTEGER DEFAULT 0"},
        {"ip_address", "TEXT"}, {"user_agent", "TEXT"}, {"file_name", "TEXT"}, {"file_size_mb", "REAL"},
        {"config", "TEXT"}, {"error_message", "TEXT"}, {"completed_at", "DATETIME"}, {"converter_backend", "TEXT"}}},
      {"users",
       {{"email", "TEXT"}, {"email_confirmed", "BOOLEAN DEFAULT 0"}, {"api_token", "TEXT"},
        {"must_change_password", "BOOLEAN DEFAULT 0"}, {"locale", "TEXT DEFAULT 'ru'"},
        {"timezone", "TEXT DEFAULT 'Europe/Moscow'"}}},
      {"api_keys", {{"user_id", "INTEGER DEFAULT 0"}}},
      {"plans",
       {{"features_json", "TEXT DEFAULT '[]'"}, {"currency", "TEXT DEFAULT 'RUB'"}, {"description", "TEXT DEFAULT ''"},
        {"short_description", "TEXT DEFAULT ''"}, {"is_featured", "BOOLEAN DEFAULT 0"},
        {"sort_order", "INTEGER DEFAULT 0"}, {"trial_days", "INTEGER DEFAULT 0"}}},
      {"logs",
       {{"api_key", "TEXT"}, {"api_token", "TEXT"}, {"user_id", "INTEGER DEFAULT 0"}, {"ip_address", "TEXT"},
        {"user_agent", "TEXT"}, {"file_name", "TEXT"}, {"file_size_mb", "REAL"}, {"status", "TEXT"}}},
  };
  for (const auto& [table, cols] : catchup) {
    auto have = sqlite_table_columns(ex, table);
    if (!have.ok()) return wrapf(have.error(), "read schema for " + table);
    for (const auto& [col, def] : cols) {
      // Compares names alone; an existing column with another type or default is left as it is.
      if (have->count(col)) continue;
      auto r = ex.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, col, def));
      // A duplicate-column error is not excused here as it is in add_columns, since the column was
      // missing from the list just read. Columns added before the failure are found at the next
      // run and skipped.
      if (!r.ok()) return wrapf(r.error(), fmt::format("add column {}.{}", table, col));
    }
  }
  return {};
}

}  // namespace gw::db
