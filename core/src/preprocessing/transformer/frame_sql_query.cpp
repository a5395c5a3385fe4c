// The row filter's query: a private connection with the frame as the table "data", the condition
// prepared as exactly one read-only SELECT (its plan described for the complexity check), and the run
// that answers the matching rows. The table, the SQL functions and the guard live beside this file.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "preprocessing/transformer/frame_sql_internal.h"
#include "preprocessing/transformer/native_filter.h"

namespace gw {

using namespace frame_sql;

namespace {

// SQLite's compile-time column limit is 2000; the hidden row column takes one.
constexpr size_t kMaxExposedColumns = 1990;
constexpr size_t kMaxColumnNameBytes = 4096;

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view declared_type(DType t) {
  return visit_dtype(t, [](auto tag) -> std::string_view {
    constexpr DType T = decltype(tag)::kType;
    if constexpr (T == DType::Null) return "";
    else if constexpr (T == DType::Boolean || is_integer(T) || T == DType::Duration) return " INTEGER";
    else if constexpr (is_float(T)) return " REAL";
    else return " TEXT";
  });
}

Error sqlite_error(sqlite3* db, std::string_view context) {
  return Error(fmt::format("{}: {}", context, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// A condition whose value for a row depends on that row alone: one SELECT with one scan of the table,
// no subquery, aggregate, sort or grouping, and no date or time function (their 'now' is read once per
// statement, and each connection of a split run has its own statement).
bool looks_at_one_row(const PlanFacts& f) {
  static constexpr std::string_view kClock[] = {"date", "time", "datetime", "julianday", "strftime", "unixepoch"};
  if (f.selects != 1 || f.scans != 1 || f.subqueries != 0 || f.aggregates != 0 || f.sorts != 0 || f.groupbys != 0) {
    return false;
  }
  for (const std::string& fn : f.functions) {
    for (std::string_view c : kClock) {
      if (fn == c) return false;
    }
  }
  return true;
}

// A condition that raises no error on any row of this frame, so a row the table passes over (one a
// numeric term rules out) is one the condition would have rejected without a trace. Its functions
// never fail (no LIKE with ESCAPE, no GLOB, REGEXP, abs() or replace()); no text can grow past the
// LIKE pattern limit or the value length limit: no concatenation, texts of at most 24,000 bytes (case
// mapping at most doubles them), no nested column written as JSON text.
bool raises_no_error(const PlanFacts& f, const std::string& normalized, const DataFrame& frame,
                     const std::vector<size_t>& column_map) {
  static constexpr std::string_view kNeverFail[] = {
      "lower", "upper",  "length",  "trim",   "ltrim", "rtrim", "substr", "substring", "instr", "coalesce",
      "ifnull", "iif",   "nullif",  "typeof", "min",   "max",   "sign",   "ceil",      "ceiling", "floor",
      "trunc",  "round", "sqrt",    "mod",    "unicode", "like", "likely", "unlikely"};
  constexpr size_t kMaxText = 24000;
  for (const std::string& fn : f.functions) {
    if (std::find(std::begin(kNeverFail), std::end(kNeverFail), fn) == std::end(kNeverFail)) return false;
  }
  for (std::string_view marker : {"||", "escape", "like(", "glob"}) {
    if (normalized.find(marker) != std::string::npos) return false;
  }
  if (normalized.size() > kMaxText) return false;
  for (size_t fi : column_map) {
    if (fi == kRowColumn) continue;
    const Column& col = *frame.column(fi);
    if (is_nested(col.dtype())) return false;
    if (col.dtype() != DType::String) continue;
    uint64_t longest = 0;
    for (size_t i = 0; i < col.size(); ++i) {
      if (col.is_valid(i)) longest = std::max<uint64_t>(longest, col.string_at(i).size());
    }
    if (longest > kMaxText) return false;
  }
  return true;
}

bool only_blank(const char* p) {
  if (p == nullptr) return true;
  for (; *p != '\0'; ++p) {
    if (!(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) return false;
  }
  return true;
}

}  // namespace

std::string budget_spent_text(std::chrono::milliseconds limit) {
  return fmt::format("the time budget of {} ms for the filters of this conversion is spent", limit.count());
}

FrameQuery::~FrameQuery() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<std::unique_ptr<FrameQuery>> FrameQuery::open(const DataFrame& frame, std::string_view condition,
                                                     FrameQueryOptions options) {
  if (condition.size() > kMaxFilterBytes) {
    return Error(fmt::format("Filter expression too long: {} bytes > {} bytes", condition.size(), kMaxFilterBytes));
  }
  std::unique_ptr<FrameQuery> q(new FrameQuery());
  q->shared_ = std::make_unique<Shared>();
  Shared& sh = *q->shared_;
  sh.frame = &frame;
  sh.options = std::move(options);
  if (!sh.options.budget) sh.options.budget = std::make_shared<FilterTimeBudget>();

  // Columns: names lower-cased (SQLite compares identifiers ignoring ASCII case only); a name that
  // repeats after lower-casing, is empty, holds NUL or is absurdly long is not exposed.
  std::vector<std::pair<std::string, size_t>> exposed;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < frame.num_columns(); ++i) {
    const std::string& name = frame.name(i);
    if (name.empty() || name.size() > kMaxColumnNameBytes || name.find('\0') != std::string::npos) continue;
    std::string lower = lower_unicode(name);
    if (!seen.insert(lower).second) continue;
    exposed.emplace_back(std::move(lower), i);
  }
  if (exposed.size() > kMaxExposedColumns) {
    // Wider than SQLite allows: expose the columns the condition names.
    const std::string cond = lower_unicode(condition);
    std::erase_if(exposed, [&](const auto& e) { return cond.find(e.first) == std::string::npos; });
    if (exposed.size() > kMaxExposedColumns) exposed.resize(kMaxExposedColumns);
  }
  std::string hidden = "__gw_row";
  while (seen.contains(hidden)) hidden += '_';
  q->hidden_row_column_ = hidden;

  sh.schema = "CREATE TABLE x(";
  for (const auto& [name, index] : exposed) {
    sh.schema += quote_identifier(name);
    sh.schema += declared_type(frame.column(index)->dtype());
    sh.schema += ", ";
    sh.column_map.push_back(index);
    sh.column_names.push_back(name);
  }
  sh.schema += quote_identifier(hidden) + " INTEGER HIDDEN)";
  sh.column_map.push_back(kRowColumn);
  sh.column_names.push_back(hidden);

  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(":memory:", &q->db_, flags, nullptr) != SQLITE_OK) {
    return sqlite_error(q->db_, "cannot open the filter database");
  }
  sqlite3* db = q->db_;
  harden_connection(db);

  if (sqlite3_create_module_v2(db, "gw_frame", &frame_table_module(), &sh, nullptr) != SQLITE_OK) {
    return sqlite_error(db, "cannot register the frame table");
  }
  if (!register_filter_functions(db, sh)) return sqlite_error(db, "cannot register the filter functions");
  const std::string create = fmt::format("CREATE VIRTUAL TABLE {} USING gw_frame", kTableName);
  char* err = nullptr;
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, &err) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    return Error("cannot create the frame table: " + m);
  }

