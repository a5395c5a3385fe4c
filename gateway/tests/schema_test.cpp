// Schema creation, the migration ledger, column catch-up of older SQLite files, and the
// arithmetic of the subscription-period migration.
#include <gtest/gtest.h>

#include "db/schema.h"
#include "test_support.h"
#include "util/log.h"

namespace {

using namespace gw::db;
using gw::Status;

// Reads one integer. A failed query is recorded as a test failure and returns -1, which also fails
// the comparison with an expected count, and the missing row is not touched.
int64_t scalar(Executor& ex, const std::string& sql) {
  auto r = ex.query_row(sql);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r->get_int(0) : -1;
}

// init_schema runs twice on one file: the first run creates and records everything, the second
// must find nothing left to do. The table and migration totals are exact, so adding either means
// raising the number here.
TEST(Schema, NewDatabaseGetsEveryTableAndMigrationOnce) {
  gwtest::TempDir dir;
  auto pool = open_sqlite(sqlite_dsn_with_pragmas(dir.path() + "/a.db"));
  gw::log::capture_for_tests(true);
  ASSERT_TRUE(init_schema(*pool, "sqlite").ok());
  // The log is copied now because capturing starts afresh before the second run.
  std::string first = gw::log::captured();
  // SQLite's own tables, such as sqlite_sequence behind AUTOINCREMENT, are left out of the count.
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 30);
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM app_migrations"), 16);
  EXPECT_EQ(scalar(*pool, "PRAGMA busy_timeout"), 5000);
  auto mode = pool->query_row("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->get_string(0), "wal");
  for (const auto& m : schema_migrations()) {
    EXPECT_NE(first.find("[db] схемная миграция отмечена как применённая: " + m.name), std::string::npos) << m.name;
  }
  // Migration columns end up after the created ones, in migration order.
  auto cols = pool->query("SELECT name FROM pragma_table_info('users')");
  ASSERT_TRUE(cols.ok());
  ASSERT_GE(cols->size(), 2u);
  // SQLite's ADD COLUMN appends at the end of a table. The last two columns are therefore the
  // latest migrations, and a new column migration on users changes what is expected here.
  EXPECT_EQ((*cols)[cols->size() - 2].get_string(0), "converter_backend_id");
  EXPECT_EQ((*cols)[cols->size() - 1].get_string(0), "webhook_disabled");
  // Indexes that SQLite makes for a UNIQUE constraint have a NULL sql text, so the pattern counts
  // only those made by CREATE INDEX.
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='users' AND "
                          "sql LIKE '%(api_token)%'"),
            2);

  // Capturing again has to drop the earlier text: the first run logged the searched word for each
  // migration, and a leftover would fail the check below.
  gw::log::capture_for_tests(true);
  ASSERT_TRUE(init_schema(*pool, "sqlite").ok());
  EXPECT_EQ(gw::log::captured().find("миграция"), std::string::npos);
  gw::log::capture_for_tests(false);
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM app_migrations"), 16);
}

// The two tables are made by hand in a shorter form, before init_schema runs. CREATE TABLE IF NOT
// EXISTS alone would leave such tables as they are, so the missing columns have to be added one by
// one.
TEST(Schema, OlderSQLiteFileIsCaughtUp) {
  gwtest::TempDir dir;
  auto pool = open_sqlite(dir.path() + "/old.db");
  ASSERT_TRUE(pool->exec("CREATE TABLE logs (request_id TEXT PRIMARY KEY, timestamp DATETIME, message TEXT)").ok());
  ASSERT_TRUE(pool->exec("CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, "
                         "email TEXT, password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'user', is_active BOOLEAN DEFAULT 0, "
                         "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)")
                  .ok());
  // A row from before the catch-up shows that added columns also get a value in existing data: its
  // locale must read 'ru' afterwards.
  ASSERT_TRUE(pool->exec("INSERT INTO users (username, password_hash) VALUES ('old', 'h')").ok());
  gw::log::capture_for_tests(true);
  Status st = init_schema(*pool, "sqlite");
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(migrate_sqlite(*pool).ok());
  gw::log::capture_for_tests(false);
  auto cols = sqlite_table_columns(*pool, "logs");
  ASSERT_TRUE(cols.ok());
  for (const char* c : {"status", "ip_address", "reject_stage", "reject_file_size_bytes"}) EXPECT_TRUE(cols->count(c)) << c;
  auto ucols = sqlite_table_columns(*pool, "users");
  for (const char* c : {"api_token", "locale", "must_change_password", "max_file_size_mb", "webhook_disabled"}) EXPECT_TRUE(ucols->count(c)) << c;
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM users WHERE locale = 'ru'"), 1);
  // A database that has every listed column needs no statement.
  ASSERT_TRUE(migrate_sqlite(*pool).ok());
}

