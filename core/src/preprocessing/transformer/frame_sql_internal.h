// Shared by the parts of the row filter's SQL engine (the frame table, the SQL functions, the guard and
// the query): the state the SQLite callbacks reach through their user pointer, and the time budget
// they charge. Not for use outside the engine.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "preprocessing/transformer/frame_sql.h"

namespace gw {

struct FrameQuery::Shared {
  const DataFrame* frame = nullptr;
  std::vector<size_t> column_map;  // declared column -> frame column; kRowColumn for the row number
  std::vector<std::string> column_names;  // declared column -> its name in the schema (lower-case)
  // The rows a scan of the table visits: [row_begin, row_end), clamped to the frame.
  size_t row_begin = 0;
  size_t row_end = std::numeric_limits<size_t>::max();
  // Comparisons of a numeric column with a number literal that are terms of the condition's top-level
  // AND, as the planner offered them: per plan number, (declared column, SQLITE_INDEX_CONSTRAINT_*).
  std::vector<std::vector<std::pair<int, unsigned char>>> plans;
  // Whether a scan may pass over rows such a term rules out: set only for conditions whose evaluation
  // can raise no error on any row (see FrameQuery::prepare), so a row passed over is one the condition
  // would have rejected without a trace. SQLite still evaluates every term on the rows it gets.
  bool native_skips = false;
  std::string schema;
  FrameQueryOptions options;
  std::chrono::steady_clock::time_point last_charge;  // time before it is not yet charged to the budget
  bool timed_out = false;
  // Authorizer state.
  PlanFacts* facts = nullptr;  // null while the plan description is prepared
  std::string deny_reason;
  std::string blocked;
};

namespace frame_sql {

using Shared = FrameQuery::Shared;
// The column_map entry of the hidden row-number column.
constexpr size_t kRowColumn = std::numeric_limits<size_t>::max();
// The longest text or blob a filter connection holds (SQLITE_LIMIT_LENGTH).
constexpr int kMaxValueBytes = 64 << 20;

// Charges the time since the last charge to the budget.
inline void charge_budget(Shared* sh) {
  const auto now = std::chrono::steady_clock::now();
  sh->options.budget->charge(now - sh->last_charge);
  sh->last_charge = now;
}

// Starts charging; false (timed out) when the budget is already spent.
inline bool start_charging(Shared* sh) {
  sh->timed_out = sh->options.budget->exhausted(sh->options.time_limit);
  sh->last_charge = std::chrono::steady_clock::now();
  return !sh->timed_out;
}

inline bool over_budget(Shared* sh) {
  charge_budget(sh);
  if (sh->options.budget->exhausted(sh->options.time_limit)) {
    sh->timed_out = true;
    return true;
  }
  return false;
}

// The module of the read-only table over Shared::frame (frame_sql_table.cpp).
const sqlite3_module& frame_table_module();

// Registers like(), lower(), upper() and, when the options allow it, regexp() (frame_sql_functions.cpp).
bool register_filter_functions(sqlite3* db, Shared& sh);

// Connection settings that rule out extensions, triggers, views and double-quoted texts; applied right
// after the connection opens (frame_sql_guard.cpp).
void harden_connection(sqlite3* db);
// Length and depth limits, the authorizer and the progress handler; installed once the table exists,
// after which nothing but the filter's SELECT runs (frame_sql_guard.cpp).
void install_guard(sqlite3* db, Shared& sh);

}  // namespace frame_sql
}  // namespace gw
