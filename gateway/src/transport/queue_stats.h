// Queue lengths, the moving average of job durations and the wait a new job can expect. Lengths
// come from Redis (LLEN) when a Redis connection is held, otherwise from the job transport (a
// RabbitMQ queue's message count). The average lives under "stats:avg_duration_ms" in Redis,
// updated by one server-side script so concurrent gateways never interleave; without Redis it is
// kept in this process with the same formula. Safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queue/redis_client.h"
#include "queue/transport.h"

namespace gw::transport {

inline constexpr const char* kAvgDurationKey = "stats:avg_duration_ms";

class QueueStats {
 public:
  QueueStats(queue::QueueNames names, std::shared_ptr<queue::RedisClient> redis, queue::JobTransport* lengths);

  bool has_redis() const { return redis_ != nullptr; }
  Status ping();
  Result<int64_t> llen(const std::string& queue);
  // Folds one duration into the average (alpha 0.2, 10 s before the first); negative: nothing.
  Status record_job_duration(std::chrono::nanoseconds d);
  // The average, 10 s when missing or unreadable.
  std::chrono::nanoseconds avg_job_duration();
  // Jobs waiting in queue_in and the priority queues.
  Result<int64_t> queue_load();
  Result<std::chrono::nanoseconds> queue_eta_for(const std::string& queue, int64_t workers);
  Result<std::chrono::nanoseconds> queue_eta(int64_t workers) { return queue_eta_for("", workers); }
  const queue::QueueNames& names() const { return names_; }

 private:
  queue::QueueNames names_;
  std::shared_ptr<queue::RedisClient> redis_;
  queue::JobTransport* lengths_;
  std::mutex mu_;
  double local_avg_ms_ = 0;  // without Redis
};

// Summed capacity per queue name of the presence records (names trimmed, empty ones skipped).
std::map<std::string, int64_t> capacity_by_queue(const std::vector<queue::WorkerHeartbeat>& records);

}  // namespace gw::transport
