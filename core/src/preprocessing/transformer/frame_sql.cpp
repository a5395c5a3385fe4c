// SQLite over a frame: the virtual table module, the SQL functions that give filters the expected
// semantics, the authorizer and limits of the guard, and the single SELECT a filter runs.
#include "preprocessing/transformer/frame_sql.h"

#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "frame/value_text.h"
#include "base/text/utf8.h"
#include "util/regex.h"

namespace gw {

// Evaluates a filter condition as the WHERE clause of a SELECT over a DataFrame that SQLite sees
// as a virtual table, and returns the matching row numbers. open() builds the schema, connection,
// functions and limits; prepare() normalises and compiles the condition while the authorizer vets
// it; run() steps the statement. They have to be called in that order. SQLite holds the address of
// this struct as user data for the table, the authorizer, the progress handler and the functions,
// so it must stay in place as long as the connection is open.
struct FrameQuery::Shared {
  const DataFrame* frame = nullptr;
  // Indexed by the column number SQLite passes to vt_column, so its order must match the column
  // order in schema.
  std::vector<size_t> column_map;  // declared column -> frame column; kRowColumn for the row number
  std::string schema;
  FrameQueryOptions options;
  std::chrono::steady_clock::time_point last_charge;  // time before it is not yet charged to the budget
  // Tells a statement stopped by the time budget from one that failed for another reason; SQLite's
  // own error does not say which it was.
  bool timed_out = false;
  // Authorizer state.
  PlanFacts* facts = nullptr;  // null while the plan description is prepared
  // The first refusal of a prepare. Later ones do not overwrite it, so the message names the first
  // thing that was refused.
  std::string deny_reason;
  // The matching entry of blocked_functions, not the full name of the function that was called.
  std::string blocked;
};

namespace {

using Shared = FrameQuery::Shared;
constexpr size_t kRowColumn = std::numeric_limits<size_t>::max();
// SQLite's compile-time column limit is 2000; the hidden row column takes one.
constexpr size_t kMaxExposedColumns = 1990;
constexpr size_t kMaxColumnNameBytes = 4096;
// 64 MiB, set as SQLite's length limit for a single string, blob or row.
constexpr int kMaxValueBytes = 64 << 20;

// Charges the time since the last charge to the budget.
void charge_budget(Shared* sh) {
  // Moves last_charge forward along with the charge, so repeated calls bill each stretch of time
  // once.
  const auto now = std::chrono::steady_clock::now();
  sh->options.budget->charge(now - sh->last_charge);
  sh->last_charge = now;
}

// Starts charging; false (timed out) when the budget is already spent.
bool start_charging(Shared* sh) {
  // The clock is restarted here, so time spent between prepare() and run() is not billed. Every
  // call that returned true is followed by charge_budget when the work ends.
  sh->timed_out = sh->options.budget->exhausted(sh->options.time_limit);
  sh->last_charge = std::chrono::steady_clock::now();
  return !sh->timed_out;
}

// Polled from the progress handler and from like_match. It charges first and then tests, so the
// time just spent counts, and it leaves timed_out set for the error text.
bool over_budget(Shared* sh) {
  charge_budget(sh);
  if (sh->options.budget->exhausted(sh->options.time_limit)) {
    sh->timed_out = true;
    return true;
  }
  return false;
}

// ---- Virtual table -------------------------------------------------------------------------------

struct FrameVTab : sqlite3_vtab {
  Shared* shared = nullptr;
};

struct FrameCursor : sqlite3_vtab_cursor {
  Shared* shared = nullptr;
  size_t row = 0;
  // Holds the text built for a date, time or nested value. It is reused from cell to cell to save
  // allocations.
  std::string scratch;
};

int vt_attach(sqlite3* db, void* aux, sqlite3_vtab** out) {
  auto* sh = static_cast<Shared*>(aux);
  // The schema must be declared before the table object is handed back. Its columns are the ones
  // vt_column later receives by number.
  const int rc = sqlite3_declare_vtab(db, sh->schema.c_str());
  if (rc != SQLITE_OK) return rc;
  // An exception must not pass through SQLite's C frames, so a failed allocation becomes a result
  // code. The same holds for the other callbacks that allocate.
  try {
    auto* vt = new FrameVTab();
    vt->shared = sh;
    *out = vt;
  } catch (...) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

// Create and connect differ so the module is never usable as an eponymous table.
int vt_create(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  return vt_attach(db, aux, out);
}
int vt_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  return vt_attach(db, aux, out);
}

// Takes over none of the offered constraints, so SQLite checks every condition itself and each
// scan reads the whole frame. The added 1 keeps the cost above zero for an empty frame.
int vt_best_index(sqlite3_vtab* tab, sqlite3_index_info* info) {
  const auto rows = static_cast<double>(static_cast<FrameVTab*>(tab)->shared->frame->num_rows());
  info->estimatedCost = rows + 1.0;
  info->estimatedRows = static_cast<sqlite3_int64>(rows);
  return SQLITE_OK;
}

// Also serves as xDestroy: the table owns no storage beyond this object, as the frame belongs to
// the caller.
int vt_disconnect(sqlite3_vtab* tab) {
  delete static_cast<FrameVTab*>(tab);
  return SQLITE_OK;
}

int vt_open(sqlite3_vtab* tab, sqlite3_vtab_cursor** out) {
  try {
    auto* cur = new FrameCursor();
    cur->shared = static_cast<FrameVTab*>(tab)->shared;
    *out = cur;
  } catch (...) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int vt_close(sqlite3_vtab_cursor* c) {
  delete static_cast<FrameCursor*>(c);
  return SQLITE_OK;
}

// Rewinds the cursor. SQLite may call it many times on one cursor, for example for a subquery that
// is evaluated again, so the position has to be reset here and not only in vt_open.
int vt_filter(sqlite3_vtab_cursor* c, int, const char*, int, sqlite3_value**) {
  static_cast<FrameCursor*>(c)->row = 0;
  return SQLITE_OK;
}

int vt_next(sqlite3_vtab_cursor* c) {
  ++static_cast<FrameCursor*>(c)->row;
  return SQLITE_OK;
}

// Tested right after vt_filter as well, which is how a frame with no rows ends before any column
// is read.
int vt_eof(sqlite3_vtab_cursor* c) {
  auto* cur = static_cast<FrameCursor*>(c);
  return cur->row >= cur->shared->frame->num_rows() ? 1 : 0;
}

int vt_rowid(sqlite3_vtab_cursor* c, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(static_cast<FrameCursor*>(c)->row);
  return SQLITE_OK;
}

void result_scratch(sqlite3_context* ctx, const std::string& s) {
  // SQLITE_TRANSIENT makes SQLite copy the text, which is necessary because the cursor clears and
  // refills scratch for the next such value.
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int vt_column(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int i) {
  auto* cur = static_cast<FrameCursor*>(c);
  const size_t row = cur->row;
  const size_t fi = cur->shared->column_map[static_cast<size_t>(i)];
  // The hidden column has no frame column behind it; its value is the row number that run()
  // collects.
  if (fi == kRowColumn) {
    sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(row));
    return SQLITE_OK;
  }
  const Column& col = *cur->shared->frame->column(fi);
  if (col.is_null(row)) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  try {
    visit_dtype(col.dtype(), [&](auto tag) {
      constexpr DType T = decltype(tag)::kType;
      if constexpr (T == DType::Null) {
        sqlite3_result_null(ctx);
      } else if constexpr (T == DType::Boolean) {
        sqlite3_result_int(ctx, col.bool_at(row) ? 1 : 0);
      } else if constexpr (T == DType::UInt64) {
        const uint64_t u = col.uint_at(row);
        // SQLite integers are signed 64-bit. 9223372036854775807 still fits; 9223372036854775808
        // is passed as a double, which keeps the magnitude but may lose the last digits.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          sqlite3_result_double(ctx, static_cast<double>(u));
        } else {
          sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(u));
        }
      } else if constexpr (is_integer(T) || T == DType::Duration) {
        sqlite3_result_int64(ctx, col.int_at(row));
      } else if constexpr (is_float(T)) {
        const double d = col.double_at(row);
        // NaN becomes NULL, so comparisons with it are neither true nor false and the row is not
        // selected by them.
        if (std::isnan(d)) {
          sqlite3_result_null(ctx);
        } else {
          sqlite3_result_double(ctx, d);
        }
      } else if constexpr (T == DType::String) {
        const std::string_view s = col.string_at(row);
        // The frame's bytes are handed over in place; an empty text needs a non-null pointer.
        sqlite3_result_text64(ctx, s.empty() ? "" : s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        // Dates and times go out as ISO text, so a filter compares them with literals such as
        // '2024-03-05' as text. Nested values use their general text form.
        cur->scratch.clear();
        if constexpr (T == DType::Date) {
          append_date_iso(cur->scratch, static_cast<int32_t>(col.int_at(row)));
        } else if constexpr (T == DType::Datetime) {
          append_datetime_iso(cur->scratch, col.int_at(row), ' ', true);
        } else if constexpr (T == DType::Time) {
          append_time_iso(cur->scratch, col.int_at(row), true);
        } else {
          static_assert(is_nested(T));
          append_value_text(cur->scratch, col, row);
        }
        result_scratch(ctx, cur->scratch);
      }
    });
  } catch (...) {
    // The error is attached to the value, which makes the running statement fail even though the
    // callback itself returns SQLITE_OK.
    sqlite3_result_error_nomem(ctx);
  }
  return SQLITE_OK;
}

sqlite3_module make_module() {
  // Members left at null are unsupported operations; with no xUpdate the table cannot be written
  // to.
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = vt_create;
  m.xConnect = vt_connect;
  m.xBestIndex = vt_best_index;
  m.xDisconnect = vt_disconnect;
  m.xDestroy = vt_disconnect;
  m.xOpen = vt_open;
  m.xClose = vt_close;
  m.xFilter = vt_filter;
  m.xNext = vt_next;
  m.xEof = vt_eof;
  m.xColumn = vt_column;
  m.xRowid = vt_rowid;
  return m;
}

const sqlite3_module kFrameModule = make_module();

// ---- SQL functions -------------------------------------------------------------------------------

// The text of an argument. Texts straight from the frame carry no terminating NUL, and asking SQLite
// for a C string would copy each one; reading it as bytes does not.
std::string_view value_text(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_TEXT) {
    // For an empty text SQLite may return a null pointer here, which is read as an empty view and
    // not as an error.
    const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
    const int n = sqlite3_value_bytes(v);
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
  }
  // A number is converted to text by this call, so the byte count must be read after it. The view
  // points into the value and lasts only until SQLite changes or frees that value.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int n = sqlite3_value_bytes(v);
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
}

enum class Token { Any, Many, Literal };

// Case-sensitive LIKE over code points with an optional escape character. Checks the time budget
// now and then, so a long text against a hostile pattern cannot outlast the time limit.
bool like_match(std::string_view s, std::string_view p, std::optional<char32_t> esc, Shared* sh, bool& timed_out) {
  auto token_at = [&](size_t pi, Token& kind, char32_t& lit) -> size_t {
    char32_t cp = 0;
    size_t n = decode_utf8(p, pi, cp);
    // With "\" as escape, "\%" is one literal token of two bytes. An escape character at the very
    // end of the pattern has nothing to escape and is read like any other character.
    if (esc && cp == *esc && pi + n < p.size()) {
      const size_t m = decode_utf8(p, pi + n, lit);
      kind = Token::Literal;
      return n + m;
    }
    kind = cp == U'%' ? Token::Many : cp == U'_' ? Token::Any : Token::Literal;
    lit = cp;
    return n;
  };
  size_t si = 0;
  size_t pi = 0;
  size_t star_p = std::string_view::npos;
  size_t star_s = 0;
  uint64_t steps = 0;
  while (si < s.size()) {
    // Reached every 1,048,576 steps, which keeps the clock reading cheap. SQLite's progress
    // handler does not run while a function call is in progress, so the loop has to look for
    // itself.
    if ((++steps & 0xFFFFF) == 0 && over_budget(sh)) {
      timed_out = true;
      return false;
    }
    if (pi < p.size()) {
      Token kind;
      char32_t lit = 0;
      const size_t plen = token_at(pi, kind, lit);
      if (kind == Token::Many) {
        pi += plen;
        star_p = pi;
        star_s = si;
        continue;
      }
      char32_t cp = 0;
      const size_t slen = decode_utf8(s, si, cp);
      if (kind == Token::Any || cp == lit) {
        si += slen;
        pi += plen;
        continue;
      }
    }
    // Without an earlier "%" there is nothing to extend, so the first mismatch is final.
    if (star_p == std::string_view::npos) return false;
    char32_t skipped = 0;
    star_s += decode_utf8(s, star_s, skipped);
    si = star_s;
    pi = star_p;
  }
  // The text is used up; the rest of the pattern can match nothing but an empty string, so only
  // "%" may remain. "ab" matches "ab%%" but not "ab_".
  while (pi < p.size()) {
    Token kind;
    char32_t lit = 0;
    const size_t plen = token_at(pi, kind, lit);
    if (kind != Token::Many) return false;
    pi += plen;
  }
  return true;
}

void fn_like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // Any NULL argument makes the result NULL, as SQL expects, so neither LIKE nor NOT LIKE selects
  // such a row.
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
  }
  // LIKE x ESCAPE e calls like(pattern, text, e).
  const std::string_view pattern = value_text(argv[0]);
  const std::string_view text = value_text(argv[1]);
  std::optional<char32_t> esc;
  if (argc == 3) {
    const std::string_view e = value_text(argv[2]);
    char32_t cp = 0;
    // The decoded length must cover the whole argument. This admits one character of several bytes
    // and refuses two characters or none.
    if (e.empty() || decode_utf8(e, 0, cp) != e.size()) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    esc = cp;
  }
  if (pattern.size() > 50000) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  auto* sh = static_cast<Shared*>(sqlite3_user_data(ctx));
  bool timed_out = false;
  const bool m = like_match(text, pattern, esc, sh, timed_out);
  if (timed_out) {
    sqlite3_result_error(ctx, "interrupted", -1);
    // Must follow sqlite3_result_error, which sets the code to SQLITE_ERROR and would overwrite
    // this one.
    sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
    return;
  }
  sqlite3_result_int(ctx, m ? 1 : 0);
}

