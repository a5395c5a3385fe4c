// The row filter's SQL engine: a frame exposed to SQLite as the read-only virtual table "data" on a
// private in-memory connection, and one guarded SELECT over it. The table reads the frame's columns
// in place (no rows are copied into SQLite); dates are ISO texts, booleans 0/1, column names are
// matched without regard to letter case, LIKE is case-sensitive and lower()/upper() are Unicode-aware.
// The guard: the condition must stay one expression (balanced parentheses, terminated literals and
// comments), an authorizer admits only SELECT, reads of "data" and an allow-list of functions
// (no ATTACH, PRAGMA, writes, other tables, recursive queries), length limits bound the statement, and
// a progress handler stops a query once the time budget it draws on is spent. A FrameQuery belongs to
// one thread; its budget may be shared by queries on many threads. A condition that looks at one row at
// a time (no subquery, aggregate, sort or clock) runs over a large frame in row blocks on several
// private connections at once, each over the same frame; the kept rows and the errors are the ones a
// single scan gives. A condition of the common shapes (native_filter.h) is still prepared and checked by
// SQLite, but run on the frame's columns directly, keeping the same rows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dataframe.h"
#include "preprocessing/transformer/row_blocks.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace gw {

namespace frame_sql {
struct NativeNode;
}

inline constexpr size_t kMaxFilterBytes = 64 * 1024;  // hard cap on a condition's size

// Time spent preparing and running filters, shared by every query of one conversion (all its sheets,
// on any thread): the time limit bounds their sum, so a workbook of many sheets cannot multiply it.
// Thread-safe.
class FilterTimeBudget {
 public:
  void charge(std::chrono::nanoseconds d) { spent_ns_.fetch_add(d.count(), std::memory_order_relaxed); }
  std::chrono::nanoseconds spent() const { return std::chrono::nanoseconds(spent_ns_.load(std::memory_order_relaxed)); }
  bool exhausted(std::chrono::milliseconds limit) const { return spent() >= limit; }

 private:
  std::atomic<int64_t> spent_ns_{0};
};

struct FrameQueryOptions {
  std::chrono::milliseconds time_limit{10000};  // the most `budget` may reach, preparing and running
  std::shared_ptr<FilterTimeBudget> budget;      // null: a budget of this query's own
  bool allow_regex = false;                     // registers regexp() (X REGEXP Y) on the job regex engine
  std::vector<std::string> blocked_functions;   // lower-case; a function whose name contains one is refused
  tf::RowBlockOptions row_blocks;               // how run() splits a condition that looks at one row at a time
  // Lets the table pass over rows that a top-level `numeric column <op> number` term rules out, when
  // the condition can raise no error on any row (off: SQLite looks at every row).
  bool native_skips = true;
  // Evaluates a condition of the common shapes (a column against literals, IN, LIKE, BETWEEN, IS NULL,
  // AND, OR, NOT) on the frame's columns directly, with the rows SQLite would keep (off: SQLite runs
  // every condition).
  bool native_filter = true;
};

// What the prepared statement does, for the complexity check.
struct PlanFacts {
  std::vector<std::string> functions;  // lower-case names, one per call site
  size_t selects = 0;                  // SELECT cores (1 + subqueries and compound parts)
  size_t aggregates = 0;               // calls of aggregate functions
  size_t scans = 0;                    // table scans in the query plan
  size_t sorts = 0;                    // ORDER BY / DISTINCT sorters
  size_t groupbys = 0;
  size_t subqueries = 0;
  std::string plan_text;               // the query plan, one line per step
};

// The text of a query stopped or refused because its budget reached `limit`.
std::string budget_spent_text(std::chrono::milliseconds limit);

// The condition made safe to embed: parentheses balanced and never closing more than they open, string
// literals, quoted identifiers and comments terminated; comments removed; everything outside string
// literals lower-cased (identifiers are matched without regard to case). Errors name the problem.
Result<std::string> normalize_filter_condition(std::string_view condition);

class FrameQuery {
 public:
  static constexpr std::string_view kTableName = "data";

  // A private connection with `frame` as the table "data". `condition` only chooses which columns are
  // exposed when the frame is wider than SQLite's column limit (those it names). The frame must outlive
  // the query.
  static Result<std::unique_ptr<FrameQuery>> open(const DataFrame& frame, std::string_view condition,
                                                  FrameQueryOptions options);
  ~FrameQuery();
  FrameQuery(const FrameQuery&) = delete;
  FrameQuery& operator=(const FrameQuery&) = delete;

  // Prepares "SELECT <row> FROM data WHERE (<condition>)" as exactly one read-only statement. A refusal
  // by the guard names its reason ("function 'load_extension' is not allowed in filters").
  Status prepare(std::string_view condition);
  bool prepared() const { return stmt_ != nullptr; }
  const PlanFacts& facts() const { return facts_; }
  // The blocked function (or "recursive") that made prepare() fail, else empty.
  const std::string& blocked_function() const { return blocked_function_; }

  // Runs the prepared statement: the indices of the matching rows, ascending.
  Result<std::vector<size_t>> run();
  // True when the prepared condition looks at one row at a time, so run() may split the rows.
  bool row_local() const { return row_local_; }
  // True when the table may pass over rows the condition's numeric terms rule out.
  bool native_skips() const;
  // True when run() evaluates the prepared condition on the columns directly instead of in SQLite.
  bool native() const { return native_ != nullptr; }

  // Internal state shared with the SQLite callbacks.
  struct Shared;

 private:
  FrameQuery() = default;
  Status collect_plan(const std::string& sql);
  // One scan over rows [begin, end). `in_block`: one block of a split run, where a budget found spent
  // before the scan begins reads as a stopped filter (the run as a whole had begun).
  Result<std::vector<size_t>> run_rows(size_t begin, size_t end, bool in_block);
  Result<std::vector<size_t>> run_in_blocks();

  std::unique_ptr<Shared> shared_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  PlanFacts facts_;
  std::string blocked_function_;
  std::string hidden_row_column_;
  std::string condition_;  // as prepared
  std::unique_ptr<frame_sql::NativeNode> native_;  // the prepared condition as a native tree, if it is one
  bool row_local_ = false;
};

}  // namespace gw
