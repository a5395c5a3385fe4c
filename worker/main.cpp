// gridwell-core: the queue worker program. Service mode (default) takes job messages from Redis or
// RabbitMQ as service.toml says and stops on SIGINT or SIGTERM; batch mode converts one file.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging/diag_log.h"
#include "queue/message.h"
#include "worker/batch.h"
#include "worker/config.h"
#include "worker/service.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  gridwell-core [--config PATH]                 run the queue worker service\n"
    "  gridwell-core batch JOB_CONFIG INPUT OUTPUT   convert one file (JOB_CONFIG: JSON text, or @FILE)\n"
    "  gridwell-core --version | --help\n"
    "Without --config the service reads the first of /etc/gridwell/service.toml,\n"
    "/etc/sheetmill/service.toml, ./service.toml, ./configs/service.toml (else built-in defaults).\n"
    "Environment: TRANSPORT_TYPE, RABBITMQ_URL (transport), HEARTBEAT_INTERVAL_SECS, GW_LOG (log filter).\n";

int batch(int argc, char** argv) {
  if (argc != 5) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  std::string config = argv[2];
  if (!config.empty() && config[0] == '@') {
    std::ifstream f(config.substr(1), std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read job configuration %s: %s\n", config.c_str() + 1, std::strerror(errno));
      return 66;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    config = ss.str();
  }
  auto r = gw::worker::run_batch(config, argv[3], argv[4]);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::fwrite(r->data(), 1, r->size(), stdout);
  std::fputc('\n', stdout);
  auto report = nlohmann::json::parse(*r, nullptr, false);
  bool success = report.is_object() && report.value("status", "") == "success";
  return success ? 0 : 2;
}

int service(const std::optional<std::string>& path) {
  // The stop signals are taken by one thread; every other thread inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cfg = gw::worker::load_service_config(path);
  if (!cfg.ok()) {
    gw::diag::error("gridwell_core::modes::service", "❌ {}", cfg.error().message());
    std::fprintf(stderr, "gridwell-core: %s\n", cfg.error().message().c_str());
    return 78;
  }
  gw::worker::ShutdownFlag flag;
  std::thread signals([set, flag] {
    int sig = 0;
    sigwait(&set, &sig);
    gw::diag::info("gridwell_core::shutdown", "🛑 Получен сигнал {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
    flag.request_shutdown();
  });
  int rc = gw::worker::run_service(*cfg, flag);
  if (!flag.is_shutdown_requested()) flag.request_shutdown();
  // Wake the signal thread if the service ended on its own.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closed its connection must give a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  if (gw::Status st = gw::diag::init_logging("", false); !st.ok()) std::fprintf(stderr, "%s\n", st.error().message().c_str());
  gw::diag::install_panic_hook();
  std::optional<std::string> config_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("gridwell-core %s\n", gw::queue::kProtocolVersion);
      return 0;
    }
    if (a == "batch" && i == 1) return batch(argc, argv);
    if ((a == "--config" || a == "-c") && i + 1 < argc) {
      config_path = argv[++i];
      continue;
    }
    std::fprintf(stderr, "gridwell-core: unknown argument %s\n%s", a.c_str(), kUsage);
    return 64;
  }
  return service(config_path);
}
