// SQLite pool: one connection, opened at first use, statements run one after the other under a
// mutex (a transaction holds it until commit or rollback). "_pragma=name(value)" parameters of the
// connection string run on every new connection, in order.
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include "db/db.h"
#include "base/text/strings.h"

namespace gw::db {

namespace {

// Serves database calls over a single SQLite handle: exec(), query() and ping() lock the pool,
// pass ensure_open() and then step a statement. begin() and pin() hand the lock itself to a
// LockedExec, whose calls go to run() without locking again. The mutex is recursive, so the thread
// holding such an object can still call the pool, and those statements run inside its open
// transaction. A LockedExec keeps a bare pointer to the pool and must be destroyed before it, on
// the thread that created it, because a mutex is released by its owner.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs, so "busy_timeout%285000%29" gives "busy_timeout(5000)": 2 * 16 + 8 = 40 is
// the opening parenthesis. A percent sign without two hexadecimal digits after it is copied as it
// stands, and a plus sign is not turned into a space.
std::string url_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hex_digit(s[i + 1]), b = hex_digit(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool valid_pragma(std::string_view p) {
  // name(value) or name=value with a plain name and a value free of statement separators.
  if (p.empty() || p.find(';') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < p.size() && (std::isalnum(static_cast<unsigned char>(p[i])) || p[i] == '_')) ++i;
  // Only the leading name is required here; the form of what follows it is left to SQLite.
  return i > 0;
}

struct ParsedDSN {
  std::string path;            // file name or file: URI
  std::vector<std::string> pragmas;
  bool uri = false;
};

ParsedDSN parse_dsn(const std::string& dsn) {
  ParsedDSN out;
  size_t q = dsn.find('?');
  out.path = dsn.substr(0, q);
  out.uri = str::starts_with(out.path, "file:");
  std::vector<std::string> rest;
  if (q != std::string::npos) {
    for (const auto& p : str::split(std::string_view(dsn).substr(q + 1), '&')) {
      if (p.empty()) continue;
      if (str::starts_with(p, "_pragma=")) {
        out.pragmas.push_back(url_unescape(p.substr(8)));
      } else {
        rest.push_back(p);
      }
    }
  }
  if (out.uri && !rest.empty()) {
    out.path.push_back('?');
    out.path += str::join(rest, "&");
  }
  return out;
}

class SQLiteConn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() {
    // The statement goes before the handle it belongs to. It is null if ping() never ran, which
    // SQLite accepts.
    sqlite3_finalize(ping_);
    sqlite3_close_v2(db_);
  }
  sqlite3* get() { return db_; }

  // "SELECT 1", prepared once: the health report pings on every request.
  Status ping() {
    if (!ping_) {
      int rc = sqlite3_prepare_v3(db_, "SELECT 1", -1, SQLITE_PREPARE_PERSISTENT, &ping_, nullptr);
      if (rc != SQLITE_OK) {
        ping_ = nullptr;
        return make_error(sqlite3_errmsg(db_));
      }
    }
    int rc;
    while ((rc = sqlite3_step(ping_)) == SQLITE_ROW) {
    }
    // Ends the statement's read and makes it ready for the next ping; rc was saved first because
    // the verdict comes from the step.
    sqlite3_reset(ping_);
    if (rc != SQLITE_DONE) return make_error(sqlite3_errmsg(db_));
    return {};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* ping_ = nullptr;
};

Status bind_args(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1. An argument beyond the last placeholder is reported as an
    // error, while a placeholder without an argument reads as NULL.
    int idx = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    const Value& v = args[i];
    if (std::holds_alternative<Null>(v)) rc = sqlite3_bind_null(st, idx);
    else if (auto p = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(st, idx, *p);
    else if (auto p = std::get_if<double>(&v)) rc = sqlite3_bind_double(st, idx, *p);
    else if (auto p = std::get_if<bool>(&v)) rc = sqlite3_bind_int64(st, idx, *p ? 1 : 0);
    else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the arguments need not outlive the call.
      // The explicit length keeps embedded zero bytes.
      rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return make_error(sqlite3_errmsg(db));
  }
  return {};
}

// Runs one statement; collects rows when `rows` is given.
Status run(sqlite3* db, const std::string& sql, const std::vector<Value>& args, std::vector<Row>* rows,
           ExecResult* res) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return make_error(sqlite3_errmsg(db));
  if (!st) return {};  // empty statement
  // Finalizes the statement on every way out below, including a failed bind or step.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  GW_RETURN_IF_ERROR(bind_args(db, st, args));
  while (true) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return make_error(sqlite3_errmsg(db));
    // Rows nobody asked for are still stepped over, so the statement runs to its end.
    if (!rows) continue;
    Row r;
    int n = sqlite3_column_count(st);
    r.cols.reserve(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: r.cols.emplace_back(int64_t{sqlite3_column_int64(st, c)}); break;
        case SQLITE_FLOAT: r.cols.emplace_back(sqlite3_column_double(st, c)); break;
        case SQLITE_NULL: r.cols.emplace_back(Null{}); break;
        default: {
          // Text and blobs both land here. The text call comes before the byte count because it
          // may convert the value, and the count must describe the converted form.
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          r.cols.emplace_back(std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, c))));
        }
      }
    }
    rows->push_back(std::move(r));
  }
  if (res) {
    // Both numbers belong to the connection, not the statement: after DDL or a SELECT they still
    // describe an earlier write.
    res->rows_affected = sqlite3_changes64(db);
    res->last_insert_id = sqlite3_last_insert_rowid(db);
  }
  return {};
}

class SQLitePool;