  install_guard(db, sh);
  return q;
}

Status FrameQuery::prepare(std::string_view condition) {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  facts_ = PlanFacts{};
  row_local_ = false;
  native_.reset();
  shared_->native_skips = false;
  blocked_function_.clear();
  Shared& sh = *shared_;
  sh.deny_reason.clear();
  sh.blocked.clear();
  sh.timed_out = false;
  if (condition.size() > kMaxFilterBytes) {
    return Error(fmt::format("Filter expression too long: {} bytes > {} bytes", condition.size(), kMaxFilterBytes));
  }
  GW_ASSIGN_OR_RETURN(const std::string cond, normalize_filter_condition(condition));
  const std::string sql =
      fmt::format("SELECT {} FROM {} WHERE (\n{}\n)", quote_identifier(hidden_row_column_), kTableName, cond);
  if (!start_charging(&sh)) return Error(budget_spent_text(sh.options.time_limit));
  sh.facts = &facts_;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size() + 1), 0, &stmt_, &tail);
  sh.facts = nullptr;
  charge_budget(&sh);
  if (rc != SQLITE_OK || stmt_ == nullptr) {
    if (stmt_ != nullptr) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
    if (!sh.blocked.empty()) {
      blocked_function_ = sh.blocked;
      return Error(fmt::format("function '{}' is blocked", sh.blocked));
    }
    if (!sh.deny_reason.empty()) return Error(sh.deny_reason);
    if (sh.timed_out) return Error(budget_spent_text(sh.options.time_limit));
    return Error(sqlite3_errmsg(db_));
  }
  Status refused;
  if (!only_blank(tail)) refused = Error("the filter must be a single condition");
  if (refused.ok() && !sqlite3_stmt_readonly(stmt_)) refused = Error("the filter must not change data");
  if (refused.ok() && sqlite3_column_count(stmt_) != 1) refused = Error("the filter must be a single condition");
  if (refused.ok()) refused = collect_plan(sql);
  charge_budget(&sh);
  if (!refused.ok()) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return refused;
  }
  condition_ = std::string(condition);
  row_local_ = looks_at_one_row(facts_);
  if (sh.options.native_filter && row_local_) {
    std::vector<NativeColumnName> columns;
    for (size_t k = 0; k < sh.column_map.size(); ++k) {
      if (sh.column_map[k] != kRowColumn) columns.push_back({sh.column_names[k], sh.column_map[k]});
    }
    auto tree = parse_native_filter(cond, columns, *sh.frame);
    charge_budget(&sh);
    if (tree) {
      native_ = std::make_unique<NativeNode>(std::move(*tree));
      return refused;
    }
  }
  sh.native_skips =
      sh.options.native_skips && row_local_ && raises_no_error(facts_, cond, *sh.frame, sh.column_map);
  return refused;
}

