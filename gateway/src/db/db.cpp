// Executor helpers, the process-wide pool and the start-up sequence of the database.
#include "db/db.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/text/strings.h"
#include "config/settings.h"
#include "db/schema.h"
#include "util/log.h"

namespace gw::db {

// Recognised by the text alone, so code that passes this error on must not reword or prefix it.
bool is_no_rows(const Error& e) { return e.message() == kNoRows; }

int64_t Row::get_int(size_t i) const {
  // A column index past the end reads like NULL here and in the other getters, so a wrong index
  // gives a default value instead of an error.
  if (i >= cols.size()) return 0;
  const Value& v = cols[i];
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
  // The fraction is cut off toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  // Takes the leading number and ignores the rest: "12ab" gives 12, "abc" gives 0.
  if (auto p = std::get_if<std::string>(&v)) return std::strtoll(p->c_str(), nullptr, 10);
  return 0;
}

double Row::get_double(size_t i) const {
  if (i >= cols.size()) return 0;
  const Value& v = cols[i];
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
  if (auto p = std::get_if<std::string>(&v)) return std::strtod(p->c_str(), nullptr);
  return 0;
}

bool Row::get_bool(size_t i) const {
  if (i >= cols.size()) return false;
  const Value& v = cols[i];
  if (auto p = std::get_if<bool>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return *p != 0;
  if (auto p = std::get_if<double>(&v)) return *p != 0;
  // The match is exact: other spellings, such as "True" or "yes", read as false.
  if (auto p = std::get_if<std::string>(&v)) return *p == "t" || *p == "true" || *p == "1" || *p == "TRUE";
  return false;
}

std::string Row::get_string(size_t i) const {
  if (i >= cols.size()) return {};
  const Value& v = cols[i];
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return fmt::format("{}", *p);
  if (auto p = std::get_if<bool>(&v)) return *p ? "true" : "false";
  return {};
}

Result<Row> Executor::query_row(const std::string& q, const std::vector<Value>& args) {
  // The whole result is fetched before the first row is picked, so a query that can match many
  // rows should limit itself.
  auto rows = query(q, args);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return make_error(std::string(kNoRows));
  return std::move((*rows)[0]);
}

Result<std::shared_ptr<Pool>> open_pool(const std::string& driver, const std::string& dsn) {
  if (driver == kSQLite) return open_sqlite(sqlite_dsn_with_pragmas(dsn));
  if (driver == kPostgres) return open_postgres(dsn);
  return make_error("unsupported db driver: " + driver);
}

Result<int64_t> insert_and_return_id(Executor& ex, const std::string& query, const std::vector<Value>& args) {
  if (ex.driver() == kPostgres) {
    // The clause is appended to the text as it stands, so the INSERT must not end in a semicolon
    // or carry its own RETURNING, and the table needs an id column.
    auto row = ex.query_row(query + " RETURNING id", args);
    if (!row.ok()) return row.error();
    return row->get_int(0);
  }
  auto r = ex.exec(query, args);
  if (!r.ok()) return r.error();
  return r->last_insert_id;
}

void configure_db_pool(Pool& pool, const std::string& driver, const config::Settings::Database& conf) {
  PoolLimits lim;
  if (driver == kSQLite) {
    // The configured connection counts are not used for SQLite.
    lim.max_open = 1;
    lim.max_idle = 1;
  } else {
    lim.max_open = static_cast<int>(conf.max_open_conns);
    lim.max_idle = static_cast<int>(conf.max_idle_conns);
    // Idle connections cannot outnumber open ones: 10 open with 25 idle becomes 10 and 10. With
    // max_open at 0 or below there is no limit to clamp to.
    if (lim.max_open > 0 && lim.max_idle > lim.max_open) lim.max_idle = lim.max_open;
  }
  int64_t minutes = conf.conn_max_lifetime_minutes;
  // 30 minutes become 1800 seconds; zero or a negative number becomes 0, which turns retirement
  // off.
  lim.max_lifetime = std::chrono::seconds(minutes > 0 ? minutes * 60 : 0);
  pool.configure(lim);
}

std::string db_open_log_line(const std::string& driver, const std::string& dsn, const void* pool) {
  return fmt::format("[init] DB opened driver={} dsn={} ptr={}", driver, mask_dsn(dsn), pool);
}

namespace {
// Set at start-up (and by tests between cases) while background tasks may be reading it: every
// access holds the lock and readers get copies.
struct Shared {
  std::mutex mu;
  std::shared_ptr<Pool> pool;
  std::string driver = std::string(kSQLite);
};
Shared& shared() {
  // Never deleted, so a background thread still running while the process exits does not meet a
  // destroyed mutex.
  static Shared* s = new Shared();
  return *s;
}
}  // namespace

std::shared_ptr<Pool> shared_pool() {
  std::lock_guard lk(shared().mu);
  // The returned copy shares ownership, so the caller's pool stays alive even if set_shared
  // replaces it meanwhile.
  return shared().pool;
}
std::string shared_driver() {
  std::lock_guard lk(shared().mu);
  return shared().driver;
}
void set_shared(std::shared_ptr<Pool> pool, std::string driver) {
  std::lock_guard lk(shared().mu);
  shared().pool = std::move(pool);
  shared().driver = std::move(driver);
}

namespace {
bool is_postgres_url(std::string_view dsn) {
  std::string head = str::lower(dsn.substr(0, 13));
  return head.rfind("postgres://", 0) == 0 || head.rfind("postgresql://", 0) == 0;
}
}  // namespace

Result<std::string> start_up_dialect(const std::string& driver_in, bool driver_configured, const std::string& dsn) {
  std::string driver = str::lower(driver_in);
  // An unknown name becomes SQLite before the address check, so "mysql" beside a PostgreSQL
  // address also ends in the error below when it was configured. That message quotes the name as
  // it was given.
  if (!is_valid(driver)) driver = std::string(kSQLite);
  if (driver == kSQLite && is_postgres_url(str::trimmed(dsn))) {
    // Opened as an SQLite file name, the address would fail with an error that points nowhere.
    if (!driver_configured) return std::string(kPostgres);
    return make_error("app.db_dsn (DATABASE_URL, DB_DSN) is a PostgreSQL address, but app.db_driver (DB_DRIVER) is \"" +
                      driver_in + "\": set DB_DRIVER=postgres (app.db_driver: postgres), or leave it unset");
  }
  return driver;
}

void init_database(const config::Settings::Database& conf) {
  // Looks at conf.dsn alone; the fallback to conf.path comes later and has no say in the dialect.
  auto dialect = start_up_dialect(conf.driver, conf.driver_configured, conf.dsn);
  if (!dialect.ok()) {
    // Error texts may quote the connection string, so each one is masked before it reaches the
    // log.
    log::line("Failed to open DB: " + mask_dsn_in_text(dialect.error().message(), conf.dsn));
    std::exit(1);
  }
  std::string driver = *dialect;
  std::string dsn = conf.dsn;
  if (dsn.empty()) dsn = conf.path;
  auto pool = open_pool(driver, dsn);
  if (!pool.ok()) {
    log::line("Failed to open DB: " + mask_dsn_in_text(pool.error().message(), dsn));
    std::exit(1);
  }
  set_shared(*pool, driver);
  // The limits are set before the schema statements, the first ones this function runs on the
  // pool.
  configure_db_pool(**pool, driver, conf);
  log::line(db_open_log_line(driver, dsn, pool->get()));
  if (Status st = init_schema(**pool, driver); !st.ok()) {
    log::line("DB Init Error: " + mask_dsn_in_text(st.error().message(), dsn));
    // Without its schema the gateway does not start, whereas a failed SQLite migration below is
    // only logged and start-up goes on.
    std::exit(1);
  }
  if (driver == kSQLite) {
    if (Status st = migrate_sqlite(**pool); !st.ok()) {
      log::printf("[init] SQLite migration warning: {}", mask_dsn_in_text(st.error().message(), dsn));
    }
  }
}

}  // namespace gw::db
