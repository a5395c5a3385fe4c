// Health, readiness and statistics answers.
#include <sys/statvfs.h>

#include <ctime>

#include "app/server.h"
#include "config/settings.h"
#include "convert/core_bridge.h"
#include "db/db.h"
#include "intake/limits.h"
#include "metrics/metrics.h"
#include "util/log.h"
#include "util/timefmt.h"
#include "base/build_info.h"
#include "util/process_clock.h"

namespace gw::app {

// Answers health, readiness and statistics requests with JSON. handle_health first decides how
// much the caller may see: outsiders get a short body before the database, core or disk is probed,
// others get a state per component. A failed probe changes that component's text, while the answer
// stays 200 with status "online". The disk figure also has a side effect, as low space starts
// housekeeping.
std::optional<int64_t> get_free_space_mb(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  return static_cast<int64_t>(bytes / 1048576ull);
}

http::Response handle_health(const HealthDeps& deps, http::Request& req) {
  // Full detail needs either the public setting or a caller inside the internal subnet.
  bool detailed = config::settings().security.detailed_health_public || is_request_from_internal_subnet(req);
  auto* jobs = deps.jobs.get();
  // Jobs may be absent, in which case a null watch is passed. Both bodies carry the worker fields
  // only when a worker value comes back.
  auto [worker, degraded] = transport::health_fields(jobs ? jobs->watch.get() : nullptr);
  if (!detailed) {
    nlohmann::json pub = {{"status", "online"}};
    if (worker) {
      pub["worker"] = *worker;
      pub["degraded"] = degraded;
    }
    return http::Response::json(200, pub);
  }

  bool db_ok;
  // A ping result already stored in the request is reused, so the database is not asked again
  // here. A missing pool counts as an error.
  if (req.ctx.db_ping) {
    db_ok = req.ctx.db_ping->ok();  // pinged as the request came in (see Server::inline_probe)
  } else {
    auto pool = db::shared_pool();
    db_ok = pool && pool->ping().ok();
  }
  bool core_ok = convert::ping_core().ok();
  std::string root = intake::temp_dir_root(config::settings().limits.temp_dir);
  auto free_mb = get_free_space_mb(root);
  if (!free_mb) {
    // An unknown figure is not "no space": report -1 and start no emergency run on a guess.
    log::printf("[hk] free space of {} could not be read", root);
  } else if (*free_mb < config::settings().work_dirs.min_free_space_mb && deps.emergency_housekeeping) {
    // Detached, so the answer does not wait for the run. The thread gets its own copy of the
    // callable and does not depend on deps staying alive. A free space equal to the minimum starts
    // nothing.
    std::thread(deps.emergency_housekeeping).detach();
  }
  // The queue and Redis values are defaults for a gateway without jobs; the block below overwrites
  // them where a transport or a Redis connection exists.
  nlohmann::json components = {
      {"database", db_ok ? "OK" : "Error"},
      {"disk_free_mb", free_mb.value_or(-1)},
      {"rust_dll", core_ok ? "OK" : "Error"},
      {"redis", "disabled"},
      {"active_slots", deps.slots ? deps.slots->held() : 0},
      {"queue_transport", "disabled"},
      {"queue_transport_type", "none"},
  };
  if (jobs) {
    if (jobs->stats && jobs->stats->has_redis()) components["redis"] = jobs->stats->ping().ok() ? "OK" : "Error";
    components["queue_transport"] = jobs->transport->ping().ok() ? "OK" : "Error";
    components["queue_transport_type"] = jobs->transport->name();
    if (auto summary = transport::worker_capacity_summary(jobs)) components["workers"] = *summary;
    if (worker) components["worker"] = *worker;
  }
  nlohmann::json body = {{"status", "online"},
                         {"components", components},
                         {"time", timefmt::rfc3339_local(std::time(nullptr))}};
  if (worker) {
    body["worker"] = *worker;
    body["degraded"] = degraded;
  }
  return http::Response::json(200, body);
}

http::Response handle_ready(http::Request&) { return http::Response::json(200, {{"status", "ready"}}); }

http::Response handle_stats(http::Request&) {
  // The steady clock keeps the uptime right when the system time is changed.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - util::process_start());
  metrics::Figures f = metrics::figures();
  return http::Response::json(200, {{"version", build_info::kVersion},
                                    {"github_url", ""},
                                    {"healthy", true},
                                    {"uptime_seconds", static_cast<int64_t>(up.count())},
                                    {"active_jobs", f.active_jobs},
                                    {"total_jobs", f.total_jobs},
                                    {"total_requests", f.total_requests}});
}

}  // namespace gw::app
