// gridwell-api: loads the configuration, creates the working directories, opens and migrates the
// database, builds the HTTP server and serves until SIGINT or SIGTERM, then shuts down within 10 s.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/server.h"
#include "app/startup.h"
#include "auth/users.h"
#include "config/config.h"
#include "config/settings.h"
#include "db/db.h"
#include "http/server.h"
#include "intake/limits.h"
#include "intake/workdir_cleanup.h"
#include "util/log.h"

using namespace gw;

int main() {
  // Signals are taken by sigwait on the main thread; every thread started later inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Under a file-size limit a write past it fails with EFBIG and is answered as a storage failure;
  // the default action would end the process and every conversion in flight.
  signal(SIGXFSZ, SIG_IGN);

  config::init_config();
  if (Status st = app::ensure_dirs(); !st.ok()) {
    log::line(st.error().message());
    return 1;
  }
  // No request is served yet: whatever lies in the temporary root is left by an earlier process.
  intake::remove_startup_leftovers(intake::temp_dir_root());
  db::init_database();
  if (auto pool = db::shared_pool()) {
    auto digested = auth::digest_stored_api_tokens(*pool);
    if (!digested.ok()) {
      log::printf("[init] API token migration warning: {}", digested.error().message());
    } else if (*digested > 0) {
      log::printf("[auth] API tokens kept as issued were replaced by their digests: {}", *digested);
    }
  }
  // Tracing: no OTLP exporter is built in; with tracing switched on the program says so and runs on.
  if (config::settings().endpoints.tracing_enabled) {
    log::line("[tracing] OTLP-экспортёр не инициализирован (OTLP export is not built into this program); "
              "трассировка отключена");
  }
  if (config::settings().server.enable_pprof) {
    log::line("⚠️ pprof server error: profiling endpoints are not available in this build");
  } else {
    log::line("🔒 pprof disabled in production mode");
  }

  const config::Settings& settings = config::settings();
  log::setup(settings.server.log_file, settings.server.log_max_size_mb, settings.server.log_max_backups);
  auto server = app::new_server({db::shared_pool(), db::shared_driver()});
  std::string addr = app::listen_addr();
  app::start_async_result_consumer(*server);

  http::ServerOptions opts;
  opts.address = addr;
  unsigned hw = std::thread::hardware_concurrency();
  opts.io_threads = hw > 4 ? 4 : (hw ? hw : 2);
  opts.body_limit = static_cast<uint64_t>(intake::effective_body_limit_mb(settings.limits.free_max_file_size_mb,
                                                                          intake::configured_ceiling_mb()))
                    << 20;
  if (int64_t t = settings.server.body_timeout_seconds; t > 0) opts.body_timeout = std::chrono::seconds(t);
  opts.body_min_rate = static_cast<uint64_t>(std::max<int64_t>(0, settings.server.body_min_rate_bytes));
  opts.spool_dir = intake::temp_dir_root();
  http::HttpServer http_server(opts, server->handler);
  if (Status st = http_server.listen(); !st.ok()) {
    log::line("Shutting down the server: " + st.error().message());
    return 1;
  }
  http_server.start();
  log::printf("[server] listening on {}", addr);

  int sig = 0;
  sigwait(&sigs, &sig);
  log::line("Shutdown signal received. Closing server...");
  Status stopped = http_server.shutdown(std::chrono::seconds(10));
  // Work directories of answers already sent are not left for the delay to pass: the process ends now.
  intake::delayed_removals().finish();
  if (!stopped.ok()) {
    log::line("Server forced to shutdown: " + stopped.error().message());
    std::_Exit(1);
  }
  if (server->jobs) {
    server->jobs->stop_consumer();
    if (server->jobs->redis) server->jobs->redis->close();
    (void)server->jobs->transport->close();
  }
  log::line("Server exited gracefully");
  return 0;
}
