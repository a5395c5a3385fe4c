// The gateway's side of the job transport, built once at start-up from the configuration when a
// transport is configured: the transport itself, the Redis connection for statistics (when
// redis.url is set), queue statistics, the worker watch and the consumer of asynchronous results.
// Absent (null) when no transport is configured: every conversion then runs in process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "http/types.h"
#include "queue/redis_client.h"
#include "queue/transport.h"
#include "transport/queue_stats.h"
#include "transport/worker_watch.h"

namespace gw::transport {

struct JobRuntime {
  std::unique_ptr<queue::JobTransport> transport;
  std::shared_ptr<queue::RedisClient> redis;  // statistics connection; null without redis.url
  std::unique_ptr<QueueStats> stats;
  std::unique_ptr<WorkerWatch> watch;
  queue::QueueNames names;
  std::string transport_type;  // "redis" or "rabbitmq"
  int64_t sync_timeout_sec = 65;
  // The overload check of a queue: refused when the estimated wait passes eta_seconds; `slots`
  // stands for the workers' capacity when none announces one.
  struct Overload {
    bool enabled = true;       // redis.overload_check_enabled
    int64_t slots = 4;         // redis.overload_slots
    int64_t eta_seconds = 60;  // redis.overload_eta_seconds
  } overload;

  // Asynchronous results: a thread that takes finished messages from queue_out and hands each to
  // `on_async_result` (which completes the job record); stopped by stop_consumer() or destruction.
  std::function<void(const queue::QueueMessage&)> on_async_result;
  void start_consumer();
  void stop_consumer();
  ~JobRuntime();

 private:
  std::thread consumer_;
  std::atomic<bool> stop_{false};
};

// Builds the runtime from transport.type, redis.url, transport.rabbitmq.url and the redis.*
// queue settings; nullptr when no transport is configured. A configured transport that cannot be
// built (a URL that does not parse) is an error; an unreachable broker is not (the transport
// connects on first use and the health report shows it).
Result<std::shared_ptr<JobRuntime>> build_job_runtime(const config::Settings::Transport& c);

// The queue the overload check looks at; empty without a runtime.
std::string conversion_target_queue(const JobRuntime* rt, int64_t size_mb, bool demo, const std::string& mode);
// The 503 refusal of an overloaded queue, or nullopt (also when the estimate fails).
std::optional<http::Response> overload_reject(JobRuntime* rt, http::Request& req, const std::string& queue);
// (capacity, known) of live workers serving `queue`.
std::pair<int64_t, bool> live_worker_capacity(JobRuntime* rt, const std::string& queue);
// The health report's `workers` member, or nullopt.
std::optional<nlohmann::json> worker_capacity_summary(JobRuntime* rt);

}  // namespace gw::transport
