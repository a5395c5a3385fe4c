// The gateway's database access: values, rows, and the Executor interface shared by the pool, a
// transaction and a pinned connection. Statements are written once with "?" placeholders; every
// executor rewrites them for its dialect. Errors are the database's own texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/dialect.h"
#include "base/result.h"
#include "config/settings.h"

namespace gw::db {

struct Null {};
using Value = std::variant<Null, int64_t, double, std::string, bool>;

// The text of the "no row" error of query_row().
inline constexpr std::string_view kNoRows = "sql: no rows in result set";
bool is_no_rows(const Error& e);

struct Row {
  std::vector<Value> cols;
  bool is_null(size_t i) const { return i >= cols.size() || std::holds_alternative<Null>(cols[i]); }
  int64_t get_int(size_t i) const;           // NULL → 0; text parsed; bool → 0/1
  double get_double(size_t i) const;
  bool get_bool(size_t i) const;             // ints, "t"/"true"/"1"
  std::string get_string(size_t i) const;    // NULL → ""
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual const std::string& driver() const = 0;
  virtual Result<ExecResult> exec(const std::string& query, const std::vector<Value>& args = {}) = 0;
  virtual Result<std::vector<Row>> query(const std::string& query, const std::vector<Value>& args = {}) = 0;
  // The first row, or the error kNoRows.
  Result<Row> query_row(const std::string& q, const std::vector<Value>& args = {});
};

class Tx : public Executor {
 public:
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
};

struct PoolLimits {
  int max_open = 0;   // 0 or below: no limit
  int max_idle = 2;   // 0 or below: keep none
  std::chrono::seconds max_lifetime{0};  // 0: never retired
};

class Pool : public Executor {
 public:
  virtual Status ping() = 0;
  // ping() when it needs no wait: nullopt when it could (the pool is busy, not yet connected, or
  // behind the network).
  virtual std::optional<Status> try_ping() { return std::nullopt; }
  virtual Result<std::unique_ptr<Tx>> begin() = 0;
  // A connection held exclusively until the returned executor is destroyed (session-level state
  // such as advisory locks stays on it).
  virtual Result<std::unique_ptr<Executor>> pin() = 0;
  virtual void configure(const PoolLimits& limits) = 0;
};

// Opens a pool without connecting: "sqlite" on the text with pragmas, "postgres" on the text as
// given (checked for syntax only). Any other driver: "unsupported db driver: %s".
Result<std::shared_ptr<Pool>> open_pool(const std::string& driver, const std::string& dsn);

std::shared_ptr<Pool> open_sqlite(const std::string& dsn_with_pragmas);
Result<std::shared_ptr<Pool>> open_postgres(const std::string& dsn);

// Runs an INSERT and returns the new row's key ("RETURNING id" on postgres, the last row id on sqlite).
Result<int64_t> insert_and_return_id(Executor& ex, const std::string& query, const std::vector<Value>& args);

// Pool limits: sqlite one connection; postgres from db.max_open_conns / db.max_idle_conns; both
// retire connections after db.conn_max_lifetime_minutes.
void configure_db_pool(Pool& pool, const std::string& driver, const config::Settings::Database& conf);

// "[init] DB opened driver=%s dsn=%s ptr=%p" with the masked connection string.
std::string db_open_log_line(const std::string& driver, const std::string& dsn, const void* pool);

// Start-up: opens, sizes, logs, creates the schema; ends the process on a fatal error.
void init_database(const config::Settings::Database& conf);
// The dialect of the start-up: app.db_driver in lower case, SQLite for any other name; when the
// driver was left at its default, a PostgreSQL address in the DSN (postgres:// or postgresql://)
// selects PostgreSQL. A driver set to SQLite beside such an address is an error naming the fix.
Result<std::string> start_up_dialect(const std::string& driver, bool driver_configured, const std::string& dsn);

// The process-wide pool (null before init_database) and its dialect.
std::shared_ptr<Pool> shared_pool();
std::string shared_driver();
void set_shared(std::shared_ptr<Pool> pool, std::string driver);  // start-up and tests

}  // namespace gw::db
