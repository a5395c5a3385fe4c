// The worker watch: a background probe of the workers' presence record. It tells the health
// report whether a worker is alive ("ok", "starting", "not_seen", "unknown", "disabled") and lets
// the convert endpoint refuse a synchronous queued job when no worker has been seen. Probes run
// on the watch's own thread and change the state under the write lock; the readers take the read
// lock. A watch may be absent: the free functions below accept a null pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "queue/transport.h"

namespace gw::transport {

struct WatchSettings {
  bool enabled = true;
  std::string transport = "redis";  // transport.type, trimmed and lower-cased
  std::string queue;                // the heartbeat key
  std::chrono::milliseconds timeout{45000};
  std::chrono::milliseconds grace{90000};
  std::chrono::milliseconds interval{10000};
};

struct WorkerWatchStatus {
  std::string state, transport, queue, worker_id, worker_transport, host, version;
  double last_seen_sec = 0, signal_age_sec = 0;
  std::string last_error;
};

class WorkerWatch {
 public:
  using SteadyClock = std::chrono::steady_clock;
  // `reader` must outlive the watch. `now`/`wall_now` are the clocks (tests replace them).
  WorkerWatch(WatchSettings s, queue::WorkerHeartbeatReader* reader,
              std::function<SteadyClock::time_point()> now = SteadyClock::now,
              std::function<double()> wall_now = nullptr);
  ~WorkerWatch();

  // Logs the watch's line and starts the probing thread (nothing but the line when disabled).
  void start();
  void probe();
  WorkerWatchStatus status() const;
  const WatchSettings& settings() const { return s_; }

 private:
  void run();

  WatchSettings s_;
  queue::WorkerHeartbeatReader* reader_;
  std::function<SteadyClock::time_point()> now_;
  std::function<double()> wall_now_;
  SteadyClock::time_point started_at_;
  mutable std::shared_mutex mu_;
  std::optional<queue::WorkerHeartbeat> hb_;
  SteadyClock::time_point last_seen_{};
  std::string last_err_;
  SteadyClock::time_point checked_at_{};
  std::thread thread_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
};

WorkerWatchStatus watch_status(const WorkerWatch* w);
// (blocked, message): blocked only in state "not_seen".
std::pair<bool, std::string> block_sync(const WorkerWatch* w);
// The health report's `worker` member (nullopt without a watch) and whether it is degraded.
std::pair<std::optional<nlohmann::json>, bool> health_fields(const WorkerWatch* w);
// Go's duration text for whole seconds and milliseconds ("45s", "1m30s", "500ms").
std::string duration_text(std::chrono::milliseconds d);

}  // namespace gw::transport
