// Size limits, 413 bodies and the global body-limit middleware.
#include "intake/limits.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/text/strings.h"
#include "config/settings.h"
#include "util/log.h"

namespace gw::intake {

// Turns configured sizes into limits in MB and refuses requests that exceed them. The settings
// give a ceiling for one file, the request may carry a lower user limit, and the middleware
// derives a bound for the whole body from the ceiling. A Content-Length above that bound is
// refused before the handler runs; a body without one is measured by the limiting reader while the
// handler reads it. The helpers word the 413 answers, discard what a refused client still sends
// and recognise limit texts.
int64_t parse_size_mb(std::string_view text) {
  std::string_view s = str::trim(text);
  if (s.empty()) return 200;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  size_t start = i;
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before the multiplication, so n cannot overflow here; a number this long gives the
    // default 200, as do an empty text and one without digits.
    if (n > (INT64_MAX - 9) / 10) return 200;
    n = n * 10 + (s[i] - '0');
  }
  if (i == start) return 200;
  if (neg) n = -n;
  std::string unit = str::upper(str::trim(s.substr(i)));
  if (unit == "G" || unit == "GB") return n * 1024;
  // Integer division drops the remainder: "2048K" gives 2 and "512K" gives 0. Other suffixes, M
  // and MB included, leave the number as megabytes.
  if (unit == "K" || unit == "KB") return n / 1024;
  return n;
}

IntakeSettings IntakeSettings::from(const config::Settings& s) {
  IntakeSettings i;
  i.temp_root = temp_dir_root(s.limits.temp_dir);
  i.ceiling_mb = configured_ceiling_mb(s.limits);
  i.max_zip_entries = s.limits.max_zip_entries < 1 ? 1000 : s.limits.max_zip_entries;
  i.max_uncompressed_mb = s.limits.max_uncompressed_size_mb < 1 ? 50 : s.limits.max_uncompressed_size_mb;
  i.cleanup_enabled = s.work_dirs.cleanup_enabled;
  return i;
}

int64_t configured_ceiling_mb(const config::Settings::Limits& limits) {
  int64_t mb = limits.max_file_size_mb;
  if (mb > 0) return mb;
  return parse_size_mb(limits.max_body_size);
}

SizeLimit get_max_file_size_limit(const http::Request& req, int64_t ceiling_mb) {
  int64_t r = req.ctx.max_file_size_mb.value_or(0);
  if (r < 0) r = 0;
  int64_t c = ceiling_mb;
  // The user's limit must be strictly lower to win: with a ceiling of 50, a limit of 20 gives {20,
  // "user"}, while 50, 80 or none give {50, "config"}.
  if (r > 0 && r < c) return {r, "user"};
  return {c, "config"};
}

std::string file_size_limit_reason_for_source(int64_t size_bytes, int64_t limit_mb, const std::string& source) {
  return fmt::format("файл превышает {}: {} МБ (загружено {} байт)",
                     source == "user" ? "лимит пользователя" : "лимит поставки", limit_mb, size_bytes);
}

http::Response file_size_limit_error_for_source(int64_t size_bytes, int64_t limit_mb, const std::string& source) {
  nlohmann::json j = {{"error", file_size_limit_reason_for_source(size_bytes, limit_mb, source)},
                      {"limit_source", source},
                      {"limit_mb", limit_mb},
                      {"file_size_bytes", size_bytes},
                      {"limit_size_bytes", limit_mb > 0 ? (limit_mb << 20) : 0}};
  return http::Response::json(413, j);
}

void drain_body_before_reject(http::Request& req) {
  if (!req.body || req.body->done() || req.body->awaiting_continue()) return;
  constexpr size_t kMax = 64u << 20;
  size_t total = 0;
  char buf[64 * 1024];
  while (total < kMax) {
    auto r = req.body->read(buf, std::min(sizeof buf, kMax - total));
    if (!r.ok()) {
      log::printf("[size] тело отвергнутого запроса дочитано не полностью: {}", r.error().message());
      return;
    }
    if (*r == 0) return;
    total += *r;
  }
}

void set_retry_after(http::Request& req, int64_t seconds) {
  if (seconds <= 0) return;
  req.response_headers.set("Retry-After", std::to_string(seconds));
}

bool is_quota_rejection(std::string_view text) {
  std::string t = str::lower_utf8(str::trim(text));
  if (t.empty()) return false;
  // Compared with lower-cased text, so a new marker must be lower case. Cut stems such as
  // "превышает разрешённ" cover several word endings.
  static const char* markers[] = {"лимит тарифа", "превышает лимит", "превышен лимит", "превышает разрешённ",
                                  "превышает разрешенн", "exceeds the limit", "limit exceeded", "too large",
                                  "file too large", "max_file_size", "max rows", "max_rows"};
  for (const char* m : markers) {
    if (str::contains(t, m)) return true;
  }
  return false;
}

std::string temp_dir_root(const std::string& configured) {
  const std::string& d = configured;
  if (!d.empty()) return d;
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

int64_t effective_body_limit_mb(int64_t base_mb, int64_t ceiling_mb) {
  int64_t b = base_mb < 1 ? 6 : base_mb;
  // Base 6 and ceiling 50 give 66, so a file exactly at the ceiling still fits with the form
  // around it; base 100 and ceiling 50 stay 100; ceiling 600 gives 616, cut to 512 below.
  if (b < ceiling_mb) b = ceiling_mb + 16;
  if (b > 512) b = 512;
  return b;
}

http::Middleware body_limit_middleware(int64_t base_mb, int64_t ceiling_mb) {
  return [base_mb, ceiling_mb](http::Request& req, const http::Handler& next) {
    int64_t b = effective_body_limit_mb(base_mb, ceiling_mb);
    uint64_t limit = static_cast<uint64_t>(b) << 20;
    auto limited = std::make_shared<http::LimitedBodyReader>(req.body, limit);
    // The handler reads through the limiter from here on; `limited` stays held so that tripped()
    // can be asked after next() returns.
    req.body = limited;
    auto plain = [b] { return http::Response::message(413, fmt::format("request body exceeds limit {} MB", b)); };
    if (req.content_length && *req.content_length > limit) {
      drain_body_before_reject(req);
      SizeLimit n = get_max_file_size_limit(req, ceiling_mb);
      auto len = static_cast<int64_t>(*req.content_length);
      // The structured answer needs a file limit that the declared length exceeds. With a ceiling
      // of 600 the bound is 512, and 550 MB declared without a user limit gets the plain text.
      http::Response r = (n.mb > 0 && *req.content_length > (static_cast<uint64_t>(n.mb) << 20))
                             ? file_size_limit_error_for_source(len, n.mb, n.source)
                             : plain();
      return r;
    }
    http::Response r = next(req);
    // A handler that failed because the body outgrew the limit gets the limit's refusal, unless it
    // refused the size itself (413, as the upload endpoints do with their own file-size text).
    if (limited->tripped() && r.status >= 400 && r.status != 413) return plain();
    return r;
  };
}

}  // namespace gw::intake