template <bool Upper>
void fn_case(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::string_view s = value_text(argv[0]);
  try {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      char32_t cp = 0;
      const size_t n = decode_utf8(s, i, cp);
      if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
        out += s[i];  // ill-formed byte kept
      } else {
        const auto mapped = Upper ? utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))
                                  : utf8proc_tolower(static_cast<utf8proc_int32_t>(cp));
        append_utf8(out, static_cast<char32_t>(mapped));
      }
      i += n;
    }
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

void fn_regexp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  try {
    // SQL "x REGEXP p" calls regexp(p, x), so the pattern is the first argument. The cache avoids
    // compiling the same pattern again for every row.
    auto re = rx::cached_regex(value_text(argv[0]));
    if (!re.ok()) {
      sqlite3_result_error(ctx, re.error().message().c_str(), -1);
      return;
    }
    // Searches within the text; a pattern that has to cover all of it needs its own anchors.
    sqlite3_result_int(ctx, (*re)->search(value_text(argv[1])) ? 1 : 0);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

// ---- Guard ---------------------------------------------------------------------------------------

const std::unordered_set<std::string_view>& allowed_functions() {
  // Names are in lower case because the authorizer lower-cases what it looks up. "regexp" is
  // absent since it depends on allow_regex.
  static const std::unordered_set<std::string_view> names = {
      "abs",     "coalesce", "ifnull",    "iif",     "nullif",   "length",    "lower",    "upper",
      "trim",    "ltrim",    "rtrim",     "substr",  "substring", "replace",  "instr",    "round",
      "min",     "max",      "typeof",    "like",    "glob",     "date",      "time",     "datetime",
      "julianday", "strftime", "unixepoch", "sign",  "ceil",     "ceiling",   "floor",    "trunc",
      "sqrt",    "mod",      "char",      "unicode", "likely",   "unlikely",  "likelihood", "count",
      "sum",     "total",    "avg",       "group_concat"};
  return names;
}

// min and max are not counted: the same names are scalar functions when called with several
// arguments, and the authorizer is given only the name.
bool is_aggregate(std::string_view name) {
  return name == "count" || name == "sum" || name == "total" || name == "avg" || name == "group_concat";
}

// Called by SQLite while it compiles a statement, once for each thing the statement wants to do.
// SQLITE_DENY makes the compilation fail, so a refused condition never reaches a row. Anything
// without a case of its own is refused.
int authorizer(void* user, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* sh = static_cast<Shared*>(user);
  auto deny = [&](std::string reason) {
    if (sh->deny_reason.empty()) sh->deny_reason = std::move(reason);
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_SELECT:
      // The SELECT that prepare() wraps around the condition is counted too, so a condition
      // without subqueries already gives 1.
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
      for (const std::string& b : sh->options.blocked_functions) {
        // Matches part of a name: an entry "time" blocks "time", "datetime" and "strftime". The
        // name is in lower case and the entry is taken as it stands, so an entry must be in lower
        // case to match. This runs before the list of allowed functions, so a block wins.
        if (!b.empty() && name.find(b) != std::string::npos) {
          if (sh->blocked.empty()) sh->blocked = b;
          return deny(fmt::format("function '{}' is blocked", name));
        }
      }
      if (allowed_functions().contains(name) || (name == "regexp" && sh->options.allow_regex)) return SQLITE_OK;
      return deny(fmt::format("function '{}' is not allowed in filters", name));
    }
    case SQLITE_RECURSIVE:
      // Recursion is refused in any case; the entry only decides whether the refusal is also
      // reported as a blocked function.
      for (const std::string& b : sh->options.blocked_functions) {
        if (b == "recursive" && sh->blocked.empty()) sh->blocked = b;
      }
      return deny("recursive queries are not allowed in filters");
    default:
      return deny("only a read-only condition on the table 'data' is allowed in filters");
  }
}

