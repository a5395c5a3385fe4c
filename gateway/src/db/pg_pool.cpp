// PostgreSQL pool over libpq: connections made on demand up to max_open, idle ones kept up to
// max_idle, retired after the configured lifetime. Arguments travel as text and the server infers
// their types; result columns are typed by their OIDs (bool, integers, floats, the rest as text).
#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "db/db.h"
#include "base/text/strings.h"

namespace gw::db {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one libpq handle. PQfinish is due even for a handle whose connect failed, so acquire() can
// simply drop the object on error. `created` is set before the connect begins, and the lifetime
// limit is measured from it.
struct PgConn {
  PGconn* c = nullptr;
  Clock::time_point created = Clock::now();
  ~PgConn() {
    if (c) PQfinish(c);
  }
};

// libpq ends its messages with a newline, trimmed here so the text fits inside a larger error. A
// null handle means libpq could not allocate one.
std::string pg_error(PGconn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Runs one statement. The client library's messages can quote the connection string, so every
// error text leaves with the passwords of `dsn` masked.
Result<std::vector<Row>> run(PGconn* c, const std::string& dsn, const std::string& sql_in,
                             const std::vector<Value>& args, ExecResult* res) {
  std::string sql = replace_placeholders(sql_in, kPostgres);
  // `texts` owns the bytes that `params` points into. It gets its full size up front: growing it
  // later could move short strings, whose bytes lie inside the string object, and leave the
  // pointers dangling.
  std::vector<std::string> texts(args.size());
  std::vector<const char*> params(args.size(), nullptr);
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    // The pointer stays null, which libpq sends as SQL NULL. An empty string gets a real pointer
    // to "", so the two remain distinct on the server.
    if (std::holds_alternative<Null>(v)) continue;
    // get_if matches the exact alternative, so a bool is not taken for an integer. fmt's "{}"
    // writes the shortest text that reads back as the same double (0.1 gives "0.1"), where
    // std::to_string would cut it to six decimals.
    if (auto p = std::get_if<int64_t>(&v)) texts[i] = std::to_string(*p);
    else if (auto p = std::get_if<double>(&v)) texts[i] = fmt::format("{}", *p);
    else if (auto p = std::get_if<bool>(&v)) texts[i] = *p ? "true" : "false";
    else texts[i] = std::get<std::string>(v);
    params[i] = texts[i].c_str();
  }
  // Null types let the server infer them, and null lengths and formats mean NUL-terminated text.
  // The final 0 asks for text results, which the strtoll and strtod calls below rely on.
  PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(args.size()), nullptr,
                             args.empty() ? nullptr : params.data(), nullptr, nullptr, 0);
  std::unique_ptr<PGresult, void (*)(PGresult*)> guard(r, PQclear);
  // A null result means libpq could not build one, for example when out of memory. It counts as a
  // fatal error, and the message then comes from the connection.
  ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string m = r ? PQresultErrorMessage(r) : pg_error(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    // The result may carry no message of its own, so the connection's last one stands in.
    if (m.empty()) m = pg_error(c);
    return make_error(mask_dsn_in_text(m, dsn));
  }
  std::vector<Row> rows;
  if (st == PGRES_TUPLES_OK) {
    int nr = PQntuples(r), nf = PQnfields(r);
    rows.reserve(static_cast<size_t>(nr));
    for (int i = 0; i < nr; ++i) {
      Row row;
      row.cols.reserve(static_cast<size_t>(nf));
      for (int f = 0; f < nf; ++f) {
        // This test has to come before the value is read: PQgetvalue gives an empty string for
        // NULL, which would turn a NULL integer into 0.
        if (PQgetisnull(r, i, f)) {
          row.cols.emplace_back(Null{});
          continue;
        }
        const char* t = PQgetvalue(r, i, f);
        // These are PostgreSQL's fixed catalog OIDs. 26 (oid) joins the integers and 1700
        // (numeric) becomes a double, so digits beyond a double's precision are rounded.
        // Timestamps fall to the default and arrive as the server's text.
        switch (PQftype(r, f)) {
          case 16: row.cols.emplace_back(t[0] == 't'); break;
          case 20: case 21: case 23: case 26:
            row.cols.emplace_back(int64_t{std::strtoll(t, nullptr, 10)});
            break;
          case 700: case 701: case 1700: row.cols.emplace_back(std::strtod(t, nullptr)); break;
          default: row.cols.emplace_back(std::string(t, static_cast<size_t>(PQgetlength(r, i, f))));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  if (res) {
    const char* n = PQcmdTuples(r);
    // PQcmdTuples gives "3" for an UPDATE that touched three rows and an empty string for commands
    // without a count, such as BEGIN, which becomes 0.
    res->rows_affected = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
    res->last_insert_id = 0;  // PostgreSQL has no last-insert id; insert_and_return_id uses RETURNING
  }
  return rows;
}

class PgPool;

// One connection held exclusively; returned to the pool when destroyed.
class Held : public Tx {
 public:
  Held(PgPool* pool, const std::string& dsn, std::unique_ptr<PgConn> conn, bool tx)
      : pool_(pool), dsn_(dsn), conn_(std::move(conn)), tx_(tx) {}
  ~Held() override;
  const std::string& driver() const override;
  Result<ExecResult> exec(const std::string& q, const std::vector<Value>& args) override {
    ExecResult res;
    auto r = run(conn_->c, dsn_, q, args, &res);
    if (!r.ok()) return r.error();
    return res;
  }
  Result<std::vector<Row>> query(const std::string& q, const std::vector<Value>& args) override {
    return run(conn_->c, dsn_, q, args, nullptr);
  }
  Status commit() override {
    // Set before the statement runs, so the destructor sends no ROLLBACK after a failed COMMIT. If
    // the session is still inside a transaction, release() notices and drops the connection.
    done_ = true;
    auto r = run(conn_->c, dsn_, "COMMIT", {}, nullptr);
    if (!r.ok()) return r.error();
    return {};
  }
  Status rollback() override {
    done_ = true;
    auto r = run(conn_->c, dsn_, "ROLLBACK", {}, nullptr);
    if (!r.ok()) return r.error();
    return {};
  }

 private:
  PgPool* pool_;
  const std::string& dsn_;  // the pool's, which outlives every held connection
  std::unique_ptr<PgConn> conn_;
  // True from begin(), false from pin(). A pinned connection gets no automatic ROLLBACK; if its
  // user leaves a transaction open, release() closes the connection instead of reusing it.
  bool tx_;
  bool done_ = false;
};

// Lends connections out under mu_. The mutex guards idle_, open_ and limits_ but is not held while
// a statement or a connect runs, so slow queries do not block other borrowers.
class PgPool : public Pool, public std::enable_shared_from_this<PgPool> {
 public:
  explicit PgPool(std::string dsn) : dsn_(std::move(dsn)) {}

  const std::string& driver() const override { return driver_; }

  Result<ExecResult> exec(const std::string& q, const std::vector<Value>& args) override {
    GW_ASSIGN_OR_RETURN(auto conn, acquire());
    ExecResult res;
    auto r = run(conn->c, dsn_, q, args, &res);
    // Given back before the result is examined, so a failed statement returns its connection too.
    // `r` holds copies of the data and no longer needs it.
    release(std::move(conn));
    if (!r.ok()) return r.error();
    return res;
  }

  Result<std::vector<Row>> query(const std::string& q, const std::vector<Value>& args) override {
    GW_ASSIGN_OR_RETURN(auto conn, acquire());
    auto r = run(conn->c, dsn_, q, args, nullptr);
    release(std::move(conn));
    return r;
  }

  Status ping() override {
    auto r = query("SELECT 1", {});
    if (!r.ok()) return r.error();
    return {};
  }

  Result<std::unique_ptr<Tx>> begin() override {
    GW_ASSIGN_OR_RETURN(auto conn, acquire());
    auto r = run(conn->c, dsn_, "BEGIN", {}, nullptr);
    if (!r.ok()) {
      release(std::move(conn));
      return r.error();
    }
    return std::unique_ptr<Tx>(new Held(this, dsn_, std::move(conn), true));
  }

  Result<std::unique_ptr<Executor>> pin() override {
    GW_ASSIGN_OR_RETURN(auto conn, acquire());
    return std::unique_ptr<Executor>(new Held(this, dsn_, std::move(conn), false));
  }

  // Nothing is closed here. Connections already open meet the new limits when they are next
  // returned or taken from the idle queue.
  void configure(const PoolLimits& limits) override {
    std::lock_guard lk(mu_);
    limits_ = limits;
  }

  void release(std::unique_ptr<PgConn> conn) {
    std::lock_guard lk(mu_);
    // The slot is given up first and taken back only if the connection is kept. With max_idle 5
    // and five already idle, open_ goes from 6 to 5 and this connection is closed.
    --open_;
    bool expired = limits_.max_lifetime.count() > 0 && Clock::now() - conn->created > limits_.max_lifetime;
    // A session still inside a transaction, even a failed one, is not reused; the next borrower
    // would otherwise run its statements in it.
    bool broken = PQstatus(conn->c) != CONNECTION_OK || PQtransactionStatus(conn->c) != PQTRANS_IDLE;
    if (!expired && !broken && limits_.max_idle > 0 && static_cast<int>(idle_.size()) < limits_.max_idle) {
      idle_.push_back(std::move(conn));
      ++open_;
    }
    // Wakes a waiter in both cases, since there is now either an idle connection or a free slot.
    cv_.notify_one();
  }

 private:
  Result<std::unique_ptr<PgConn>> acquire() {
    std::unique_lock lk(mu_);
    while (true) {
      // Takes the longest-idle connection first, as release() appends at the back. Expired or
      // broken ones are closed on the way and free their slots. PQstatus reads local state without
      // asking the server, so a silently lost link shows up at the next statement.
      while (!idle_.empty()) {
        auto c = std::move(idle_.front());
        idle_.pop_front();
        bool expired = limits_.max_lifetime.count() > 0 && Clock::now() - c->created > limits_.max_lifetime;
        if (!expired && PQstatus(c->c) == CONNECTION_OK) return c;
        --open_;
      }
      if (limits_.max_open <= 0 || open_ < limits_.max_open) break;
      // The wait releases mu_. After waking, the loop checks again, because another thread may
      // have taken the connection or the slot first.
      cv_.wait(lk);
    }
    // Reserves the slot before unlocking, so threads arriving during the slow connect count it and
    // max_open holds.
    ++open_;
    lk.unlock();
    auto c = std::make_unique<PgConn>();
    c->c = PQconnectdb(dsn_.c_str());
    if (!c->c || PQstatus(c->c) != CONNECTION_OK) {
      std::string m = mask_dsn_in_text(pg_error(c->c), dsn_);
      lk.lock();
      // Returns the reserved slot and wakes a waiter, which may now try a connect of its own.
      --open_;
      cv_.notify_one();
      return make_error(m);
    }
    // Server notices ("column ... already exists, skipping") are not errors: keep them off stderr.
    PQsetNoticeProcessor(c->c, [](void*, const char*) {}, nullptr);
    return c;
  }

  std::string driver_ = std::string(kPostgres);
  std::string dsn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<PgConn>> idle_;
  // Idle, lent and still-connecting connections together; compared with max_open, where zero or
  // less means no limit.
  int open_ = 0;
  PoolLimits limits_{25, 5, std::chrono::seconds(0)};
};

Held::~Held() {
  // The rollback has to precede the release, so the session is idle again and can be reused. Its
  // result is ignored because release() checks the transaction state itself.
  if (tx_ && !done_) (void)rollback();
  pool_->release(std::move(conn_));
}
const std::string& Held::driver() const { return pool_->driver(); }

}  // namespace

// Checks the syntax of the string and creates the pool without connecting. An unreachable server
// therefore shows up at the first statement or ping().
Result<std::shared_ptr<Pool>> open_postgres(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    std::string m = err ? err : "invalid connection string";
    // libpq allocated the message, so it is freed with PQfreemem, after the copy into `m`.
    if (err) PQfreemem(err);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return make_error(mask_dsn_in_text(m, dsn));
  }
  PQconninfoFree(opts);
  return std::shared_ptr<Pool>(std::make_shared<PgPool>(dsn));
}

}  // namespace gw::db
