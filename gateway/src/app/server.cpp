// new_server: the chain, limiters, semaphores, stores and the route table.
#include "app/server.h"

#include <filesystem>

#include "archive/result_zip.h"
#include "base/path/confine.h"
#include "config/settings.h"
#include "db/db.h"
#include "intake/limits.h"
#include "housekeeping/housekeeping.h"
#include "profiling/memory_middleware.h"
#include "requestlog/request_log.h"
#include "tracing/tracing.h"
#include "metrics/metrics.h"
#include "util/crypto.h"
#include "transport/dispatch.h"
#include "util/log.h"

namespace gw::app {

void register_routes(Server& s, const config::Settings& settings);  // routes.cpp

namespace {

// See Server::inline_probe.
bool answers_inline(const Server& s, http::Request& req) {
  using v = http::bhttp::verb;
  if (req.method != v::get && req.method != v::head) return false;
  if (req.path == "/ready" || req.path == "/api/v1/stats") return true;
  if (req.path != "/health" || s.jobs) return false;  // queue pings go over the network
  req.client_ip = s.ip_extractor.extract(req);
  if (!config::settings().security.detailed_health_public && !is_request_from_internal_subnet(req)) return true;
  auto pool = db::shared_pool();
  if (!pool) return true;  // reported as "Error" without a ping
  req.ctx.db_ping = pool->try_ping();
  return req.ctx.db_ping.has_value();
}

}  // namespace

std::shared_ptr<Server> new_server(const ServerDeps& deps) {
  auto s = std::make_shared<Server>();
  // Every part below is handed the settings it uses from this one reading.
  const config::Settings& settings = config::settings();
  requestlog::configure(settings.request_log);

  std::vector<http::Middleware> mws;
  mws.push_back(panic_recovery_middleware());
  mws.push_back(request_id_middleware());
  mws.push_back(security_headers_middleware());
  s->ip_extractor = configure_ip_extractor(settings.security.trusted_proxies);
  metrics::init();
  mws.push_back(intake::body_limit_middleware(settings.limits.free_max_file_size_mb,
                                              intake::configured_ceiling_mb(settings.limits)));
  if (settings.security.rate_limiter_enabled) {
    RateLimiterConfig rl;
    rl.skipper = rate_limit_skipper;
    rl.rate = settings.security.rate_limit_requests_per_second;
    rl.burst = settings.security.rate_limit_burst;
    s->global_limiter = std::make_shared<TokenBucketLimiter>(rl);
    mws.push_back(rate_limiter_middleware(s->global_limiter));
  }
  if (!settings.security.csrf_secret.empty() || !settings.server.session_secret.empty()) {
    mws.push_back(csrf_middleware());
  }
  if (int64_t age = settings.security.hsts_max_age_seconds; age > 0) {
    mws.push_back(hsts_middleware(age, settings.security.hsts_exclude_subdomains));
  }
  mws.push_back(request_logger_middleware());
  Server* hub = s.get();
  auto route_of = [hub](const http::Request& req) { return hub->router.route_pattern(req.path); };
  // The profiling and tracing elements do work of their own around each request: with either on,
  // every request goes to the handler pool.
  bool debug = config::cfg().get_bool("app.debug");
  bool traced = config::cfg().get_bool("tracing.enabled");
  if (debug) mws.push_back(profiling::memory_middleware(route_of));
  if (traced) mws.push_back(tracing::middleware(route_of));

  s->demo_limiter = DemoRateLimiter::from_config();
  s->analyze_semaphore = std::make_shared<util::CountingSemaphore>(settings.endpoints.analyze_max_parallel);
  s->sample_semaphore = std::make_shared<util::CountingSemaphore>(settings.endpoints.sample_max_parallel);
  if (settings.auth.enabled && deps.pool) s->user_store = std::make_shared<auth::UserStore>(deps.pool, deps.driver);
  s->email_service = mailer::new_service();

  // Sessions are signed with server.session_secret; without one a random key is made for this
  // process (sessions then end with it), never a built-in constant.
  std::string secret = settings.server.session_secret;
  if (secret.empty()) secret = crypto::random_bytes(32).value_or(std::string());
  if (!secret.empty()) {
    auth::CookieOptions opts;
    opts.secure = settings.server.session_secure || settings.server.use_tls;
    s->session_store = std::make_shared<auth::SessionStore>(secret, opts);
  }
  s->emergency_housekeeping = [options = housekeeping::Options::from(settings)] {
    housekeeping::run_housekeeping(options, true);
  };

  s->converter_pool = transport::new_converter_client_pool(settings);
  s->file_dispatcher = transport::file_dispatcher_from_config(settings.exchange);

  s->slots = std::make_shared<convert::ConversionSlots>(
      settings.conversions.max_parallel_jobs, convert::queue_wait_seconds(settings.conversions.queue_wait_seconds));
  // The job transport and its worker watch, when one is configured. A transport that cannot be
  // built is logged and left out: conversions then run in process and async is refused.
  if (auto jobs = transport::build_job_runtime(settings.transport); !jobs.ok()) {
    log::printf("[transport] job transport not started: {}", jobs.error().message());
  } else if (*jobs) {
    s->jobs = *jobs;
    if (s->jobs->watch) s->jobs->watch->start();
  }
  register_routes(*s, settings);

  Server* raw = s.get();
  http::Handler routed = [raw](http::Request& req) { return raw->router.dispatch(req); };
  http::Handler chained = http::chain(mws, std::move(routed));
  s->handler = [raw, chained = std::move(chained)](http::Request& req) {
    req.client_ip = raw->ip_extractor.extract(req);
    return chained(req);
  };
  if (!debug && !traced) {
    s->inline_probe = [raw](http::Request& req) { return answers_inline(*raw, req); };
  }
  return s;
}

void start_async_result_consumer(Server& s) {
  if (!s.jobs) return;
  s.jobs->on_async_result = [root = intake::temp_dir_root(config::settings().limits.temp_dir)](
                                 const queue::QueueMessage& m) {
    transport::complete_async_job(m, [&root](const queue::QueueMessage& done) -> std::string {
      // The message names the work directory; only one below the temporary root is accepted.
      namespace fs = std::filesystem;
      auto confined = paths::confine_path(root, done.output_dir, paths::Confine::StrictlyBelow);
      fs::path data = confined.ok() ? fs::path(*confined) : fs::path();
      fs::path work = data.parent_path().parent_path();
      if (!confined.ok() || data.filename() != "data" || data.parent_path().filename() != "out" ||
          !paths::confine_path(root, work.string(), paths::Confine::StrictlyBelow).ok()) {
        log::printf("[transport] async result {}: output_dir outside the work directories", done.id);
        return "";
      }
      std::string archive = (work / "result.zip").string();
      Status st = archive::ensure_result_zip(data.parent_path().string(), *done.result, archive);
      if (!st.ok()) {
        log::printf("[transport] async result {}: result.zip: {}", done.id, st.error().message());
        return "";
      }
      return archive;
    });
  };
  s.jobs->start_consumer();
}

}  // namespace gw::app