// A nonzero result makes SQLite abandon the running statement with SQLITE_INTERRUPT.
int progress(void* user) { return over_budget(static_cast<Shared*>(user)) ? 1 : 0; }

}  // namespace

std::string budget_spent_text(std::chrono::milliseconds limit) {
  return fmt::format("the time budget of {} ms for the filters of this conversion is spent", limit.count());
}

namespace {

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so it does not end the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The leading space separates the type from the column name it is appended to. The type gives the
// column its affinity: with INTEGER or REAL, a literal such as '3' is compared as a number. A
// column of type Null gets no type at all.
std::string_view declared_type(DType t) {
  return visit_dtype(t, [](auto tag) -> std::string_view {
    constexpr DType T = decltype(tag)::kType;
    if constexpr (T == DType::Null) return "";
    else if constexpr (T == DType::Boolean || is_integer(T) || T == DType::Duration) return " INTEGER";
    else if constexpr (is_float(T)) return " REAL";
    else return " TEXT";
  });
}

// The handle can be null when SQLite could not allocate the connection, and then there is nothing
// to ask for a message.
Error sqlite_error(sqlite3* db, std::string_view context) {
  return Error(fmt::format("{}: {}", context, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

bool only_blank(const char* p) {
  if (p == nullptr) return true;
  for (; *p != '\0'; ++p) {
    if (!(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) return false;
  }
  return true;
}

}  // namespace

// ---- Condition normalisation ---------------------------------------------------------------------

Result<std::string> normalize_filter_condition(std::string_view c) {
  std::string out;
  out.reserve(c.size() + 8);
  long depth = 0;
  size_t i = 0;
  const size_t n = c.size();
  // Finds the closing quote from a given position. In 'it''s' the quote at index 3 is followed by
  // another, so the search jumps to 5 and ends at 6. Names in square brackets have no doubled form
  // and end at the first "]".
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
      // The space keeps the neighbours apart: "a--note", a line break and "b" become "a b", not
      // "ab".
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
    // The run stops at each character that the branches above treat specially. A lone "-" or "/"
    // that starts no comment gives an empty run and is copied as it is, so the loop always moves
    // forward.
    while (j < n && c[j] != '\'' && c[j] != '"' && c[j] != '`' && c[j] != '[' && c[j] != '-' && c[j] != '/' &&
           c[j] != '(' && c[j] != ')' && c[j] != '\0') {
      ++j;
    }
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

// ---- FrameQuery ----------------------------------------------------------------------------------

FrameQuery::~FrameQuery() {
  // The statement goes before its connection. Closing the connection disconnects the virtual
  // table, which reads no more rows but still needs its callbacks, so this happens before the
  // members are destroyed.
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
  // Only the address is kept, so the frame must outlive the query and stay unchanged while rows
  // are read.
  sh.frame = &frame;
  sh.options = std::move(options);
  // A budget passed in is kept shared, so several queries can draw on the same time; without one
  // the query gets its own.
  if (!sh.options.budget) sh.options.budget = std::make_shared<FilterTimeBudget>();

  // Columns: names lower-cased (SQLite compares identifiers ignoring ASCII case only); a name that
  // repeats after lower-casing, is empty, holds NUL or is absurdly long is not exposed.
  std::vector<std::pair<std::string, size_t>> exposed;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < frame.num_columns(); ++i) {
    const std::string& name = frame.name(i);
    if (name.empty() || name.size() > kMaxColumnNameBytes || name.find('\0') != std::string::npos) continue;
    std::string lower = lower_unicode(name);
    // The first of two names that differ only in case is exposed: with "Date" and "DATE", the
    // condition's date means the first column.
    if (!seen.insert(lower).second) continue;
    exposed.emplace_back(std::move(lower), i);
  }
  if (exposed.size() > kMaxExposedColumns) {
    // Wider than SQLite allows: expose the columns the condition names.
    const std::string cond = lower_unicode(condition);
    // A plain substring test, so a column named "id" is kept when the condition only mentions
    // "width". It may keep too many columns, which the cut after it limits. In such a wide frame a
    // later prepare() can use only the columns chosen here.
    std::erase_if(exposed, [&](const auto& e) { return cond.find(e.first) == std::string::npos; });
    if (exposed.size() > kMaxExposedColumns) exposed.resize(kMaxExposedColumns);
  }
  std::string hidden = "__gw_row";
  while (seen.contains(hidden)) hidden += '_';
  // Made distinct from every frame column, since prepare() selects it by name and a clash would
  // return frame values as row numbers.
  q->hidden_row_column_ = hidden;

  sh.schema = "CREATE TABLE x(";
  for (const auto& [name, index] : exposed) {
    sh.schema += quote_identifier(name);
    sh.schema += declared_type(frame.column(index)->dtype());
    sh.schema += ", ";
    sh.column_map.push_back(index);
  }
  sh.schema += quote_identifier(hidden) + " INTEGER HIDDEN)";
  // Pushed last, in step with the hidden column closing the schema.
  sh.column_map.push_back(kRowColumn);

  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX;
  // SQLite usually returns a handle even when opening fails. It is stored in the query at once, so
  // the destructor closes it on this path too.
  if (sqlite3_open_v2(":memory:", &q->db_, flags, nullptr) != SQLITE_OK) {
    return sqlite_error(q->db_, "cannot open the filter database");
  }
  sqlite3* db = q->db_;
  // With double-quoted strings off, a misspelled "name" is an error; otherwise SQLite would
  // quietly read it as a string literal and the filter would compare constants.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  if (sqlite3_create_module_v2(db, "gw_frame", &kFrameModule, &sh, nullptr) != SQLITE_OK) {
    return sqlite_error(db, "cannot register the frame table");
  }
  // SQLITE_DETERMINISTIC lets SQLite reuse a result for equal arguments, so these functions must
  // depend on nothing but their arguments.
  const int fflags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
  // Both LIKE forms are needed: "x LIKE p" calls the one with two arguments and "x LIKE p ESCAPE
  // e" the one with three.
  bool ok = sqlite3_create_function_v2(db, "like", 2, fflags, &sh, fn_like, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_create_function_v2(db, "like", 3, fflags, &sh, fn_like, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_create_function_v2(db, "lower", 1, fflags, &sh, fn_case<false>, nullptr, nullptr, nullptr) ==
                SQLITE_OK &&
            sqlite3_create_function_v2(db, "upper", 1, fflags, &sh, fn_case<true>, nullptr, nullptr, nullptr) ==
                SQLITE_OK;
  if (ok && sh.options.allow_regex) {
    ok = sqlite3_create_function_v2(db, "regexp", 2, fflags, &sh, fn_regexp, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (!ok) return sqlite_error(db, "cannot register the filter functions");
  const std::string create = fmt::format("CREATE VIRTUAL TABLE {} USING gw_frame", kTableName);
  char* err = nullptr;
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, &err) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    return Error("cannot create the frame table: " + m);
  }

  // The limits follow the CREATE because the schema text, with up to 1991 columns, may be longer
  // than a filter is allowed to be. The extra 4096 bytes leave room for the SELECT around the
  // condition and the EXPLAIN prefix.
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMaxFilterBytes + 4096));
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 200);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 8);
  sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, 100000);
  sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 16);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50000);
  // No value is ever bound to the statement, so placeholders such as "?" are refused when it is
  // compiled.
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 0);
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 0);
  sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, 0);
  sqlite3_set_authorizer(db, authorizer, &sh);
  // Looks at the budget about every 1000 virtual machine instructions, during compilation in
  // prepare() as well as in run() where SQLite reaches the handler.
  sqlite3_progress_handler(db, 1000, progress, &sh);
  return q;
}

