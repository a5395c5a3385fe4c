// The gateway's hub record, built once by new_server: the middleware chain every request passes
// (panic recovery, request id, security headers, body limit, per-address rate limit, CSRF,
// strict-transport guard, request logger), the limiters and semaphores the handlers share, the
// optional user and session stores, and the route table. Fields are written only while building.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "app/client_ip.h"
#include "app/ratelimit.h"
#include "util/semaphore.h"
#include "auth/session_store.h"
#include "auth/users.h"
#include "convert/slots.h"
#include "http/router.h"
#include "http/types.h"
#include "mailer/mailer.h"
#include "transport/converter_pool.h"
#include "transport/file_exchange.h"
#include "transport/runtime.h"

namespace gw::app {

struct Server {
  http::Router router;
  std::shared_ptr<convert::ConversionSlots> slots;       // conversion slots, first come first served
  std::shared_ptr<util::CountingSemaphore> analyze_semaphore;  // analyze and demo-analyze
  std::shared_ptr<util::CountingSemaphore> sample_semaphore;
  std::shared_ptr<auth::UserStore> user_store;  // present when accounts are enabled
  mailer::Service email_service;                // mail settings as read at start-up
  std::shared_ptr<auth::SessionStore> session_store;
  std::shared_ptr<DemoRateLimiter> demo_limiter;
  std::shared_ptr<TokenBucketLimiter> global_limiter;  // null when the limiter is off
  IPExtractor ip_extractor;
  // Remote conversion: the converter client pool, the file exchange (exchange.mode "file") and the
  // job transport with its statistics, worker watch and result consumer (absent unless configured).
  std::shared_ptr<transport::ConverterClientPool> converter_pool;
  std::optional<transport::FileDispatcher> file_dispatcher;
  std::shared_ptr<transport::JobRuntime> jobs;
  // Started by the health check when free space runs low (housekeeping plugs in here).
  std::function<void()> emergency_housekeeping;
  // The whole chain around the router: what the HTTP server calls for every request.
  http::Handler handler;
  // Which requests the HTTP server may answer on its I/O threads (see http::InlineProbe): GET and
  // HEAD of /ready, /api/v1/stats and /health; the detailed health report only when no queue needs
  // a ping over the network and the database can be pinged at once (the probe pings it then).
  http::InlineProbe inline_probe;

  // Request helpers of sessions and the signed-in user.
  Result<auth::Session> get_session(const http::Request& req) const;
  Status save_session(http::Request& req, const auth::Session& s) const;
  void clear_session(http::Request& req, auth::Session* s) const;
  Result<auth::User> get_current_user(http::Request& req) const;
  int64_t resolve_user_id(const http::Request& req) const;
};

// Options that tests and start-up may set before building.
struct ServerDeps {
  std::shared_ptr<db::Pool> pool;  // the shared pool (may be null in tests: database "Error")
  std::string driver = "sqlite";
};

std::shared_ptr<Server> new_server(const ServerDeps& deps);
// Starts the consumer of asynchronous results when a job transport is held (it completes the job
// records and builds their result.zip); stopped by the runtime's stop_consumer().
void start_async_result_consumer(Server& s);

std::string password_print(const auth::User& u);
// The request's CSRF token: the `csrf` cookie's or the guard's when it has the shape of our tokens,
// else a new one (set as the cookie). A value of any other shape is never used or echoed.
std::string csrf_token(http::Request& req);
// 1 to 128 characters of the URL-safe Base64 alphabet (what the guard and csrf_token make).
bool is_csrf_token_shape(std::string_view token);
// The content security policy of every answer; `script_sources` adds sources to script-src (the
// hashes of a static page's inline scripts).
std::string content_security_policy(std::string_view script_sources = "");

// Middleware elements, exposed for tests.
http::Middleware panic_recovery_middleware();
http::Middleware request_id_middleware();
http::Middleware security_headers_middleware();
// The fixed security fields of every answer; also given to the HTTP server for the answers it
// writes itself before a request is complete (400, 408, 431).
void set_security_headers(http::Headers& h);
http::Middleware csrf_middleware();
http::Middleware hsts_middleware(int64_t max_age, bool exclude_subdomains);
http::Middleware request_logger_middleware();
bool csrf_skipper(const http::Request& req);
bool rate_limit_skipper(const http::Request& req);

// Go-style duration text ("1.5ms", "12.3µs", "2s") of the request-log line.
std::string format_latency(std::chrono::nanoseconds d);

// Handlers.
// What the health check reports on and may start.
struct HealthDeps {
  std::shared_ptr<convert::ConversionSlots> slots;
  std::function<void()> emergency_housekeeping;  // started when free space runs low (may be empty)
  std::shared_ptr<transport::JobRuntime> jobs;   // the job transport, its statistics and worker watch (may be null)
};
http::Response handle_health(const HealthDeps& deps, http::Request& req);
http::Response handle_ready(http::Request& req);
http::Response handle_stats(http::Request& req);
http::Response handle_metrics(http::Request& req);
// Free space in MiB available to this user under `path`; nullopt when the query fails.
std::optional<int64_t> get_free_space_mb(const std::string& path);

}  // namespace gw::app
