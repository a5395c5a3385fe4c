// The route table.
#include "analysis/endpoints.h"
#include "app/server.h"
#include "config/settings.h"
#include "convert/handlers.h"
#include "intake/limits.h"
#include "mcp/endpoint.h"
#include "metrics/metrics.h"
#include "util/log.h"
#include "web/demo_convert.h"
#include "transport/job_routes.h"
#include "web/routes.h"

namespace gw::app {

namespace {

// Binds paths to handlers on the server's router and builds the dependency records those handlers
// work with. Most lambdas capture their record by value, so what it holds by shared pointer lives
// as long as the route. The server's slots, jobs, semaphores, stores and demo_limiter must
// therefore be set before register_routes runs, since a later change would not reach the copies.
// The per-route limiter turns a per-minute figure into a bucket: 30 becomes 0.5 tokens a second
// with a burst of 30, and each call makes its own limiter, so analyze and sample do not draw on
// one another.
http::Handler per_route_limiter(int64_t per_minute, http::Handler next) {
  if (per_minute <= 0) per_minute = 30;
  RateLimiterConfig cfg;
  cfg.rate = static_cast<double>(per_minute) / 60.0;
  cfg.burst = per_minute;
  auto mw = rate_limiter_with_config(cfg);
  return [mw, next = std::move(next)](http::Request& req) { return mw(req, next); };
}

}  // namespace

void register_routes(Server& s, const config::Settings& settings) {
  auto& r = s.router;
  // The server outlives its routes.
  web::WebDeps web_deps{s.slots, [sp = &s](http::Request& req) { return sp->get_current_user(req); },
                        web::WebSettings::from(settings)};
  HealthDeps health_deps{s.slots, s.emergency_housekeeping, s.jobs};
  r.get("/health", [health_deps](http::Request& req) { return handle_health(health_deps, req); });
  r.get("/ready", [](http::Request& req) { return handle_ready(req); });
  r.get("/metrics", internal_only([](http::Request& req) { return handle_metrics(req); }));

  // registerConverterAPIRoutes
  convert::ConvertDeps convert_deps{s.slots, s.user_store, s.jobs, s.file_dispatcher,
                                    convert::ConvertSettings::from(settings)};
  r.post("/api/v1/convert", [convert_deps](http::Request& req) { return convert::handle_convert(convert_deps, req); });
  r.get("/api/v1/stats", [](http::Request& req) { return handle_stats(req); });
  // Following an asynchronous job: its status, then its archive.
  transport::JobRouteDeps job_deps{s.user_store, settings.auth.enabled,
                                    intake::temp_dir_root(settings.limits.temp_dir)};
  r.get(std::string(transport::kStatusPath) + "*",
        [job_deps](http::Request& req) { return transport::handle_job_status(job_deps, req); });
  r.get(std::string(transport::kDownloadPath) + "*",
        [job_deps](http::Request& req) { return transport::handle_job_download(job_deps, req); });
  r.post("/api/v1/validate",
         [convert_deps](http::Request& req) { return convert::handle_validate_config(convert_deps, req); });

  // Both demo routes are wrapped by the one demo limiter, so an address's attempts at convert and
  // at analyze count in the same window.
  r.post("/api/v1/demo/convert",
         s.demo_limiter->wrap([web_deps](http::Request& req) { return web::handle_demo_convert(web_deps, req); }));
  analysis::AgentDeps agent{s.user_store, s.analyze_semaphore, s.sample_semaphore,
                            analysis::AgentSettings::from(settings)};
  // Registered outside the analyze_enabled switch below, so the demo stays reachable when the
  // analyze routes are off.
  r.post("/api/v1/demo/analyze", s.demo_limiter->wrap([agent](http::Request& req) {
    return analysis::handle_demo_analyze(agent, req);
  }));
  if (settings.endpoints.analyze_enabled) {
    // This bucket is keyed by client address, as no key_func is set. It is consulted after the
    // global limiter, when that is on, because the router runs inside the middleware chain; a
    // request must then pass both.
    r.post("/api/v1/analyze",
           per_route_limiter(settings.endpoints.analyze_rate_limit_per_min,
                             [agent](http::Request& req) { return analysis::handle_analyze(agent, req); }));
    r.post("/api/v1/sample",
           per_route_limiter(settings.endpoints.sample_rate_limit_per_min,
                             [agent](http::Request& req) { return analysis::handle_sample(agent, req); }));
    r.get("/api/v1/config/default",
          [agent](http::Request& req) { return analysis::handle_config_default(agent, req); });
  }
  if (settings.endpoints.mcp_enabled) {
    // Created once here and shared by pointer with each copy of mcp_deps, so a file stored during
    // one request can be found by a later one.
    auto uploads = std::make_shared<mcp::FileStore>(mcp::FileStore::Caps{},
                                                    std::chrono::minutes(settings.agent.mcp_upload_ttl_minutes));
    // The choice of "queue" or "local" is fixed at registration by whether a job runtime exists.
    mcp::McpDeps mcp_deps{s.user_store, s.jobs ? "queue" : "local", uploads, s.slots,
                          analysis::AgentSettings::from(settings)};
    r.post("/mcp", [mcp_deps](http::Request& req) { return mcp::handle_mcp(mcp_deps, req); });
  }

  web::setup_static_routes(r, web_deps);
}

http::Response handle_metrics(http::Request&) {
  // The version in the content type is that of the Prometheus text format, which scrapers use to
  // pick a parser.
  return http::Response::text(200, metrics::expose(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace gw::app
