// The route table. Endpoints of the conversion API, the analysis agent and the web pages that are
// not built yet answer 501 with a JSON `error`; their handlers plug in here.
#include "app/server.h"
#include "config/settings.h"
#include "convert/handlers.h"
#include "intake/limits.h"
#include "metrics/metrics.h"
#include "util/log.h"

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
  auto& r = s.router;
  Server* sp = &s;
  r.get("/health", [sp](http::Request& req) { return HandleHealth(*sp, req); });
  r.get("/ready", [sp](http::Request& req) { return HandleReady(*sp, req); });
  r.get("/metrics", internalOnly([](http::Request& req) { return HandleMetrics(req); }));

  // registerConverterAPIRoutes
  convert::ConvertDeps convert_deps{s.Semaphore, s.UserStore};
  r.post("/api/v1/convert", [convert_deps](http::Request& req) { return convert::HandleConvert(convert_deps, req); });
  r.get("/api/v1/stats", [sp](http::Request& req) { return HandleStats(*sp, req); });
  r.post("/api/v1/validate", [](http::Request& req) { return convert::HandleValidateConfig(req); });

  r.post("/api/v1/demo/convert", s.DemoLimiter->wrap(notBuilt("POST /api/v1/demo/convert")));
  r.post("/api/v1/demo/analyze", s.DemoLimiter->wrap(notBuilt("POST /api/v1/demo/analyze")));
  if (config::settings().endpoints.analyze_enabled) {
    r.post("/api/v1/analyze", perRouteLimiter(config::settings().endpoints.analyze_rate_limit_per_min, notBuilt("POST /api/v1/analyze")));
    r.post("/api/v1/sample", perRouteLimiter(config::settings().endpoints.sample_rate_limit_per_min, notBuilt("POST /api/v1/sample")));
    r.get("/api/v1/config/default", notBuilt("GET /api/v1/config/default"));
  }
  if (config::settings().endpoints.mcp_enabled) r.post("/mcp", notBuilt("POST /mcp"));

  // setupStaticRoutes
  std::string dir = config::settings().endpoints.static_dir;
  std::error_code ec;
  if (!dir.empty() && std::filesystem::is_directory(dir, ec)) {
    log::printf("[server] static: using disk dir {} (override)", dir);
  } else {
    log::line("[server] static: using embedded assets from binary");
  }
  r.get("/static/*", notBuilt("static files"));
  r.get("/legal/license", notBuilt("GET /legal/license"));
  r.get("/", notBuilt("GET /"));
  r.get("/docs", notBuilt("GET /docs"));
  r.get("/openapi.json", notBuilt("GET /openapi.json"));
  r.get("/test-page", notBuilt("GET /test-page"));
  r.get("/docs-site", [](http::Request&) {
    http::Response res;
    res.status = 307;
    res.headers.set("Location", "/docs-site/");
    return res;
  });
  r.get("/docs-site/*", notBuilt("documentation site"));
}

http::Response HandleMetrics(http::Request&) {
  return http::Response::text(200, metrics::Expose(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace gw::app
