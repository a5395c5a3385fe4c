// The filter's guard: the condition normalised into one expression, connection hardening, an
// authorizer that admits only SELECT, reads of "data" and an allow-list of functions, length and depth
// limits, and a progress handler that stops a query once its time budget is spent.
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "preprocessing/transformer/frame_sql_internal.h"

namespace gw {
namespace frame_sql {
namespace {

// Names are stored in lower case because the authorizer folds a name before looking it up. regexp
// is absent since it depends on an option and is admitted separately.
const std::unordered_set<std::string_view>& allowed_functions() {
  static const std::unordered_set<std::string_view> kNames = {
      "abs",     "coalesce", "ifnull",    "iif",     "nullif",   "length",    "lower",    "upper",
      "trim",    "ltrim",    "rtrim",     "substr",  "substring", "replace",  "instr",    "round",
      "min",     "max",      "typeof",    "like",    "glob",     "date",      "time",     "datetime",
      "julianday", "strftime", "unixepoch", "sign",  "ceil",     "ceiling",   "floor",    "trunc",
      "sqrt",    "mod",      "char",      "unicode", "likely",   "unlikely",  "likelihood", "count",
      "sum",     "total",    "avg",       "group_concat"};
  return kNames;
}

// min and max are not counted: the authorizer sees a name without its argument count, and with two
// or more arguments they are scalar.
bool is_aggregate(std::string_view name) {
  return name == "count" || name == "sum" || name == "total" || name == "avg" || name == "group_concat";
}

// SQLite calls this while compiling a statement, so a refusal makes the prepare fail before any
// row is read. Facts are gathered only while the pointer is set; compiling the plan description
// leaves it null, so nothing is counted twice.
int authorizer(void* user, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* sh = static_cast<Shared*>(user);
  auto deny = [&](std::string reason) {
    // The first reason is kept, and prepare reports it instead of SQLite's own message.
    if (sh->deny_reason.empty()) sh->deny_reason = std::move(reason);
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_SELECT:
      if (sh->facts != nullptr) ++sh->facts->selects;
      return SQLITE_OK;
    case SQLITE_READ: {
      if (a1 == nullptr) return SQLITE_OK;
      const std::string table = lower_unicode(a1);
      if (table == FrameQuery::kTableName) return SQLITE_OK;
      return deny(fmt::format("table '{}' is not available to filters", a1));
    }
    case SQLITE_FUNCTION: {
      const std::string name = a2 == nullptr ? std::string() : lower_unicode(a2);
      if (sh->facts != nullptr) {
        sh->facts->functions.push_back(name);
        if (is_aggregate(name)) ++sh->facts->aggregates;
      }
      // Blocking runs before the allow-list and matches substrings: an entry "date" also refuses
      // datetime. An empty entry is skipped because it would be found in every name.
      for (const std::string& b : sh->options.blocked_functions) {
        if (!b.empty() && name.find(b) != std::string::npos) {
          if (sh->blocked.empty()) sh->blocked = b;
          return deny(fmt::format("function '{}' is blocked", name));
        }
      }
      if (allowed_functions().contains(name) || (name == "regexp" && sh->options.allow_regex)) return SQLITE_OK;
      return deny(fmt::format("function '{}' is not allowed in filters", name));
    }
    case SQLITE_RECURSIVE:
      // Recursion is refused either way; a "recursive" entry only makes prepare report it as
      // blocked.
      for (const std::string& b : sh->options.blocked_functions) {
        if (b == "recursive" && sh->blocked.empty()) sh->blocked = b;
      }
      return deny("recursive queries are not allowed in filters");
    default:
      return deny("only a read-only condition on the table 'data' is allowed in filters");
  }
}

// A non-zero result makes SQLite interrupt the statement; over_budget has then set timed_out, by
// which run_rows tells a timeout from other errors.
int progress(void* user) { return over_budget(static_cast<Shared*>(user)) ? 1 : 0; }

}  // namespace

void harden_connection(sqlite3* db) {
  // With this off, a double-quoted name that matches no column is an error instead of silently
  // becoming a text constant.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

void install_guard(sqlite3* db, Shared& sh) {
  // The extra bytes leave room for the SELECT wrapped around the condition and the EXPLAIN QUERY
  // PLAN prefix.
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMaxFilterBytes + 4096));
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 200);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 8);
  sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, 100000);
  sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 16);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // Applies to the built-in glob; the replacement like() checks the same 50000 itself.
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50000);
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 0);
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 0);
  sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, 0);
  sqlite3_set_authorizer(db, authorizer, &sh);
  // The handler runs between virtual machine instructions, so it cannot break into one long
  // function call; like() therefore polls the budget on its own.
  sqlite3_progress_handler(db, 1000, progress, &sh);
}

}  // namespace frame_sql