Status FrameQuery::collect_plan(const std::string& sql) {
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  sqlite3_stmt* eqp = nullptr;
  if (sqlite3_prepare_v3(db_, explain.c_str(), static_cast<int>(explain.size() + 1), 0, &eqp, nullptr) !=
          SQLITE_OK ||
      eqp == nullptr) {
    if (eqp != nullptr) sqlite3_finalize(eqp);
    return sqlite_error(db_, "cannot describe the filter plan");
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(eqp)) == SQLITE_ROW) {
    const auto* d = reinterpret_cast<const char*>(sqlite3_column_text(eqp, 3));
    const std::string_view detail = d == nullptr ? std::string_view() : std::string_view(d);
    facts_.plan_text.append(detail);
    facts_.plan_text += '\n';
    if (detail.starts_with("SCAN ") || detail.starts_with("SEARCH ")) ++facts_.scans;
    if (detail.find("SUBQUERY") != std::string_view::npos || detail.starts_with("CO-ROUTINE") ||
        detail.starts_with("MATERIALIZE")) {
      ++facts_.subqueries;
    }
    if (detail.find("ORDER BY") != std::string_view::npos || detail.find("DISTINCT") != std::string_view::npos) {
      ++facts_.sorts;
    }
    if (detail.find("GROUP BY") != std::string_view::npos) ++facts_.groupbys;
  }
  sqlite3_finalize(eqp);
  if (rc != SQLITE_DONE) return sqlite_error(db_, "cannot describe the filter plan");
  return Status::success();
}

bool FrameQuery::native_skips() const { return shared_->native_skips; }

Result<std::vector<size_t>> FrameQuery::run() {
  if (stmt_ == nullptr) return Error("the filter is not prepared");
  const size_t rows = shared_->frame->num_rows();
  if (native_) {
    NativeRunOptions native;
    native.budget = shared_->options.budget;
    native.time_limit = shared_->options.time_limit;
    native.row_blocks = shared_->options.row_blocks;
    return run_native_filter(*native_, *shared_->frame, native);
  }
  if (row_local_ && tf::row_block_threads(rows, shared_->options.row_blocks) > 1) {
    if (!start_charging(shared_.get())) return Error(budget_spent_text(shared_->options.time_limit));
    return run_in_blocks();
  }
  return run_rows(0, rows, false);
}

