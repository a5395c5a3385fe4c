// The frame as SQLite's read-only virtual table: the columns are read in place (no rows copied), dates
// are ISO texts, booleans 0/1, NaN is NULL, and a hidden column gives each row's number.
#include <cmath>
#include <limits>
#include <string>

#include "frame/value_text.h"
#include "preprocessing/transformer/frame_sql_internal.h"

namespace gw::frame_sql {
namespace {

struct FrameVTab : sqlite3_vtab {
  Shared* shared = nullptr;
};

struct FrameCursor : sqlite3_vtab_cursor {
  Shared* shared = nullptr;
  size_t row = 0;
  std::string scratch;
};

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

int vt_best_index(sqlite3_vtab* tab, sqlite3_index_info* info) {
  const auto rows = static_cast<double>(static_cast<FrameVTab*>(tab)->shared->frame->num_rows());
  info->estimatedCost = rows + 1.0;
  info->estimatedRows = static_cast<sqlite3_int64>(rows);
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

int vt_filter(sqlite3_vtab_cursor* c, int, const char*, int, sqlite3_value**) {
  auto* cur = static_cast<FrameCursor*>(c);
  cur->row = cur->shared->row_begin;
  return SQLITE_OK;
}

int vt_next(sqlite3_vtab_cursor* c) {
  ++static_cast<FrameCursor*>(c)->row;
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
    const uint64_t* off = col.offsets();
    const auto len = static_cast<sqlite3_uint64>(off[row + 1] - off[row]);
    sqlite3_result_text64(ctx, len == 0 ? "" : col.chars() + off[row], len, SQLITE_STATIC, SQLITE_UTF8);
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