// May be called again with another condition: the previous statement, facts and refusal reasons
// are dropped first, so none of them can leak into the new result. After any error stmt_ is null
// and run() refuses to start.
Status FrameQuery::prepare(std::string_view condition) {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  facts_ = PlanFacts{};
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
  // Set only around this one compilation. The plan query compiles the same text again, and with
  // facts still set every function and SELECT would be counted twice.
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
    // The recorded reasons come before SQLite's own message, which for a refusal says little more
    // than that it was not authorized. The blocked function comes first because callers can also
    // read it separately.
    if (!sh.blocked.empty()) {
      blocked_function_ = sh.blocked;
      return Error(fmt::format("function '{}' is blocked", sh.blocked));
    }
    if (!sh.deny_reason.empty()) return Error(sh.deny_reason);
    if (sh.timed_out) return Error(budget_spent_text(sh.options.time_limit));
    return Error(sqlite3_errmsg(db_));
  }
  Status refused;
  // SQLite compiles only the first statement and leaves tail at what follows, so any text there
  // means more than one statement.
  if (!only_blank(tail)) refused = Error("the filter must be a single condition");
  if (refused.ok() && !sqlite3_stmt_readonly(stmt_)) refused = Error("the filter must not change data");
  if (refused.ok() && sqlite3_column_count(stmt_) != 1) refused = Error("the filter must be a single condition");
  if (refused.ok()) refused = collect_plan(sql);
  charge_budget(&sh);
  if (!refused.ok()) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  return refused;
}

