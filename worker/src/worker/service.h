// The worker service run: health endpoint, compute pool, worker tasks (each takes its own jobs when
// free), the heartbeat with queue-length sampling, the clean-up of jobs whose worker died (Redis),
// and the orderly stop when the flag is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "worker/config.h"
#include "worker/shutdown.h"
#include "worker/transport.h"

namespace gw::worker {

struct PollerStats {
  std::atomic<uint64_t> total_polls{0};
  std::atomic<uint64_t> messages_received{0};
  std::atomic<uint64_t> parse_errors{0};
};

// The counts of the tasks' polls; logs "📊 Poller shutdown stats: {…}" when dropped. The transport
// may be null (the tasks poll on their own transports).
class QueuePoller {
 public:
  QueuePoller(std::unique_ptr<Transport> transport, uint64_t wait_secs);
  ~QueuePoller();
  QueuePoller(const QueuePoller&) = delete;
  QueuePoller& operator=(const QueuePoller&) = delete;

  Transport& transport() { return *transport_; }
  uint64_t wait_secs() const { return wait_secs_; }
  PollerStats& stats() { return *stats_; }
  std::shared_ptr<PollerStats> stats_handle() const { return stats_; }
  std::string stats_json() const;

 private:
  std::unique_ptr<Transport> transport_;
  std::shared_ptr<PollerStats> stats_;
  uint64_t wait_secs_;
};

// The heartbeat record of this worker: input queues and the number of worker tasks.
std::string heartbeat_json(const std::string& transport_name, const ServiceConfig& cfg);

// Runs the service until `flag` is set, then stops it (waiting graceful_shutdown_timeout seconds at
// most for the worker tasks). A broker that cannot be reached is tried again until it answers
// (/health is not ready meanwhile). Returns the process exit status: 0, or 1 when no worker task was
// configured or none is left (a queue the broker holds with other properties ends them).
int run_service(const ServiceConfig& cfg, ShutdownFlag flag);

}  // namespace gw::worker