// Prepare puts the result inside WHERE ( ... ), so parentheses must balance at every point: "a) OR
// (b" has equal counts but fails at its first ')', which would close the wrapper.
Result<std::string> normalize_filter_condition(std::string_view c) {
  std::string out;
  out.reserve(c.size() + 8);
  long depth = 0;
  size_t i = 0;
  const size_t n = c.size();
  // Returns the index of the closing quote, or npos. With doubled set, a pair of quotes is
  // content: in 'it''s', scanning from 1, the pair at 3 and 4 is skipped and 6 is returned.
  auto closing = [&](size_t from, char q, bool doubled) -> size_t {
    size_t j = from;
    while (j < n) {
      if (c[j] == q) {
        if (doubled && j + 1 < n && c[j + 1] == q) {
          j += 2;
          continue;
        }
        return j;
      }
      ++j;
    }
    return std::string_view::npos;
  };
  while (i < n) {
    const char ch = c[i];
    if (ch == '\0') return Error("NUL character in the condition");
    if (ch == '\'') {
      const size_t j = closing(i + 1, '\'', true);
      if (j == std::string_view::npos) return Error("unterminated string literal");
      out.append(c.substr(i, j + 1 - i));  // literals keep their case
      i = j + 1;
      continue;
    }
    // Identifiers are folded to match the lower-cased column names of the schema, since SQLite
    // itself ignores only ASCII case. A bracketed name has no escape for ']', so its first one
    // ends it.
    if (ch == '"' || ch == '`' || ch == '[') {
      const char q = ch == '[' ? ']' : ch;
      const size_t j = closing(i + 1, q, ch != '[');
      if (j == std::string_view::npos) return Error("unterminated quoted identifier");
      out += ch;
      out += lower_unicode(c.substr(i + 1, j - i - 1));
      out += q;
      i = j + 1;
      continue;
    }
    if (ch == '-' && i + 1 < n && c[i + 1] == '-') {
      const size_t j = c.find('\n', i);
      out += ' ';
      i = j == std::string_view::npos ? n : j + 1;
      continue;
    }
    if (ch == '/' && i + 1 < n && c[i + 1] == '*') {
      const size_t j = c.find("*/", i + 2);
      if (j == std::string_view::npos) return Error("unterminated comment");
      out += ' ';
      i = j + 2;
      continue;
    }
    if (ch == '(') ++depth;
    if (ch == ')' && --depth < 0) return Error("unbalanced parentheses: ')' without '('");
    // Identifiers, keywords and function names: matched without regard to case.
    size_t j = i;
    // Stops at each character the branches above treat specially, so quotes, comments, parentheses
    // and NUL are always seen at the start of a pass.
    while (j < n && c[j] != '\'' && c[j] != '"' && c[j] != '`' && c[j] != '[' && c[j] != '-' && c[j] != '/' &&
           c[j] != '(' && c[j] != ')' && c[j] != '\0') {
      ++j;
    }
    // A parenthesis, or a single '-' or '/', stops the scan at once; copying it alone keeps the
    // loop moving.
    if (j == i) {
      out += ch;
      ++i;
    } else {
      out += lower_unicode(c.substr(i, j - i));
      i = j;
    }
  }
  if (depth != 0) return Error("unbalanced parentheses: '(' without ')'");
  return out;
}

}  // namespace gw