// Executes on the pool's connection while holding its lock.
class LockedExec : public Tx {
 public:
  LockedExec(SQLitePool* pool, std::unique_lock<std::recursive_mutex> lk, bool tx)
      : pool_(pool), lk_(std::move(lk)), tx_(tx) {}
  ~LockedExec() override;
  const std::string& driver() const override;
  Result<ExecResult> exec(const std::string& q, const std::vector<Value>& args) override;
  Result<std::vector<Row>> query(const std::string& q, const std::vector<Value>& args) override;
  Status commit() override;
  Status rollback() override;

 private:
  SQLitePool* pool_;
  // Released when the object is destroyed, after the destructor body, so the automatic rollback
  // still runs under the lock. commit() and rollback() do not release it themselves.
  std::unique_lock<std::recursive_mutex> lk_;
  bool tx_;
  // Set by commit() and rollback(); tells the destructor that no ROLLBACK is left to send.
  bool done_ = false;
};

class SQLitePool : public Pool {
 public:
  explicit SQLitePool(ParsedDSN dsn) : dsn_(std::move(dsn)) {}

  const std::string& driver() const override { return driver_; }

  Result<ExecResult> exec(const std::string& q, const std::vector<Value>& args) override {
    std::lock_guard lk(mu_);
    GW_RETURN_IF_ERROR(ensure_open());
    ExecResult res;
    GW_RETURN_IF_ERROR(run(conn_->get(), q, args, nullptr, &res));
    return res;
  }

  Result<std::vector<Row>> query(const std::string& q, const std::vector<Value>& args) override {
    std::lock_guard lk(mu_);
    GW_RETURN_IF_ERROR(ensure_open());
    std::vector<Row> rows;
    GW_RETURN_IF_ERROR(run(conn_->get(), q, args, &rows, nullptr));
    return rows;
  }

  Status ping() override {
    std::lock_guard lk(mu_);
    GW_RETURN_IF_ERROR(ensure_open());
    return conn_->ping();
  }

  // An empty result means no verdict, either because the connection stayed busy for all 16 tries
  // or because no file is open yet; it does not mean failure.
  std::optional<Status> try_ping() override {
    // Other pings hold the connection for a moment only: a few tries before giving up.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::unique_lock lk(mu_, std::try_to_lock);
      if (!lk.owns_lock()) {
        std::this_thread::yield();
        continue;
      }
      if (!conn_) return std::nullopt;  // the first use opens the file
      return conn_->ping();
    }
    return std::nullopt;
  }

  Result<std::unique_ptr<Tx>> begin() override {
    std::unique_lock lk(mu_);
    GW_RETURN_IF_ERROR(ensure_open());
    GW_RETURN_IF_ERROR(run(conn_->get(), "BEGIN", {}, nullptr, nullptr));
    return std::unique_ptr<Tx>(new LockedExec(this, std::move(lk), true));
  }

  // Gives the caller the connection for several statements without a transaction, so each one
  // commits by itself and destruction rolls nothing back.
  Result<std::unique_ptr<Executor>> pin() override {
    std::unique_lock lk(mu_);
    GW_RETURN_IF_ERROR(ensure_open());
    return std::unique_ptr<Executor>(new LockedExec(this, std::move(lk), false));
  }

  void configure(const PoolLimits&) override {}  // always exactly one connection

  // Needs an open connection; begin() and pin() ensure that before they create a LockedExec.
  sqlite3* raw() { return conn_->get(); }

 private:
  Status ensure_open() {
    if (conn_) return {};
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (dsn_.uri) flags |= SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(dsn_.path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite may return a handle even when opening fails. Its message is copied before the
      // handle is closed, which frees it.
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return make_error(msg);
    }
    auto conn = std::make_unique<SQLiteConn>(db);
    for (const auto& p : dsn_.pragmas) {
      if (!valid_pragma(p)) return make_error("invalid pragma: " + p);
      // Switching a new file to WAL needs a moment of exclusive access; another process opening
      // the same file at the same time makes it fail at once instead of waiting, so retry briefly.
      Status st;
      for (int attempt = 0; attempt < 250; ++attempt) {
        st = run(db, "PRAGMA " + p, {}, nullptr, nullptr);
        if (st.ok() || (sqlite3_errcode(db) != SQLITE_BUSY && sqlite3_errcode(db) != SQLITE_LOCKED)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      GW_RETURN_IF_ERROR(st);
    }
    conn_ = std::move(conn);
    return {};
  }

  friend class LockedExec;
  std::string driver_ = std::string(kSQLite);
  ParsedDSN dsn_;
  std::recursive_mutex mu_;
  std::unique_ptr<SQLiteConn> conn_;
};

LockedExec::~LockedExec() {
  if (tx_ && !done_) (void)rollback();
}
const std::string& LockedExec::driver() const { return pool_->driver(); }
Result<ExecResult> LockedExec::exec(const std::string& q, const std::vector<Value>& args) {
  ExecResult res;
  GW_RETURN_IF_ERROR(run(pool_->raw(), q, args, nullptr, &res));
  return res;
}
Result<std::vector<Row>> LockedExec::query(const std::string& q, const std::vector<Value>& args) {
  std::vector<Row> rows;
  GW_RETURN_IF_ERROR(run(pool_->raw(), q, args, &rows, nullptr));
  return rows;
}
Status LockedExec::commit() {
  done_ = true;
  return run(pool_->raw(), "COMMIT", {}, nullptr, nullptr);
}
Status LockedExec::rollback() {
  done_ = true;
  return run(pool_->raw(), "ROLLBACK", {}, nullptr, nullptr);
}

}  // namespace

std::shared_ptr<Pool> open_sqlite(const std::string& dsn_with_pragmas) {
  return std::make_shared<SQLitePool>(parse_dsn(dsn_with_pragmas));
}

}  // namespace gw::db
