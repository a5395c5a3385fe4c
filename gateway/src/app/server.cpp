// NewServer: the chain, limiters, semaphores, stores and the route table.
#include "app/server.h"

#include <atomic>
#include <filesystem>

#include "app/limits.h"
#include "api/result_zip.h"
#include "transport/dispatch.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "util/crypto.h"
#include "util/log.h"

namespace gw::app {

namespace {
std::atomic<Server*> g_server{nullptr};
}  // namespace

Server* currentServer() { return g_server.load(); }

std::chrono::steady_clock::time_point processStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
namespace {
// Notes the start time when the program's code is initialised.
[[maybe_unused]] const auto kStartNoted = processStart();
}  // namespace

void registerRoutes(Server& s);  // routes.cpp

std::shared_ptr<Server> NewServer(const ServerDeps& deps) {
  auto& c = config::cfg();
  auto s = std::make_shared<Server>();

  std::vector<http::Middleware> mws;
  mws.push_back(panicRecoveryMiddleware());
  mws.push_back(requestIDMiddleware());
  mws.push_back(securityHeadersMiddleware());
  s->ip_extractor = configureIPExtractor(c.get_string("security.trusted_proxies"));
  metrics::Init();
  mws.push_back(bodyLimitMiddleware(c.get_int("app.free_max_file_size_mb")));
  if (c.get_bool("security.rate_limiter_enabled")) {
    RateLimiterConfig rl;
    rl.skipper = rateLimitSkipper;
    rl.rate = c.get_float("security.rate_limit_requests_per_second");
    rl.burst = c.get_int("security.rate_limit_burst");
    s->GlobalLimiter = std::make_shared<TokenBucketLimiter>(rl);
    mws.push_back(RateLimiterMiddleware(s->GlobalLimiter));
  }
  if (!c.get_string("security.csrf_secret").empty() || !c.get_string("server.session_secret").empty()) {
    mws.push_back(csrfMiddleware());
  }
  if (int64_t age = c.get_int("security.hsts_max_age_seconds"); age > 0) {
    mws.push_back(hstsMiddleware(age, c.get_bool("security.hsts_exclude_subdomains")));
  }
  mws.push_back(requestLoggerMiddleware());

  s->DemoLimiter = DemoRateLimiter::FromConfig();
  s->AnalyzeSemaphore = std::make_shared<CountingSemaphore>(c.int_with_default("app.analyze_max_parallel", 2));
  s->SampleSemaphore = std::make_shared<CountingSemaphore>(c.int_with_default("app.sample_max_parallel", 2));
  if (auth::Enabled() && deps.pool) s->UserStore = std::make_shared<auth::UserStore>(deps.pool, deps.driver);

  // Sessions are signed with server.session_secret; without one a random key is made for this
  // process (sessions then end with it), never a built-in constant.
  std::string secret = c.get_string("server.session_secret");
  if (secret.empty()) secret = crypto::random_bytes(32).value_or(std::string());
  if (!secret.empty()) {
    auth::CookieOptions opts;
    opts.secure = c.get_bool("server.session_secure") || c.get_bool("server.use_tls");
    s->SessionStore = std::make_shared<auth::SessionStore>(secret, opts);
  }
  s->emergency_housekeeping = [] { log::line("[hk] emergency housekeeping requested: free space is low"); };
  g_server.store(s.get());

  s->ConverterPool = transport::new_converter_client_pool();
  s->FileDispatcher = transport::file_dispatcher_from_config();

  s->Semaphore = std::make_shared<api::ConversionSlots>(c.get_int("app.max_parallel_jobs"));
  // The job transport and its worker watch, when one is configured. A transport that cannot be
  // built is logged and left out: conversions then run in process and async is refused.
  if (auto jobs = transport::build_job_runtime(); !jobs.ok()) {
    log::printf("[transport] job transport not started: {}", jobs.error().message());
  } else if (*jobs) {
    s->Jobs = *jobs;
    if (s->Jobs->watch) s->Jobs->watch->start();
  }
  registerRoutes(*s);

  Server* raw = s.get();
  http::Handler routed = [raw](http::Request& req) { return raw->router.dispatch(req); };
  http::Handler chained = http::chain(mws, std::move(routed));
  s->handler = [raw, chained = std::move(chained)](http::Request& req) {
    req.client_ip = raw->ip_extractor.extract(req);
    return chained(req);
  };
  return s;
}

void StartAsyncResultConsumer(Server& s) {
  if (!s.Jobs) return;
  s.Jobs->on_async_result = [](const queue::QueueMessage& m) {
    transport::complete_async_job(m, [](const queue::QueueMessage& done) -> std::string {
      // The message names the work directory; only one below the temporary root is accepted.
      namespace fs = std::filesystem;
      std::error_code ec;
      fs::path data = fs::absolute(done.output_dir, ec).lexically_normal();
      fs::path root = fs::absolute(tempDirRoot(), ec).lexically_normal();
      fs::path work = data.parent_path().parent_path();
      auto rel = work.lexically_relative(root);
      if (data.filename() != "data" || data.parent_path().filename() != "out" || rel.empty() ||
          rel.native().rfind("..", 0) == 0 || rel == ".") {
        log::printf("[transport] async result {}: output_dir outside the work directories", done.id);
        return "";
      }
      std::string archive = (work / "result.zip").string();
      Status st = api::EnsureResultZip(data.parent_path().string(), *done.result, archive);
      if (!st.ok()) {
        log::printf("[transport] async result {}: result.zip: {}", done.id, st.error().message());
        return "";
      }
      return archive;
    });
  };
  s.Jobs->start_consumer();
}

}  // namespace gw::app
