/*
 * Holds the steps a request passes through before an analysis runs: the caller is authenticated,
 * the declared length is checked, the body is read within its limit, and the upload is saved into
 * a work directory of its own. A refusal is a finished HTTP response, returned or put in
 * `refusal`, while an empty optional means go on. The declared length is only a first check; the
 * read enforces the limit on the bytes that arrive. Work directory errors carry a kind that tells
 * faults of our disk from a bad upload.
 */
#include "analysis/agent_frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text/strings.h"
#include "config/settings.h"
#include "convert/slots.h"
#include "db/db.h"
#include "intake/content_check.h"
#include "intake/decompress.h"
#include "intake/intake.h"
#include "intake/limits.h"
#include "metrics/metrics.h"
#include "requestlog/request_log.h"
#include "util/crypto.h"
#include "util/log.h"

namespace gw::analysis {

namespace {

http::Response size_refusal(int64_t limit_mb) {
  metrics::rejection_counter("size")++;
  return http::Response::message(413, fmt::format("file size exceeds limit {} MB", limit_mb));
}

}  // namespace

AgentSettings AgentSettings::from(const config::Settings& s) {
  AgentSettings a;
  a.callers = auth::CallerSettings::from(s);
  a.analyze_enabled = s.endpoints.analyze_enabled;
  a.mcp_enabled = s.endpoints.mcp_enabled;
  a.queue_wait_seconds = convert::queue_wait_seconds(s.conversions.queue_wait_seconds);
  a.agent = s.agent;
  a.validation = jobopts::ValidationSettings::from(s);
  a.intake = intake::IntakeSettings::from(s);
  return a;
}

// Tries the internal key first, then the user token. A wrong internal key is no refusal in itself:
// the request goes on to the token check. With authentication off, no context value is set.
std::optional<http::Response> require_agent_auth(const std::shared_ptr<auth::UserStore>& users,
                                                 const AgentSettings& settings, http::Request& req) {
  if (!settings.callers.enabled) return std::nullopt;
  std::string key = req.header("X-Internal-Key");
  const std::string& want = settings.callers.internal_api_key;
  // An unset internal key must not match an absent header, hence both emptiness tests. The
  // comparison takes constant time so that its duration tells nothing about how much of the key
  // matched.
  if (!key.empty() && !want.empty() && crypto::constant_time_equal(key, want)) {
    req.ctx.api_key = "internal";
    return std::nullopt;
  }
  if (!users) return http::Response::message(401, "authentication is enabled but the user store is unavailable");
  std::string token = str::trimmed(req.header("X-API-Token"));
  if (token.empty()) {
    metrics::rejection_counter("auth")++;
    intake::drain_body_before_reject(req);
    return http::Response::message(401, "missing X-API-Token");
  }
  auto user = users->get_by_api_token(token);
  // An unknown token gives a no-rows error and falls through to the 401 below, together with the
  // inactive user; only other store errors are answered 500.
  if (!user.ok() && !db::is_no_rows(user.error())) return http::Response::message(500, "auth error");
  if (!user.ok() || !user->is_active) {
    metrics::rejection_counter("auth")++;
    intake::drain_body_before_reject(req);
    return http::Response::message(401, "invalid or inactive token");
  }
  req.ctx.user_id = user->id;
  req.ctx.api_token = token;
  if (user->max_file_size_mb > 0) req.ctx.max_file_size_mb = user->max_file_size_mb;
  return std::nullopt;
}

std::optional<http::Response> check_agent_file_size(http::Request& req, int64_t limit_mb) {
  // A body sent without a declared length passes here and is caught by read_agent_body. A limit of
  // 0 or less switches this check off.
  if (limit_mb <= 0 || !req.content_length) return std::nullopt;
  if (*req.content_length <= static_cast<uint64_t>(limit_mb) * kMB) return std::nullopt;
  intake::drain_body_before_reject(req);
  return size_refusal(limit_mb);
}

Result<std::string> read_agent_body(http::Request& req, int64_t limit_mb, http::Response* refusal) {
  const uint64_t limit = static_cast<uint64_t>(limit_mb) * kMB;
  // The extra 1024 bytes let the loop read past the limit, so an oversized body is told from one
  // that fits exactly: for 1 MB the limit is 1048576 and reading stops at 1049600 at the latest.
  // Memory stays bounded whatever the client sends.
  const uint64_t bound = limit + 1024;
  std::string body;
  char buf[65536];
  while (body.size() < bound) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, bound - body.size()));
    auto n = req.body->read(buf, want);
    if (!n.ok() && n.error().is(ErrorCode::Io)) {
      // The body could not be held on our disk: a storage failure, not an oversized file.
      *refusal = http::Response::error(500, "save error: " + n.error().message());
      return make_error(ErrorCode::Io, n.error().message());
    }
    if (!n.ok()) {
      metrics::rejection_counter("size")++;
      *refusal = http::Response::message(413, "file size exceeds limit");
      return make_error("file size exceeds limit");
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (body.size() > limit) {
    intake::drain_body_before_reject(req);
    *refusal = size_refusal(limit_mb);
    return make_error("file size exceeds limit");
  }
  if (body.empty()) {
    *refusal = http::Response::message(400, "empty file body");
    return make_error("empty file body");
  }
  return body;
}