// The rows are inserted after the schema exists, so the init_schema call that follows is what
// fills in their derived values.
TEST(Schema, DataStepsAndLedgerRules) {
  gwtest::TempDir dir;
  auto pool = gwtest::schema_pool(dir.path());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->exec("INSERT INTO plans (name, slug, price_cents, discount_json, features_json) VALUES "
                         "('P', 'p', 1000, '{\"12\": 20}', '[\"API-ключи и вебхуки\"]')")
                  .ok());
  // The period spans 365 days, which counts as 12 months. 12 * 1000 is 12000, and the 20 percent
  // discount for 12 months brings it to 9600. The balance of 500 is carried into
  // balance_topup_cents.
  ASSERT_TRUE(pool->exec("INSERT INTO subscriptions (user_id, plan_id, current_period_start, current_period_end, "
                         "balance_cents) VALUES (1, 1, '2024-01-01 00:00:00', '2024-12-31 00:00:00', 500)")
                  .ok());
  ASSERT_TRUE(pool->exec("INSERT INTO subscriptions (user_id, plan_id, balance_cents) VALUES (2, 1, 0)").ok());
  gw::log::capture_for_tests(true);
  ASSERT_TRUE(init_schema(*pool, "sqlite").ok());
  auto row = pool->query_row("SELECT period_months, period_paid_cents, balance_topup_cents FROM subscriptions WHERE id = 1");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->get_int(0), 12);
  EXPECT_EQ(row->get_int(1), 9600);
  EXPECT_EQ(row->get_int(2), 500);
  EXPECT_EQ(scalar(*pool, "SELECT period_months FROM subscriptions WHERE id = 2"), 0) << "no period: examined again later";
  auto features = pool->query_row("SELECT features_json FROM plans");
  EXPECT_EQ(features->get_string(0), "[\"Фоновые задания и вебхуки\"]");

  int runs = 0;
  // The counter shows that the ledger, and not the step itself, prevents a second run: the same
  // name is passed twice, and the step is called once.
  MigrationStep step = [&](Executor&, const std::string&) -> Status {
    ++runs;
    return {};
  };
  ASSERT_TRUE(apply_data_migration_once(*pool, "sqlite", "data:test", step).ok());
  ASSERT_TRUE(apply_data_migration_once(*pool, "sqlite", "data:test", step).ok());
  EXPECT_EQ(runs, 1);
  MigrationStep failing = [](Executor&, const std::string&) -> Status { return gw::make_error("boom"); };
  // The migration's name is put before the step's error. A failed step must leave no ledger row,
  // otherwise the next start would skip work that was not done.
  Status st = apply_schema_migration(*pool, "sqlite", "schema:failing", failing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "migration schema:failing: boom");
  EXPECT_FALSE(*migration_applied(*pool, "schema:failing"));
  // A ledger row that another process wrote first is no error.
  ASSERT_TRUE(mark_migration_applied(*pool, "data:test").ok());
  gw::log::capture_for_tests(false);
}

