// The SQL functions that give filters their semantics: LIKE case-sensitive over code points (and
// bounded by the time budget), Unicode-aware lower() and upper(), and regexp() on the job regex engine.
#include <utf8proc.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/text/utf8.h"
#include "preprocessing/transformer/frame_sql_internal.h"
#include "preprocessing/transformer/like_match.h"
#include "util/regex.h"

namespace gw::frame_sql {
namespace {

// The text of an argument. Texts straight from the frame carry no terminating NUL, and asking SQLite
// for a C string would copy each one; reading it as bytes does not.
std::string_view value_text(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_TEXT) {
    const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
    const int n = sqlite3_value_bytes(v);
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int n = sqlite3_value_bytes(v);
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
}

bool stop_on_budget(void* sh) { return over_budget(static_cast<Shared*>(sh)); }

void fn_like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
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
  const bool m = like_match(text, pattern, esc, LikeStop{stop_on_budget, sh}, timed_out);
  if (timed_out) {
    sqlite3_result_error(ctx, "interrupted", -1);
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

void release_regex(void* p) { delete static_cast<rx::RegexPtr*>(p); }

// The pattern is compiled once per statement while it stays the same text (a literal, as a rule):
// SQLite keeps the compiled form beside the argument, so rows are matched without a cache look-up.
void fn_regexp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  try {
    const auto* kept = static_cast<const rx::RegexPtr*>(sqlite3_get_auxdata(ctx, 0));
    rx::RegexPtr re;
    if (kept != nullptr) {
      re = *kept;
    } else {
      auto compiled = rx::cached_regex(value_text(argv[0]));
      if (!compiled.ok()) {
        sqlite3_result_error(ctx, compiled.error().message().c_str(), -1);
        return;
      }
      re = *compiled;
      // SQLite owns the copy from here on (and frees it at once when it cannot keep it).
      sqlite3_set_auxdata(ctx, 0, new rx::RegexPtr(re), release_regex);
    }
    sqlite3_result_int(ctx, re->search(value_text(argv[1])) ? 1 : 0);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

bool register_filter_functions(sqlite3* db, Shared& sh) {
  const int fflags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
  bool ok = sqlite3_create_function_v2(db, "like", 2, fflags, &sh, fn_like, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_create_function_v2(db, "like", 3, fflags, &sh, fn_like, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_create_function_v2(db, "lower", 1, fflags, &sh, fn_case<false>, nullptr, nullptr, nullptr) ==
                SQLITE_OK &&
            sqlite3_create_function_v2(db, "upper", 1, fflags, &sh, fn_case<true>, nullptr, nullptr, nullptr) ==
                SQLITE_OK;
  if (ok && sh.options.allow_regex) {
    ok = sqlite3_create_function_v2(db, "regexp", 2, fflags, &sh, fn_regexp, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  return ok;
}

}  // namespace gw::frame_sql
