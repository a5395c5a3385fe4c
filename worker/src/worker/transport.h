// The worker's side of the job transport: take job messages from the input queues in order, claim
// them against double processing, publish finished messages, dead-letter failed ones, report queue
// lengths and store the worker's presence record. One object serves one user (a worker task, the
// poller, the heartbeat) and is not shared between threads; every operation blocks its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "queue/message.h"
#include "queue/redis_client.h"
#include "worker/config.h"

namespace gw::worker {

struct TransportError {
  enum class Kind : uint8_t { Unavailable = 0, Timeout = 1, Other = 2, Parse = 3 };
  Kind kind = Kind::Other;
  std::string text;
  // "transport unavailable: …", "transport timeout: …", "transport error: …" (Other and Parse).
  std::string display() const;
};

// A value or a TransportError.
template <typename T>
struct TransportResult {
  TransportResult(T v) : value(std::move(v)) {}  // NOLINT: implicit, like a Result
  TransportResult(std::nullopt_t, std::optional<TransportError> e) : error(std::move(e)) {}
  std::optional<T> value;
  std::optional<TransportError> error;
  bool ok() const { return !error.has_value(); }
  static TransportResult fail(TransportError::Kind k, std::string text) {
    return TransportResult(std::nullopt, TransportError{k, std::move(text)});
  }
};
struct Unit {};

// A received job message, the input queue it came from, and what the transport needs to finish it
// or hand it back: the message as queued, the broker's delivery tag, and how many times it was
// delivered (this time included).
struct Delivery {
  queue::QueueMessage message;
  std::string source_queue;
  std::string raw;
  uint64_t tag = 0;
  uint64_t deliveries = 1;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string name() const = 0;
  // One message from the input queues (priority order, then the fallback queue), waiting about
  // `timeout`; an empty value when none came. The message stays held by this transport (a broker
  // or a clean-up gives it to another worker should this one die) until finish or give_back.
  virtual TransportResult<std::optional<Delivery>> receive(std::chrono::milliseconds timeout) = 0;
  virtual TransportResult<bool> claim(const queue::QueueMessage& m) = 0;
  // Takes the message exactly as received.
  virtual TransportResult<Unit> release_claim(const queue::QueueMessage& m) = 0;
  // Returns once the broker has the message (confirmed where the broker confirms).
  virtual TransportResult<Unit> publish_result(const std::string& queue, const queue::QueueMessage& m) = 0;
  // Stores a copy with status failed, `error` and processed_at now.
  virtual TransportResult<Unit> send_to_dlq(const std::string& queue, const queue::QueueMessage& m,
                                            const std::string& error) = 0;
  // Messages waiting; an empty value when the queue does not exist (RabbitMQ).
  virtual TransportResult<std::optional<uint64_t>> queue_length(const std::string& queue) = 0;
  virtual TransportResult<Unit> heartbeat(const std::string& key, const std::string& json) = 0;
  // Puts a received message that nobody worked on back at the head of its input queue (shutdown).
  virtual TransportResult<Unit> give_back(const Delivery& d) = 0;
  // The job of `d` is over and its outcome published: the broker forgets it.
  virtual TransportResult<Unit> finish(const Delivery& d) = 0;
  // Still working on `d`: keeps it from being handed to another worker.
  virtual TransportResult<Unit> keep(const Delivery& d) = 0;
};

// The input queues in reading order: priority_queues, then queue_in when use_fallback_queue is set
// and it is not among them; blank entries dropped.
std::vector<std::string> input_queues(const QueueConfig& q);
// "redis://host:port/db", the RabbitMQ URL with its password masked, "<type>" otherwise.
std::string describe_transport(const TransportConfig& t);
// "redis://[user:password@]host:port/db" of the connection settings.
std::string redis_url(const RedisConfig& r);
// The address (host, port, user, password, database) of the connection settings.
queue::RedisAddress redis_address(const RedisConfig& r);

// Resolves the transport settings and connects. Errors carry only their outermost text.
Result<std::unique_ptr<Transport>> build_transport(const ServiceConfig& cfg);
Result<std::unique_ptr<Transport>> connect_redis_transport(const RedisConfig& r, const QueueConfig& q);
Result<std::unique_ptr<Transport>> connect_rabbitmq_transport(const std::string& url, const QueueConfig& q);

// Whether a transport could not be built for a reason that waiting will not mend (a queue the
// broker holds with other properties): the service stops instead of trying again.
bool is_configuration_error(const std::string& text);

// The failed copy that send_to_dlq stores.
queue::QueueMessage dead_letter_copy(const queue::QueueMessage& m, const std::string& error);

}  // namespace gw::worker
