// The gateway's hub record, built once by NewServer: the middleware chain every request passes
// (panic recovery, request id, security headers, body limit, per-address rate limit, CSRF,
// strict-transport guard, request logger), the limiters and semaphores the handlers share, the
// optional user and session stores, and the route table. Fields are written only while building.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "api/slots.h"
#include "app/client_ip.h"
#include "app/ratelimit.h"
#include "app/semaphore.h"
#include "auth/session_store.h"
#include "auth/users.h"
#include "http/router.h"
#include "http/types.h"
#include "transport/converter_pool.h"
#include "transport/file_exchange.h"
#include "transport/runtime.h"

namespace gw::app {

struct Server {
  http::Router router;
  std::shared_ptr<api::ConversionSlots> Semaphore;      // conversion slots, first come first served
  std::shared_ptr<CountingSemaphore> AnalyzeSemaphore;  // analyze and demo-analyze
  std::shared_ptr<CountingSemaphore> SampleSemaphore;
  std::shared_ptr<auth::UserStore> UserStore;           // present when accounts are enabled
  std::shared_ptr<auth::SessionStore> SessionStore;
  std::shared_ptr<DemoRateLimiter> DemoLimiter;
  std::shared_ptr<TokenBucketLimiter> GlobalLimiter;    // null when the limiter is off
  IPExtractor ip_extractor;
  // Remote conversion: the converter client pool, the file exchange (exchange.mode "file") and the
  // job transport with its statistics, worker watch and result consumer (absent unless configured).
  std::shared_ptr<transport::ConverterClientPool> ConverterPool;
  std::optional<transport::FileDispatcher> FileDispatcher;
  std::shared_ptr<transport::JobRuntime> Jobs;
  // Started by the health check when free space runs low (housekeeping plugs in here).
  std::function<void()> emergency_housekeeping;
  // The whole chain around the router: what the HTTP server calls for every request.
  http::Handler handler;

  // Request helpers of sessions and the signed-in user.
  Result<auth::Session> getSession(const http::Request& req) const;
  Status saveSession(http::Request& req, const auth::Session& s) const;
  void clearSession(http::Request& req, auth::Session* s) const;
  Result<auth::User> getCurrentUser(http::Request& req) const;
  int64_t resolveUserID(const http::Request& req) const;
};

// Options that tests and start-up may set before building.
struct ServerDeps {
  std::shared_ptr<db::Pool> pool;  // the shared pool (may be null in tests: database "Error")
  std::string driver = "sqlite";
};

std::shared_ptr<Server> NewServer(const ServerDeps& deps);
// Starts the consumer of asynchronous results when a job transport is held (it completes the job
// records and builds their result.zip); stopped by the runtime's stop_consumer().
void StartAsyncResultConsumer(Server& s);
// The process-wide reference written by NewServer (the body-limit middleware reads it).
Server* currentServer();

std::string passwordPrint(const auth::User& u);
std::string csrfToken(http::Request& req);

// Middleware elements, exposed for tests.
http::Middleware panicRecoveryMiddleware();
http::Middleware requestIDMiddleware();
http::Middleware securityHeadersMiddleware();
http::Middleware csrfMiddleware();
http::Middleware hstsMiddleware(int64_t max_age, bool exclude_subdomains);
http::Middleware requestLoggerMiddleware();
bool csrfSkipper(const http::Request& req);
bool rateLimitSkipper(const http::Request& req);

// Go-style duration text ("1.5ms", "12.3µs", "2s") of the request-log line.
std::string formatLatency(std::chrono::nanoseconds d);

// Handlers.
http::Response HandleHealth(Server& s, http::Request& req);
http::Response HandleReady(Server& s, http::Request& req);
http::Response HandleStats(Server& s, http::Request& req);
http::Response HandleMetrics(http::Request& req);
// Free space in MiB available to this user under `path`; nullopt when the query fails.
std::optional<int64_t> getFreeSpaceMB(const std::string& path);

// The moment the gateway's code was initialised (uptime of the stats endpoint).
std::chrono::steady_clock::time_point processStart();
inline constexpr const char* kVersion = "0.3.5";

}  // namespace gw::app