std::string request_id_of(const http::Request& req) {
  std::string id = req.response_headers.value("X-Request-Id");
  if (!id.empty()) return id;
  return crypto::uuid_v4().value_or("00000000-0000-4000-8000-000000000000");
}

// Goes by the wording of the error, case included: "core: timed out" gives 502, "unsupported file
// format: doc" gives 422. Rewording those messages changes the status clients get.
unsigned http_status_from_agent_err(const std::string& text) {
  for (const char* m : {"worker failed", "timed out", "не найден бинарник"}) {
    if (text.find(m) != std::string::npos) return 502;
  }
  return 422;
}

void log_agent_request(const http::Request& req, const std::string& kind, const std::string& file_name,
                       int64_t size_bytes, const std::string& request_id) {
  auto [ip, ua] = requestlog::site_log_network_fields(&req);
  requestlog::RequestRow row;
  row.request_id = request_id;
  row.request_config = "{}";
  row.message = "{}";
  row.api_token_digest = requestlog::token_digest(requestlog::presented_token(req));
  row.user_id = requestlog::resolve_user_id_for_log(req);
  row.ip_address = ip;
  row.user_agent = ua;
  row.file_name = requestlog::site_log_file_name(file_name);
  row.file_size_mb = size_bytes > 0 ? static_cast<double>(size_bytes) / static_cast<double>(kMB) : 0.0;
  row.status = kind;
  requestlog::write_log_record(requestlog::request_log_record(row));
}

Result<AgentFiles> prepare_agent_work_dir(const intake::IntakeSettings& settings, const std::string& request_id,
                                          const std::string& bytes, const std::string& ext) {
  // From its creation on the directory goes away with `wd` on every failure.
  auto wd = intake::WorkDir::create(settings, request_id, intake::WorkDir::Removal::kAlways, "agent");
  // Failures of our own disk carry the I/O kind: the endpoints answer them as server faults.
  if (!wd.ok()) return make_error(ErrorCode::Io, "FS error: " + wd.error().message());
  AgentFiles files{std::move(*wd), ""};
  files.input = files.dir.dir() + "/input." + ext;
  int fd = ::open(files.input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(ErrorCode::Io, "save error: " + os_error_text(errno));
  Status w = intake::write_all(fd, bytes.data(), bytes.size());
  // close runs even after a failed write, so the descriptor is not leaked; its own error counts
  // only when the write succeeded, which keeps the first cause.
  if (::close(fd) != 0 && w.ok()) w = make_error(os_error_text(errno));
  if (!w.ok()) return make_error(ErrorCode::Io, "save error: " + w.error().message());
  // This error has no I/O kind, since the fault lies in the upload; returning destroys `files` and
  // with it the directory.
  if (auto bad = intake::validate_file_with_limit(settings, files.input, ext, settings.max_uncompressed_mb))
    return make_error(bad->msg);
  return files;
}

}  // namespace gw::analysis