Result<std::vector<size_t>> FrameQuery::run_rows(size_t begin, size_t end, bool in_block) {
  Shared& sh = *shared_;
  if (!start_charging(&sh)) {
    if (in_block) return Error(fmt::format("the filter was stopped: {}", budget_spent_text(sh.options.time_limit)));
    return Error(budget_spent_text(sh.options.time_limit));
  }
  sh.row_begin = begin;
  sh.row_end = end;
  sqlite3_reset(stmt_);
  std::vector<size_t> rows;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    const sqlite3_int64 r = sqlite3_column_int64(stmt_, 0);
    if (r < 0 || static_cast<uint64_t>(r) < begin || static_cast<uint64_t>(r) >= end) {
      charge_budget(&sh);
      sqlite3_reset(stmt_);
      return Error("the filter produced a row outside the table");
    }
    rows.push_back(static_cast<size_t>(r));
  }
  charge_budget(&sh);
  if (rc != SQLITE_DONE) {
    const std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    if (sh.timed_out) {
      return Error(fmt::format("the filter was stopped: {}", budget_spent_text(sh.options.time_limit)));
    }
    return Error(msg);
  }
  if (!std::is_sorted(rows.begin(), rows.end()) || std::adjacent_find(rows.begin(), rows.end()) != rows.end()) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  }
  return rows;
}

// Blocks of rows are scanned at the same time, each by a connection of its own over the same frame
// (this query's and copies opened as they are needed, each used by one thread at a time). The kept
// rows are the blocks' rows in block order; the error is that of the first block that failed, which is
// the one a single scan meets first. Blocks after a failed one are not started.
Result<std::vector<size_t>> FrameQuery::run_in_blocks() {
  const Shared& sh = *shared_;
  const size_t rows = sh.frame->num_rows();
  const tf::RowBlockOptions blocks = sh.options.row_blocks;
  const size_t count = tf::row_block_count(rows, blocks);
  std::vector<std::optional<Result<std::vector<size_t>>>> parts(count);
  std::atomic<size_t> first_failed{count};
  std::mutex mu;
  std::vector<FrameQuery*> idle{this};
  std::vector<std::unique_ptr<FrameQuery>> opened;

  auto scan = [&](size_t b, size_t begin, size_t end) {
    if (b > first_failed.load()) return;
    FrameQuery* q = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        q = idle.back();
        idle.pop_back();
      }
    }
    if (q == nullptr) {
      FrameQueryOptions options = sh.options;
      options.native_skips = false;  // decided once, below, not per connection
      options.native_filter = false;  // the condition is SQLite's here
      auto helper = FrameQuery::open(*sh.frame, condition_, std::move(options));
      Status st = helper.ok() ? (*helper)->prepare(condition_) : Status(helper.error());
      if (st.ok()) (*helper)->shared_->native_skips = sh.native_skips;
      if (!st.ok()) {
        // A budget spent meanwhile stops the run as it would stop a single scan.
        if (sh.options.budget->exhausted(sh.options.time_limit)) {
          st = Error(fmt::format("the filter was stopped: {}", budget_spent_text(sh.options.time_limit)));
        }
        parts[b] = Result<std::vector<size_t>>(st.error());
      } else {
        q = helper->get();
        std::lock_guard<std::mutex> lock(mu);
        opened.push_back(std::move(*helper));
      }
    }
    if (q != nullptr) {
      parts[b] = q->run_rows(begin, end, true);
      std::lock_guard<std::mutex> lock(mu);
      idle.push_back(q);
    }
    if (!parts[b]->ok()) {
      size_t seen = first_failed.load();
      while (b < seen && !first_failed.compare_exchange_weak(seen, b)) {
      }
    }
  };
  tf::for_each_row_block(rows, blocks, scan);
  shared_->row_begin = 0;
  shared_->row_end = std::numeric_limits<size_t>::max();

  const size_t failed = first_failed.load();
  if (failed < count) return parts[failed]->error();
  size_t total = 0;
  for (const auto& p : parts) total += (*p)->size();
  std::vector<size_t> out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), (*p)->begin(), (*p)->end());
  return out;
}

}  // namespace gw