// A table of lengths and discounts shows how months and the paid amount are derived, mostly at the
// edges.
TEST(Schema, PeriodEconomicsAndDuplicateColumns) {
  struct Case {
    double days;
    int64_t price;
    const char* discount;
    int64_t months, paid;
  };
  // Months are rounded, with at least one: 1 day gives 1, 45 days give 1, 46 days give 2. A
  // discount counts only under the key of the resulting month count. 20 yields 9600, while 0, 100,
  // a quoted "20", another key or broken JSON leave the full 12000.
  const Case cases[] = {
      {30, 1000, nullptr, 1, 1000},   {45, 1000, nullptr, 1, 1000},      {46, 1000, nullptr, 2, 2000},
      {1, 1000, nullptr, 1, 1000},    {365, 1000, "{\"12\": 20}", 12, 9600}, {365, 1000, "{\"12\": 100}", 12, 12000},
      {365, 1000, "{\"12\": 0}", 12, 12000}, {365, 1000, "{\"3\": 20}", 12, 12000}, {365, 1000, "{\"12\": \"20\"}", 12, 12000},
      {365, 1000, "not json", 12, 12000},
  };
  for (const auto& c : cases) {
    std::string d = c.discount ? c.discount : "";
    // The function takes hours, hence the factor 24. A null pointer means there is no discount
    // text at all, which is not the same as an empty one.
    auto pe = period_economics(c.days * 24, c.price, c.discount ? &d : nullptr);
    EXPECT_EQ(pe.months, c.months) << c.days;
    EXPECT_EQ(pe.paid, c.paid) << c.days << " " << d;
  }
  // The check goes by the message text, ignoring case, and accepts the wording for a duplicate
  // column as well as "already exists". A null error is not a duplicate.
  gw::Error dup("duplicate column name: x"), exists("relation ALREADY Exists"), other("syntax error");
  EXPECT_TRUE(is_duplicate_column_error(&dup));
  EXPECT_TRUE(is_duplicate_column_error(&exists));
  EXPECT_FALSE(is_duplicate_column_error(&other));
  EXPECT_FALSE(is_duplicate_column_error(nullptr));
}

TEST(Database, InsertAndReturnIDAndTransactions) {
  gwtest::TempDir dir;
  auto pool = gwtest::schema_pool(dir.path());
  ASSERT_TRUE(pool);
  auto id1 = insert_and_return_id(*pool, "INSERT INTO tickets (user_id, subject) VALUES (?, ?)",
                                  {int64_t{1}, std::string("a")});
  auto id2 = insert_and_return_id(*pool, "INSERT INTO tickets (user_id, subject) VALUES (?, ?)",
                                  {int64_t{1}, std::string("b")});
  ASSERT_TRUE(id1.ok() && id2.ok());
  EXPECT_EQ(*id2, *id1 + 1);
  {
    // The inner block matters: the transaction has to be destroyed before the rows are counted,
    // since its destructor does the rollback.
    auto tx = pool->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->exec("DELETE FROM tickets").ok());
    // destroyed without commit: rolled back
  }
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM tickets"), 2);
  auto missing = pool->query_row("SELECT id FROM tickets WHERE id = ?", {int64_t{999}});
  ASSERT_FALSE(missing.ok());
  // A missing row comes back as an error, and is_no_rows is how a caller tells it from a failed
  // query.
  EXPECT_TRUE(is_no_rows(missing.error()));
  EXPECT_FALSE(open_pool("mysql", "x").ok());
  EXPECT_EQ(open_pool("mysql", "x").error().message(), "unsupported db driver: mysql");
  // An unknown connection option is refused while the DSN is read, before any server is needed.
  EXPECT_FALSE(open_pool("postgres", "host=x nosuchoption=1").ok());
  EXPECT_TRUE(open_pool("postgres", "postgres://u:p@127.0.0.1:1/db").ok()) << "opening does not connect";
}

}  // namespace
