// The gateway's database shape: 29 tables with their indexes in both dialects, the named schema
// migrations recorded in the ledger `app_migrations`, and the SQLite column catch-up for older files.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"

namespace gw::db {

using MigrationStep = std::function<Status(Executor&, const std::string& driver)>;

struct NamedMigration {
  std::string name;
  MigrationStep step;
};

// Creates tables, runs the sixteen named schema migrations, then creates the indexes. On
// PostgreSQL the whole run holds an advisory lock so that processes starting together take turns.
Status init_schema(Pool& pool, const std::string& driver);
// The same on one executor, without the lock (tests).
Status init_schema_on(Executor& ex, const std::string& driver);
Status migrate_sqlite(Executor& ex);

const std::vector<std::string>& table_names();
const std::vector<NamedMigration>& schema_migrations();

std::string migration_table_schema(const std::string& driver);
Result<bool> migration_applied(Executor& ex, const std::string& name);
Status mark_migration_applied(Executor& ex, const std::string& name);
Status apply_schema_migration(Executor& ex, const std::string& driver, const std::string& name,
                              const MigrationStep& step);
Status apply_data_migration_once(Executor& ex, const std::string& driver, const std::string& name,
                                 const MigrationStep& step);
Status add_columns(Executor& ex, const std::string& driver, const std::string& table,
                   const std::vector<std::string>& definitions);
bool is_duplicate_column_error(const Error* e);
Result<std::set<std::string>> sqlite_table_columns(Executor& ex, const std::string& table);

// Months and paid amount of a subscription period (step of schema:subscription_period_economics).
struct PeriodEconomics {
  int64_t months = 0;
  int64_t paid = 0;
};
PeriodEconomics period_economics(double hours, int64_t price_cents, const std::string* discount_json);

}  // namespace gw::db
