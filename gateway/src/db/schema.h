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
Status InitSchema(Pool& pool, const std::string& driver);
// The same on one executor, without the lock (tests).
Status InitSchemaOn(Executor& ex, const std::string& driver);
Status MigrateSQLite(Executor& ex);

const std::vector<std::string>& TableNames();
const std::vector<NamedMigration>& SchemaMigrations();

std::string migrationTableSchema(const std::string& driver);
Result<bool> migrationApplied(Executor& ex, const std::string& name);
Status markMigrationApplied(Executor& ex, const std::string& name);
Status applySchemaMigration(Executor& ex, const std::string& driver, const std::string& name,
                            const MigrationStep& step);
Status applyDataMigrationOnce(Executor& ex, const std::string& driver, const std::string& name,
                              const MigrationStep& step);
Status addColumns(Executor& ex, const std::string& driver, const std::string& table,
                  const std::vector<std::string>& definitions);
bool isDuplicateColumnError(const Error* e);
Result<std::set<std::string>> sqliteTableColumns(Executor& ex, const std::string& table);

// Months and paid amount of a subscription period (step of schema:subscription_period_economics).
struct PeriodEconomics {
  int64_t months = 0;
  int64_t paid = 0;
};
PeriodEconomics periodEconomics(double hours, int64_t price_cents, const std::string* discount_json);

}  // namespace gw::db
