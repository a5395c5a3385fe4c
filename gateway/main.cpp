// gridwell-api: loads the configuration, creates the working directories, opens and migrates the
// database, starts tracing, profiling and housekeeping, builds the HTTP server and serves until
// SIGINT or SIGTERM, then shuts down within 10 s and flushes the traces.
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
#include "housekeeping/async_jobs.h"
#include "housekeeping/housekeeping.h"
#include "http/server.h"
#include "intake/limits.h"
#include "intake/workdir_cleanup.h"
#include "profiling/pprof.h"
#include "requestlog/request_log.h"
#include "tracing/tracing.h"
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
  // Read once; every part below is handed the settings it uses.
  const config::Settings& settings = config::settings();
  requestlog::configure(settings.request_log);
  const std::string temp_root = intake::temp_dir_root(settings.limits.temp_dir);
  if (Status st = app::ensure_dirs(); !st.ok()) {
    log::line(st.error().message());
    return 1;
  }
  db::init_database(settings.database);
  // No request is served yet: whatever lies in the temporary root is left by an earlier process,
  // except the work directories of asynchronous jobs that are still under way or whose archive
  // waits to be fetched (their records say so, hence after the database is open).
  intake::remove_startup_leftovers(temp_root, [](const std::string& id) {
    return housekeeping::job_files_kept(db::shared_pool().get(), id);
  });
  if (auto pool = db::shared_pool()) {
    auto digested = auth::digest_stored_api_tokens(*pool);
    if (!digested.ok()) {
      log::printf("[init] API token migration warning: {}", digested.error().message());
    } else if (*digested > 0) {
      log::printf(
          "[auth] API tokens kept as issued were replaced by their digests: {}; an older gateway sharing this "
          "database no longer accepts them (one-way change)",
          *digested);
    }
  }
  // Tracing; an exporter that cannot be created leaves the program running without export.
  tracing::ShutdownFn tracing_shutdown = [] {};
  if (auto fn = tracing::init(settings.tracing, tracing::service_name(settings.tracing)); fn.ok()) {
    tracing_shutdown = *fn;
  } else {
    log::printf("[tracing] OTLP-экспортёр не инициализирован ({}); трассировка отключена", fn.error().message());
  }
  tracing_shutdown = tracing::run_once(std::move(tracing_shutdown));
  auto pprof = profiling::start_pprof_server(settings.server);
  // Housekeeping once before the listener opens, then every hour.
  const housekeeping::Options housekeeping_options = housekeeping::Options::from(settings);
  housekeeping::run_housekeeping(housekeeping_options, false);
  housekeeping::start_hourly(housekeeping_options);

  log::setup(settings.server.log_file, settings.server.log_max_size_mb, settings.server.log_max_backups);
  auto server = app::new_server({db::shared_pool(), db::shared_driver()});
  if (server->user_store) {
    auto admin = server->user_store->ensure_admin(settings.auth.initial_admin_password);
    if (!admin.ok()) {
      log::printf("[auth] initial administrator not created: {}", admin.error().message());
    } else if (admin->created) {
      // Only the digest is kept, so this is the one moment the token exists in plain: it goes to
      // the console alone, never to the log file.
      log::console_only(fmt::format("[auth] API token of the initial administrator {} (shown once, not stored): {}",
                                    admin->username, admin->api_token));
    }
  }
  std::string addr = app::listen_addr();
  app::start_async_result_consumer(*server);

  http::ServerOptions opts;
  opts.address = addr;
  unsigned hw = std::thread::hardware_concurrency();
  opts.io_threads = hw > 4 ? 4 : (hw ? hw : 2);
  const int64_t body_mb = intake::effective_body_limit_mb(settings.limits.free_max_file_size_mb,
                                                         intake::configured_ceiling_mb(settings.limits));
  opts.body_limit = static_cast<uint64_t>(body_mb) << 20;
  if (int64_t t = settings.server.body_timeout_seconds; t > 0) opts.body_timeout = std::chrono::seconds(t);
  opts.body_min_rate = static_cast<uint64_t>(std::max<int64_t>(0, settings.server.body_min_rate_bytes));
  opts.spool_dir = temp_root;
  app::set_security_headers(opts.own_answer_headers);
  // Cancelled last at shutdown, after the listener has stopped.
  housekeeping::AsyncJobCleanup async_cleanup;
  async_cleanup.start(db::shared_pool(), db::shared_driver(), settings.housekeeping,
                      temp_root);
  http::HttpServer http_server(opts, server->handler, server->inline_probe);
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
  tracing_shutdown();
  log::line("Server exited gracefully");
  async_cleanup.stop();
  tracing_shutdown();  // runs once: nothing left to do
  log::flush();
  return 0;
}
