// Dialect helpers: placeholders, DSN masking, SQLite pragmas.
#include "db/dialect.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/text/strings.h"

namespace gw::db {

bool is_valid(std::string_view driver) { return driver == kSQLite || driver == kPostgres; }

std::string arg(std::string_view driver, int n) {
  if (driver != kPostgres) return "?";
  std::string out(1, '$');
  out += std::to_string(n < 1 ? 1 : n);
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}
}  // namespace

std::string replace_placeholders(std::string_view query, std::string_view driver) {
  if (driver != kPostgres) return std::string(query);
  std::string out;
  out.reserve(query.size() + 16);
  int counter = 1;
  for (size_t i = 0; i < query.size();) {
    if (query[i] == '?') {
      out.push_back('$');
      out += std::to_string(counter++);
      ++i;
      continue;
    }
    size_t n = utf8_len(query, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(query.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

bool ieq(std::string_view a, std::string_view b) { return str::lower(a) == str::lower(b); }

// Masks the value of every "password" parameter of a URL query ("?a=b&password=c").
std::string mask_query_passwords(std::string text) {
  size_t q = text.find('?');
  if (q == std::string::npos) return text;
  size_t frag = text.find('#', q);
  std::string query = text.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  auto params = str::split(query, '&');
  bool changed = false;
  for (auto& p : params) {
    size_t eq = p.find('=');
    if (eq != std::string::npos && ieq(p.substr(0, eq), "password")) {
      p = p.substr(0, eq) + "=***";
      changed = true;
    }
  }
  if (!changed) return text;
  std::string out = text.substr(0, q + 1) + str::join(params, "&");
  if (frag != std::string::npos) out += text.substr(frag);
  return out;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Key/value form ("host=x password='a b' user=y"): the libpq grammar allows blanks around "=" and
// single-quoted values with backslash escapes, so a plain split at blanks would leak part of a
// quoted password. Returns false when the text does not follow the grammar.
bool mask_keyvalue(std::string_view s, std::string* out) {
  std::vector<std::string> pairs;
  bool replaced = false;
  size_t i = 0;
  while (true) {
    while (i < s.size() && is_ws(s[i])) ++i;
    if (i >= s.size()) break;
    size_t ks = i;
    while (i < s.size() && !is_ws(s[i]) && s[i] != '=') ++i;
    std::string key(s.substr(ks, i - ks));
    while (i < s.size() && is_ws(s[i])) ++i;
    if (i >= s.size() || s[i] != '=' || key.empty()) return false;
    ++i;
    while (i < s.size() && is_ws(s[i])) ++i;
    size_t vs = i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          i += 2;
          continue;
        }
        if (s[i] == '\'') {
          closed = true;
          ++i;
          break;
        }
        ++i;
      }
      if (!closed) return false;
    } else {
      while (i < s.size() && !is_ws(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        ++i;
      }
    }
    std::string value(s.substr(vs, i - vs));
    if (ieq(key, "password")) {
      pairs.push_back("password=***");
      replaced = true;
    } else {
      pairs.push_back(key + "=" + value);
    }
  }
  if (!replaced) return false;
  *out = str::join(pairs, " ");
  return true;
}

// Where the password of a URL's user information stands in `rest` (what follows "scheme://"): the
// colon before it and the '@' after it; nothing when the URL holds no password.
std::optional<std::pair<size_t, size_t>> url_password_bounds(std::string_view rest) {
  size_t auth_end = rest.find_first_of("/?#");
  if (auth_end == std::string_view::npos) auth_end = rest.size();
  size_t at = rest.substr(0, auth_end).rfind('@');
  if (at == std::string_view::npos) at = rest.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = rest.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{colon, at};
}

}  // namespace

std::string mask_dsn(std::string_view dsn) {
  if (dsn.empty()) return std::string(dsn);
  size_t scheme = dsn.find("://");
  if (scheme != std::string_view::npos) {
    std::string out(dsn);
    size_t start = scheme + 3;
    std::string_view rest = dsn.substr(start);
    if (auto pw = url_password_bounds(rest)) {
      const auto [colon, at] = *pw;
      out = std::string(dsn.substr(0, start + colon + 1)) + "***" + std::string(rest.substr(at));
    }
    return mask_query_passwords(std::move(out));
  }
  std::string masked;
  if (mask_keyvalue(dsn, &masked)) return masked;
  // Not in the key/value grammar: mask whole fields that start with a password key.
  auto parts = str::fields(dsn);
  bool replaced = false;
  for (auto& p : parts) {
    if (str::starts_with(str::lower(p), "password=")) {
      p = "password=***";
      replaced = true;
    }
  }
  if (!replaced) return std::string(dsn);
  return str::join(parts, " ");
}

namespace {

std::string percent_decoded(std::string_view s) {
  const auto hex = str::hex_digit_value;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Every password value the connection string holds, as written and decoded.
std::vector<std::string> dsn_passwords(std::string_view dsn) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view raw, std::string decoded) {
    if (!raw.empty()) out.emplace_back(raw);
    if (!decoded.empty() && decoded != raw) out.push_back(std::move(decoded));
  };
  size_t scheme = dsn.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = dsn.substr(scheme + 3);
    if (auto bounds = url_password_bounds(rest)) {
      const auto [colon, at] = *bounds;
      std::string_view pw = rest.substr(colon + 1, at - colon - 1);
      add(pw, percent_decoded(pw));
    }
    size_t q = dsn.find('?');
    if (q != std::string_view::npos) {
      std::string_view query = dsn.substr(q + 1);
      query = query.substr(0, query.find('#'));
      for (const auto& param : str::split(query, '&')) {
        size_t eq = param.find('=');
        if (eq != std::string::npos && ieq(param.substr(0, eq), "password")) {
          std::string_view v(param);
          v.remove_prefix(eq + 1);
          add(v, percent_decoded(v));
        }
      }
    }
    return out;
  }
  // Key/value form, read leniently: every "password" key at the start of a field, with or without
  // blanks around "=", and its value quoted or bare.
  const std::string lower = str::lower(dsn);
  for (size_t k = lower.find("password"); k != std::string::npos; k = lower.find("password", k + 1)) {
    if (k > 0 && !is_ws(dsn[k - 1])) continue;
    size_t i = k + 8;
    while (i < dsn.size() && is_ws(dsn[i])) ++i;
    if (i >= dsn.size() || dsn[i] != '=') continue;
    ++i;
    while (i < dsn.size() && is_ws(dsn[i])) ++i;
    std::string plain;
    size_t start = i;
    if (i < dsn.size() && dsn[i] == '\'') {
      for (++i; i < dsn.size() && dsn[i] != '\''; ++i) {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
        plain.push_back(dsn[i]);
      }
      if (i < dsn.size()) ++i;
    } else {
      for (; i < dsn.size() && !is_ws(dsn[i]); ++i) {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
        plain.push_back(dsn[i]);
      }
    }
    add(dsn.substr(start, i - start), plain);
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string mask_dsn_in_text(std::string_view text, std::string_view dsn) {
  std::string out(text);
  if (dsn.empty()) return out;
  replace_all(out, dsn, mask_dsn(dsn));
  std::vector<std::string> secrets = dsn_passwords(dsn);
  // Longer first, so that a password holding another one as a part is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) replace_all(out, s, "***");
  return out;
}

std::string sqlite_dsn_with_pragmas(std::string_view dsn) {
  std::string out(dsn);
  if (str::contains(out, "_pragma=")) return out;
  out += str::contains(out, "?") ? "&" : "?";
  out += "_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";
  return out;
}

}  // namespace gw::db
