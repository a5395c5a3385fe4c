// The route table. Endpoints of the analysis agent that are not built yet answer 501 with a JSON
// `error`; their handlers plug in here.
#include "api/handlers.h"
#include "app/limits.h"
#include "app/server.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "util/log.h"
#include "web/demo_convert.h"
#include "web/routes.h"

namespace gw::app {

namespace {

http::Handler notBuilt(const char* what) {
  return [what](http::Request&) {
    return http::Response::error(501, std::string(what) + " is not available in this build");
  };
}

http::Handler perRouteLimiter(int64_t per_minute, http::Handler next) {
  if (per_minute <= 0) per_minute = 30;
  RateLimiterConfig cfg;
  cfg.rate = static_cast<double>(per_minute) / 60.0;
  cfg.burst = per_minute;
  auto mw = RateLimiterWithConfig(cfg);
  return [mw, next = std::move(next)](http::Request& req) { return mw(req, next); };
}

}  // namespace

void registerRoutes(Server& s) {
  auto& c = config::cfg();
  auto& r = s.router;
  Server* sp = &s;
  r.get("/health", [sp](http::Request& req) { return HandleHealth(*sp, req); });
  r.get("/ready", [sp](http::Request& req) { return HandleReady(*sp, req); });
  r.get("/metrics", internalOnly([](http::Request& req) { return HandleMetrics(req); }));

  // registerConverterAPIRoutes
  r.post("/api/v1/convert", [sp](http::Request& req) { return api::HandleConvert(*sp, req); });
  r.get("/api/v1/stats", [sp](http::Request& req) { return HandleStats(*sp, req); });
  r.post("/api/v1/validate", [](http::Request& req) { return api::HandleValidateConfig(req); });

  r.post("/api/v1/demo/convert", s.DemoLimiter->wrap([sp](http::Request& req) { return web::HandleDemoConvert(*sp, req); }));
  r.post("/api/v1/demo/analyze", s.DemoLimiter->wrap(notBuilt("POST /api/v1/demo/analyze")));
  if (c.bool_with_default("app.analyze_enabled", true)) {
    r.post("/api/v1/analyze", perRouteLimiter(c.get_int("app.analyze_rate_limit_per_min"), notBuilt("POST /api/v1/analyze")));
    r.post("/api/v1/sample", perRouteLimiter(c.get_int("app.sample_rate_limit_per_min"), notBuilt("POST /api/v1/sample")));
    r.get("/api/v1/config/default", notBuilt("GET /api/v1/config/default"));
  }
  if (c.get_bool("mcp.enabled")) r.post("/mcp", notBuilt("POST /mcp"));

  web::setupStaticRoutes(s);
}

http::Response HandleMetrics(http::Request&) {
  return http::Response::text(200, metrics::Expose(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace gw::app
