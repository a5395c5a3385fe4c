// The job transport: how a gateway hands conversion jobs to queue workers and waits for their
// answers, over Redis lists or RabbitMQ queues (the queue names and message formats are the
// protocol shared with the workers). Implementations are safe for concurrent use by many request
// threads: each operation borrows a connection of its own from a small pool, connects again after a
// loss with a growing pause (a call made during the pause fails at once with the last error), and
// every blocking call has a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/message.h"
#include "base/result.h"

namespace gw::queue {

// Queue names and routing settings shared by gateways and workers (the `redis` section).
struct QueueNames {
  std::string queue_sync = "excel:in:sync";
  std::string queue_in = "excel:in";
  std::string queue_out = "excel:out";
  std::string queue_dlq = "excel:dlq";
  std::string queue_pending = "excel:pending";
  std::vector<std::string> priority_queues = {"excel:in:sync", "excel:in:high", "excel:in:medium", "excel:in:low"};
  std::string reply_prefix = "excel:resp:";
  int64_t threshold_high_mb = 5;
  int64_t threshold_medium_mb = 15;
  int64_t threshold_low_mb = 35;
};

// Connection limits of a transport.
struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds command_timeout{10000};
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{2000};
  size_t max_message_bytes = 64u << 20;  // a larger reply or result is refused, never buffered
  size_t max_idle_connections = 8;
};

// Queue routing: which queue a job goes to. `splitQueueSuffix` of queue_in/queue_sync gives a
// base and a suffix (jobs:in:sync:blue → jobs:in, :blue).
std::pair<std::string, std::string> split_queue_suffix(const std::string& queue_in, const std::string& queue_sync);
std::string priority_queue_name(const QueueNames& n, const std::string& level);
std::string priority_queue_for_size(const QueueNames& n, int64_t size_mb);
std::string queue_for_message(const QueueNames& n, const QueueMessage* m, int64_t size_mb);

class JobTransport {
 public:
  virtual ~JobTransport() = default;
  virtual Status close() = 0;
  // Puts the message on its queue (queue_for_message). A sync message without reply_to is answered
  // on reply_prefix + id; an unset created_at becomes now.
  virtual Status enqueue(QueueMessage msg, int64_t size_mb) = 0;
  virtual Result<std::vector<QueueMessage>> list(const std::string& queue, int64_t limit) = 0;
  virtual std::string name() const = 0;
  virtual Status ping() = 0;
  // One finished message from queue_out, waiting at most `wait`; nullopt when none came.
  virtual Result<std::optional<QueueMessage>> read_result(std::chrono::milliseconds wait) = 0;
  virtual Result<bool> remove(const std::string& job_id) = 0;
  virtual Result<std::map<std::string, int64_t>> stats() = 0;
  // The answer to job `job_id`, waiting at most `limit` (and less when `cancel` turns true);
  // nullopt when the limit passed. A lost connection is retried until the limit.
  virtual Result<std::optional<QueueMessage>> wait_reply(const std::string& job_id, std::chrono::milliseconds limit,
                                                         const std::atomic<bool>* cancel = nullptr) = 0;
  // Messages waiting in one queue; 0 for a queue that does not exist.
  virtual Result<int64_t> queue_length(const std::string& queue) = 0;
};

// Optional capabilities; the gateway tests for them at run time.
class WorkerHeartbeatReader {
 public:
  virtual ~WorkerHeartbeatReader() = default;
  // The freshest presence record under the heartbeat key; nullopt when there is none.
  virtual Result<std::optional<WorkerHeartbeat>> read_worker_heartbeat() = 0;
};
class WorkerHeartbeatLister {
 public:
  virtual ~WorkerHeartbeatLister() = default;
  // The latest record of every worker.
  virtual Result<std::vector<WorkerHeartbeat>> list_worker_heartbeats() = 0;
};

// Error texts that the gateway maps to "transport unavailable" contain "connection refused",
// "connection reset", "i/o timeout", "unexpected eof", "broken pipe" or "amqp:"; the
// implementations word their connection failures that way.
// Build a transport; nothing is connected yet (the first operation connects). A URL that does not
// parse is an error whose text shows the URL with its password masked.
Result<std::unique_ptr<JobTransport>> make_redis_transport(const std::string& url, QueueNames names,
                                                           ConnectOptions opts = {});
Result<std::unique_ptr<JobTransport>> make_rabbitmq_transport(const std::string& url, QueueNames names,
                                                              ConnectOptions opts = {});

}  // namespace gw::queue
