// The SQL functions that give filters their semantics: LIKE case-sensitive over code points (and
// bounded by the time budget), Unicode-aware lower() and upper(), and regexp() on the job regex engine.
#include <utf8proc.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/text/utf8.h"
#include "preprocessing/transformer/frame_sql_internal.h"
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

enum class Token { Any, Many, Literal };

// Case-sensitive LIKE over code points with an optional escape character. Checks the time budget
// now and then, so a long text against a hostile pattern cannot outlast the time limit.
bool like_match(std::string_view s, std::string_view p, std::optional<char32_t> esc, Shared* sh, bool& timed_out) {
  auto token_at = [&](size_t pi, Token& kind, char32_t& lit) -> size_t {
    char32_t cp = 0;
    size_t n = decode_utf8(p, pi, cp);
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
        if (pi == p.size()) return true;  // a '%' that ends the pattern takes whatever is left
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
    if (star_p == std::string_view::npos) return false;
    char32_t skipped = 0;
    star_s += decode_utf8(s, star_s, skipped);
    si = star_s;
    pi = star_p;
  }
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
  const bool m = like_match(text, pattern, esc, sh, timed_out);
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
