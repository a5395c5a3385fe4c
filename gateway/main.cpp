// gridwell-api: loads the configuration, creates the working directories, opens and migrates the
// database, builds the HTTP server and serves until SIGINT or SIGTERM, then shuts down within 10 s.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "api/workdir_cleanup.h"
#include "app/limits.h"
#include "app/server.h"
#include "app/startup.h"
#include "config/config.h"
#include "db/db.h"
#include "http/server.h"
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
  if (Status st = app::ensureDirs(); !st.ok()) {
    log::line(st.error().message());
    return 1;
  }
  // No request is served yet: whatever lies in the temporary root is left by an earlier process.
  api::removeStartupLeftovers(app::tempDirRoot());
  db::InitDatabase();
  // Tracing: no OTLP exporter is built in; with tracing switched on the program says so and runs on.
  if (config::cfg().get_bool("tracing.enabled")) {
    log::line("[tracing] OTLP-экспортёр не инициализирован (OTLP export is not built into this program); "
              "трассировка отключена");
  }
  if (config::cfg().get_bool("server.enable_pprof")) {
    log::line("⚠️ pprof server error: profiling endpoints are not available in this build");
  } else {
    log::line("🔒 pprof disabled in production mode");
  }

  auto& c = config::cfg();
  log::setup(c.get_string("server.log_file"), c.get_int("server.log_max_size_mb"), c.get_int("server.log_max_backups"));
  auto server = app::NewServer({db::shared_pool(), db::shared_driver()});
  std::string addr = app::ListenAddr();
  app::StartAsyncResultConsumer(*server);

  http::ServerOptions opts;
  opts.address = addr;
  unsigned hw = std::thread::hardware_concurrency();
  opts.io_threads = hw > 4 ? 4 : (hw ? hw : 2);
  opts.body_limit = static_cast<uint64_t>(app::effectiveBodyLimitMB(c.get_int("app.free_max_file_size_mb"),
                                                                     app::configuredCeilingMB()))
                    << 20;
  if (int64_t t = c.get_int("server.body_timeout_seconds"); t > 0) opts.body_timeout = std::chrono::seconds(t);
  opts.body_min_rate = static_cast<uint64_t>(std::max<int64_t>(0, c.get_int("server.body_min_rate_bytes")));
  opts.spool_dir = app::tempDirRoot();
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
  if (Status st = http_server.shutdown(std::chrono::seconds(10)); !st.ok()) {
    log::line("Server forced to shutdown: " + st.error().message());
    std::_Exit(1);
  }
  if (server->Jobs) {
    server->Jobs->stop_consumer();
    if (server->Jobs->redis) server->Jobs->redis->close();
    (void)server->Jobs->transport->close();
  }
  log::line("Server exited gracefully");
  return 0;
}