// Compiles the query a second time with the EXPLAIN prefix and sums up SQLite's plan lines. The
// prefix only describes the plan, so no frame row is read for it.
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
    // Column 3 of the plan output is its readable description. A line may add to several counters,
    // while "USE TEMP B-TREE FOR ORDER BY" adds to sorts alone.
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
  return Status::OK();
}

Result<std::vector<size_t>> FrameQuery::run() {
  if (stmt_ == nullptr) return Error("the filter is not prepared");
  Shared& sh = *shared_;
  if (!start_charging(&sh)) return Error(budget_spent_text(sh.options.time_limit));
  // Returns the statement to its start, so run() can be repeated without a new prepare().
  sqlite3_reset(stmt_);
  const size_t rows_total = sh.frame->num_rows();
  std::vector<size_t> rows;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    const sqlite3_int64 r = sqlite3_column_int64(stmt_, 0);
    // The numbers are used to index the frame, so one out of range ends the run instead of
    // reaching the caller.
    if (r < 0 || static_cast<uint64_t>(r) >= rows_total) {
      charge_budget(&sh);
      return Error("the filter produced a row outside the table");
    }
    rows.push_back(static_cast<size_t>(r));
  }
  charge_budget(&sh);
  if (rc != SQLITE_DONE) {
    const std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    // SQLite reports only an interruption; the flag set by over_budget shows that the time budget
    // caused it.
    if (sh.timed_out) {
      return Error(fmt::format("the filter was stopped: {}", budget_spent_text(sh.options.time_limit)));
    }
    return Error(msg);
  }
  // The caller gets strictly ascending row numbers. A plain scan already yields them, so the usual
  // case costs one pass; rows such as 3, 1, 3 would become 1, 3.
  if (!std::is_sorted(rows.begin(), rows.end()) || std::adjacent_find(rows.begin(), rows.end()) != rows.end()) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  }
  return rows;
}

}  // namespace gw
