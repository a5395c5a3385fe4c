// Middleware of the chain: panic recovery, request id, security headers, CSRF, strict transport,
// request logger.
#include <ctime>

#include <fmt/format.h>

#include "app/server.h"
#include "base/text/strings.h"
#include "config/settings.h"
#include "metrics/metrics.h"
#include "util/crypto.h"
#include "util/log.h"
#include "web/form_token.h"

namespace gw::app {

// Wraps request handling in layers that each receive the request and the next handler. Most layers
// act before calling next, by setting headers on the request's shared response_headers or by
// answering themselves, as the CSRF check does on a refusal. Panic recovery instead guards the
// call and turns exceptions from further in into a 500, so layers that throw, such as the request
// id and the token generator, count on it being outside them.
http::Middleware panic_recovery_middleware() {
  return [](http::Request& req, const http::Handler& next) {
    try {
      return next(req);
    } catch (const std::exception& e) {
      log::printf("[PANIC RECOVER] {} ", e.what());
    } catch (...) {
      log::line("[PANIC RECOVER] unknown exception ");
    }
    return http::Response::message(500, "Internal Server Error");
  };
}

http::Middleware request_id_middleware() {
  return [](http::Request& req, const http::Handler& next) {
    std::string client = req.header("X-Request-Id");
    // The client's id is kept under another name before the gateway's own replaces it, so code
    // further in reads the generated id from X-Request-Id.
    if (!client.empty()) req.headers.set("X-Client-Request-ID", client);
    auto id = crypto::uuid_v4();
    if (!id) throw std::runtime_error("request id: random source failed");
    req.headers.set("X-Request-Id", *id);
    req.response_headers.set("X-Request-Id", *id);
    metrics::inc_requests();
    return next(req);
  };
}

std::string content_security_policy(std::string_view script_sources) {
  // Scripts come only from our own files: no page runs inline script unless its answer names that
  // script's hash (the static documentation pages), so a value that slipped into a page unescaped
  // still cannot run.
  std::string scripts = "'self'";
  if (!script_sources.empty()) {
    scripts += ' ';
    // Extra sources are appended after a blank: passing 'sha256-abc' gives script-src 'self'
    // 'sha256-abc'. The caller supplies the quotes.
    scripts += script_sources;
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src 'self'; frame-src "
         "'self'; frame-ancestors 'none'; base-uri 'self';";
}

void set_security_headers(http::Headers& h) {
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("X-XSS-Protection", "1; mode=block");
  h.set("Referrer-Policy", "strict-origin-when-cross-origin");
  h.set("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
  h.set("Content-Security-Policy", content_security_policy());
  if (config::settings().server.use_tls) {
    int64_t age = config::settings().security.hsts_max_age;
    // A max age below 1 falls back to 31536000 seconds, which is 365 days. Zero would tell
    // browsers to forget the rule.
    if (age < 1) age = 31536000;
    h.set("Strict-Transport-Security", fmt::format("max-age={}; includeSubDomains", age));
  }
}

http::Middleware security_headers_middleware() {
  return [](http::Request& req, const http::Handler& next) {
    set_security_headers(req.response_headers);
    return next(req);
  };
}

http::Middleware hsts_middleware(int64_t max_age, bool exclude_subdomains) {
  return [max_age, exclude_subdomains](http::Request& req, const http::Handler& next) {
    auto& h = req.response_headers;
    h.set("X-XSS-Protection", "1; mode=block");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "strict-origin-when-cross-origin");
    // Behind a proxy that ends TLS, req.tls is false and the forwarded scheme decides. The match
    // is exact, so "HTTPS" does not count.
    if (req.tls || req.header("X-Forwarded-Proto") == "https") {
      std::string v = fmt::format("max-age={}", max_age);
      if (!exclude_subdomains) v += "; includeSubdomains";
      h.set("Strict-Transport-Security", v);
    }
    return next(req);
  };
}

bool csrf_skipper(const http::Request& req) {
  const std::string& p = req.path;
  if (str::starts_with(p, "/static/") || str::starts_with(p, "/docs-site/")) return true;
  if (p == "/health" || p == "/ready" || p == "/metrics" || p == "/mcp") return true;
  // Forgery relies on the browser attaching the session cookie. API calls without that cookie, or
  // with a token header, skip the check; a cookie alone does not.
  if (str::starts_with(p, "/api/") && (has_api_token(req) || !has_session_cookie(req))) return true;
  if (str::starts_with(p, "/internal/") && !has_session_cookie(req)) return true;
  return false;
}

bool rate_limit_skipper(const http::Request& req) {
  const std::string& p = req.path;
  // Differs from csrf_skipper: /metrics and /mcp are not exempt here, and the internal prefix
  // starts with an underscore.
  return str::starts_with(p, "/static/") || str::starts_with(p, "/docs-site/") || str::starts_with(p, "/_internal/") ||
         p == "/health" || p == "/ready";
}

namespace {

bool safe_method(http::bhttp::verb m) {
  using v = http::bhttp::verb;
  return m == v::get || m == v::head || m == v::options || m == v::trace;
}

std::string random_token(size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = crypto::random_bytes(n);
  if (!bytes) throw std::runtime_error("csrf: random source failed");
  std::string out;
  // Each random byte gives one letter or digit, so n is also the token's length and the cookie
  // value needs no escaping. Byte 65 gives index 3, "D".
  for (unsigned char b : *bytes) out.push_back(alphabet[b % 62]);
  return out;
}

// The form field of a URL-encoded body; the body stays readable for the handler.
std::string form_value(http::Request& req, std::string_view name) {
  std::string ct = str::lower(req.header("Content-Type"));
  if (!str::starts_with(ct, "application/x-www-form-urlencoded")) return {};
  auto body = req.read_body(1u << 20);
  if (!body.ok()) return {};
  // Reading used up the body, so a fresh reader over the same bytes is put back before the search.
  req.body = std::make_shared<http::StringBodyReader>(*body);
  for (const auto& part : str::split(*body, '&')) {
    size_t eq = part.find('=');
    // The check for "=" guards the next line: without one, eq + 1 wraps to 0 and the field's name
    // would be returned as its value.
    if (http::percent_decode(std::string_view(part).substr(0, eq), true) == name && eq != std::string::npos) {
      return http::percent_decode(std::string_view(part).substr(eq + 1), true);
    }
  }
  return {};
}

}  // namespace

constexpr const char* kSecFetchMarker = "sec-fetch-site";

http::Middleware csrf_middleware() {
  return [](http::Request& req, const http::Handler& next) {
    if (csrf_skipper(req)) return next(req);
    std::string sfs = req.header("Sec-Fetch-Site");
    if (!sfs.empty()) {
      // The browser's own statement settles most cases without a token: safe methods pass from
      // anywhere, others from the same origin or direct navigation. "same-site" falls through to
      // the token check, and other values are refused.
      if (safe_method(req.method) || sfs == "same-origin" || sfs == "none") {
        req.ctx.csrf = kSecFetchMarker;
        return next(req);
      }
      if (sfs != "same-site") return http::Response::message(403, "cross-site request blocked by CSRF");
    }
    std::string token = req.cookie("csrf").value_or("");
    // A cookie of another shape (planted by a sibling host, say) is replaced, never echoed.
    if (!is_csrf_token_shape(token)) token = random_token(32);
    if (!safe_method(req.method)) {
      // The header is tried first because it leaves the body unread; the form and multipart fields
      // follow only while nothing was found.
      std::string client = req.header("X-CSRF-Token");
      if (client.empty()) client = form_value(req, "csrf_token");
      if (client.empty()) client = web::multipart_field_before_files(req, "csrf_token");
      if (client.empty()) return http::Response::message(400, "missing csrf token in the form parameter");
      if (!crypto::constant_time_equal(client, token)) return http::Response::message(403, "invalid csrf token");
    }
    // Set again on each request that passes this check, so the 86400 seconds, one day, start anew.
    // Refused requests return earlier and get no cookie.
    std::string cookie = "csrf=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict";
    if (config::settings().server.session_secure || config::settings().server.use_tls) cookie += "; Secure";
    req.response_headers.add("Set-Cookie", cookie);
    req.ctx.csrf = token;
    req.response_headers.add("Vary", "Cookie");
    return next(req);
  };
}

std::string format_latency(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // The unit grows with the value: 999 gives "999ns", 1500 gives "1.5µs" and 2000000 gives "2ms".
  if (ns < 1000) return fmt::format("{}ns", ns);
  auto trim = [](std::string s) {
    // Zeros are cut only after a decimal point; otherwise "100" would shrink to "1".
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns < 1000000) return trim(fmt::format("{:.3f}", static_cast<double>(ns) / 1e3)) + "µs";
  if (ns < 1000000000) return trim(fmt::format("{:.6f}", static_cast<double>(ns) / 1e6)) + "ms";
  // From one second on: hours and minutes when present, then seconds with up to nine decimals.
  int64_t h = ns / 3600000000000LL, m = ns / 60000000000LL % 60, sec = ns / 1000000000LL % 60, frac = ns % 1000000000LL;
  std::string out;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes appear, even as zero, once there are hours: one hour gives "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  // The fraction is padded to nine digits before trimming, so 5 s and 50000000 ns print as "5.05",
  // not "5.5".
  out += frac ? trim(fmt::format("{}.{:09}", sec, frac)) : std::to_string(sec);
  return out + "s";
}

http::Middleware request_logger_middleware() {
  return [](http::Request& req, const http::Handler& next) {
    auto start = std::chrono::steady_clock::now();
    http::Response r = next(req);
    // Taken here, so the figure covers the inner chain and not the time until the answer is sent.
    // If next throws, no log callback is set.
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // The line is written when the answer leaves the chain: the body limit, further out, may still
    // turn a handler's failure into its own refusal, and the line carries the status really sent.
    req.on_answer = [&req, latency](const http::Response& sent) {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_r(&t, &tm);
      char when[32];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
      std::string rid = req.response_headers.value("X-Request-Id");
      log::raw(fmt::format("[{}] [{}] {} {} {} ({}) | IP: {}", when, rid, sent.status, req.method_text, req.target,
                           format_latency(latency), http::client_address(req)));
    };
    return r;
  };
}

}  // namespace gw::app
