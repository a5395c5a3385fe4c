// The frame as SQLite's read-only virtual table: the columns are read in place (no rows copied), dates
// are ISO texts, booleans 0/1, NaN is NULL, and a hidden column gives each row's number.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "frame/value_text.h"
#include "preprocessing/transformer/frame_sql_internal.h"

namespace gw::frame_sql {
namespace {

struct FrameVTab : sqlite3_vtab {
  Shared* shared = nullptr;
};

// A term `column <op> number` checked on the frame's values directly.
struct NativeTerm {
  const Column* column = nullptr;
  unsigned char op = 0;
  bool integer = false;  // compare as int64 (integer and boolean columns), else as double
  int64_t i = 0;
  double d = 0;
};

struct FrameCursor : sqlite3_vtab_cursor {
  Shared* shared = nullptr;
  size_t row = 0;
  std::string scratch;
  std::vector<NativeTerm> terms;
};

// Columns SQLite sees as numbers read exactly as vt_column gives them (UInt64 may turn into a float).
bool numeric_column(DType t) {
  return is_float(t) || is_signed_integer(t) || t == DType::Boolean || t == DType::UInt8 || t == DType::UInt16 ||
         t == DType::UInt32;
}

template <typename T>
bool compare(T a, unsigned char op, T b) {
  switch (op) {
    case SQLITE_INDEX_CONSTRAINT_EQ: return a == b;
    case SQLITE_INDEX_CONSTRAINT_GT: return a > b;
    case SQLITE_INDEX_CONSTRAINT_GE: return a >= b;
    case SQLITE_INDEX_CONSTRAINT_LT: return a < b;
    case SQLITE_INDEX_CONSTRAINT_LE: return a <= b;
    default: return true;
  }
}

// True when the term is surely not true for the row (its value is null, NaN or compares false).
bool rules_out(const NativeTerm& t, size_t row) {
  const Column& c = *t.column;
  if (c.null_count() != 0 && c.is_null(row)) return true;
  if (t.integer) {
    const int64_t v = c.dtype() == DType::Boolean ? (c.bool_at(row) ? 1 : 0) : c.int_at(row);
    return !compare<int64_t>(v, t.op, t.i);
  }
  const double v = c.double_at(row);
  if (std::isnan(v)) return true;
  return !compare<double>(v, t.op, t.d);
}

void skip_ruled_out(FrameCursor* cur) {
  const Shared& sh = *cur->shared;
  const size_t end = std::min(sh.row_end, sh.frame->num_rows());
  while (cur->row < end) {
    bool out = false;
    for (const NativeTerm& t : cur->terms) {
      if (rules_out(t, cur->row)) {
        out = true;
        break;
      }
    }
    if (!out) return;
    ++cur->row;
  }
}

int vt_attach(sqlite3* db, void* aux, sqlite3_vtab** out) {
  auto* sh = static_cast<Shared*>(aux);
  const int rc = sqlite3_declare_vtab(db, sh->schema.c_str());
  if (rc != SQLITE_OK) return rc;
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

// Offers SQLite nothing it may drop: every term handed to the table (a numeric column against a number
// literal) is still evaluated by SQLite on the rows the table gives (omit stays 0).
int vt_best_index(sqlite3_vtab* tab, sqlite3_index_info* info) {
  Shared& sh = *static_cast<FrameVTab*>(tab)->shared;
  const auto rows = static_cast<double>(sh.frame->num_rows());
  info->estimatedCost = rows + 1.0;
  info->estimatedRows = static_cast<sqlite3_int64>(rows);
  try {
    std::vector<std::pair<int, unsigned char>> plan;
    for (int k = 0; k < info->nConstraint; ++k) {
      const auto& c = info->aConstraint[k];
      const unsigned char op = c.op;
      if (!c.usable || c.iColumn < 0 || static_cast<size_t>(c.iColumn) >= sh.column_map.size()) continue;
      if (op != SQLITE_INDEX_CONSTRAINT_EQ && op != SQLITE_INDEX_CONSTRAINT_GT && op != SQLITE_INDEX_CONSTRAINT_GE &&
          op != SQLITE_INDEX_CONSTRAINT_LT && op != SQLITE_INDEX_CONSTRAINT_LE) {
        continue;
      }
      const size_t fi = sh.column_map[static_cast<size_t>(c.iColumn)];
      if (fi == kRowColumn || !numeric_column(sh.frame->column(fi)->dtype())) continue;
      sqlite3_value* rhs = nullptr;
      if (sqlite3_vtab_in(info, k, -1) != 0) continue;  // IN lists stay SQLite's
      if (sqlite3_vtab_rhs_value(info, k, &rhs) != SQLITE_OK || rhs == nullptr) continue;
      const int type = sqlite3_value_type(rhs);
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) continue;
      plan.emplace_back(c.iColumn, op);
      info->aConstraintUsage[k].argvIndex = static_cast<int>(plan.size());
      info->aConstraintUsage[k].omit = 0;
    }
    info->idxNum = static_cast<int>(sh.plans.size());
    sh.plans.push_back(std::move(plan));
  } catch (...) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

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

// The terms of the plan that can pass over rows: a literal that fits the column's comparison exactly
// (an integer against an integer column; any number against a float column as long as an integer one
// is exact as a double); others are left to SQLite alone.
int vt_filter(sqlite3_vtab_cursor* c, int idx_num, const char*, int argc, sqlite3_value** argv) {
  auto* cur = static_cast<FrameCursor*>(c);
  const Shared& sh = *cur->shared;
  cur->row = sh.row_begin;
  cur->terms.clear();
  if (!sh.native_skips || idx_num < 0 || static_cast<size_t>(idx_num) >= sh.plans.size()) return SQLITE_OK;
  const auto& plan = sh.plans[static_cast<size_t>(idx_num)];
  try {
    for (size_t k = 0; k < plan.size() && static_cast<int>(k) < argc; ++k) {
      NativeTerm t;
      t.column = sh.frame->column(sh.column_map[static_cast<size_t>(plan[k].first)]).get();
      t.op = plan[k].second;
      const int type = sqlite3_value_type(argv[k]);
      const bool float_column = is_float(t.column->dtype());
      if (type == SQLITE_INTEGER) {
        const sqlite3_int64 v = sqlite3_value_int64(argv[k]);
        if (float_column) {
          constexpr sqlite3_int64 kExact = sqlite3_int64{1} << 53;
          if (v > kExact || v < -kExact) continue;
          t.d = static_cast<double>(v);
        } else {
          t.integer = true;
          t.i = v;
        }
      } else if (type == SQLITE_FLOAT && float_column) {
        t.d = sqlite3_value_double(argv[k]);
        if (std::isnan(t.d)) continue;
      } else {
        continue;
      }
      cur->terms.push_back(t);
    }
  } catch (...) {
    cur->terms.clear();
    return SQLITE_NOMEM;
  }
  if (!cur->terms.empty()) skip_ruled_out(cur);
  return SQLITE_OK;
}

int vt_next(sqlite3_vtab_cursor* c) {
  auto* cur = static_cast<FrameCursor*>(c);
  ++cur->row;
  if (!cur->terms.empty()) skip_ruled_out(cur);
  return SQLITE_OK;
}

int vt_eof(sqlite3_vtab_cursor* c) {
  auto* cur = static_cast<FrameCursor*>(c);
  const Shared& sh = *cur->shared;
  return cur->row >= sh.row_end || cur->row >= sh.frame->num_rows() ? 1 : 0;
}

int vt_rowid(sqlite3_vtab_cursor* c, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(static_cast<FrameCursor*>(c)->row);
  return SQLITE_OK;
}

void result_scratch(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int vt_column(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int i) {
  auto* cur = static_cast<FrameCursor*>(c);
  const size_t row = cur->row;
  const size_t fi = cur->shared->column_map[static_cast<size_t>(i)];
  if (fi == kRowColumn) {
    sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(row));
    return SQLITE_OK;
  }
  const Column& col = *cur->shared->frame->column(fi);
  if (col.null_count() != 0 && col.is_null(row)) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  if (col.dtype() == DType::String) {
    // The frame's bytes are handed over in place; an empty text needs a non-null pointer.
    const std::string_view s = col.string_at(row);
    sqlite3_result_text64(ctx, s.empty() ? "" : s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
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
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          sqlite3_result_double(ctx, static_cast<double>(u));
        } else {
          sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(u));
        }
      } else if constexpr (is_integer(T) || T == DType::Duration) {
        sqlite3_result_int64(ctx, col.int_at(row));
      } else if constexpr (is_float(T)) {
        const double d = col.double_at(row);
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
        cur->scratch.clear();
        if constexpr (T == DType::Date) {
          append_date_iso(cur->scratch, static_cast<int32_t>(col.int_at(row)));
        } else if constexpr (T == DType::Datetime) {
          // Microsecond wall times, as every computation on date-times sees them.
          append_datetime_iso(cur->scratch, datetime_wall_micros(col.int_at(row), col.datetime()), ' ', true);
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
    sqlite3_result_error_nomem(ctx);
  }
  return SQLITE_OK;
}

sqlite3_module make_module() {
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


}  // namespace

const sqlite3_module& frame_table_module() {
  static const sqlite3_module kModule = make_module();
  return kModule;
}

}  // namespace gw::frame_sql
