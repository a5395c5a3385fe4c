// The one RabbitMQ client of the gateway and the worker (AMQP 0-9-1 over TCP, default exchange,
// queue name as routing key). AmqpConnection is one logged-in broker connection; channel 1 is in
// confirm mode, so a publish on it returns only once the broker holds the message. A refused
// method closes its channel only (reopened by the next call on it); a lost connection stays dead
// (`alive()` false) and is replaced by opening a new one, which AmqpLink does for a single user.
// Not shared between threads: every call blocks its caller.
//
// Errors carry their kind: Unavailable (connection refused, lost or closed by the broker), Timeout,
// NotFound (no such queue), Invalid (a queue held with other properties), TooLarge (a message over
// the size limit), Unknown (another refusal). A publish the broker keeps refusing is Unavailable. Texts start with "amqp:" so that callers can tell a
// transport failure from the error of a job.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace gw::queue {

// Channel 1 publishes with confirmations.
constexpr amqp_channel_t kConfirmChannel = 1;

struct AmqpEndpoint {
  std::string host, user, password, vhost;
  int port = 5672;
  std::string masked_url;  // the URL with its password hidden, for messages
};

// amqp://user:password@host:port/vhost; "amqp://host/" means the default virtual host "/".
Result<AmqpEndpoint> parse_amqp_url(const std::string& url);

struct AmqpTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds command{10000};  // every synchronous method and every confirmation
};

// A message taken with basic.get.
struct AmqpMessage {
  std::string body;
  uint64_t tag = 0;
  uint64_t earlier_deliveries = 0;  // the broker's x-delivery-count (0 on the first delivery)
};

class AmqpConnection {
 public:
  // Connects, logs in and opens the confirm channel. The error reads
  // "RabbitMQ connect (<masked url>): amqp: …".
  static Result<std::unique_ptr<AmqpConnection>> open(const AmqpEndpoint& endpoint, AmqpTimeouts timeouts);
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  bool alive() const { return alive_; }
  bool channel_open(amqp_channel_t ch) const;
  // A number that changes whenever `ch` is opened again (on any connection): deliveries taken on an
  // earlier opening went back to their queue when it closed.
  uint64_t channel_serial(amqp_channel_t ch) const;
  // Opens `ch` unless it is open (channel 1 in confirm mode).
  Status open_channel(amqp_channel_t ch);
  // Closes `ch`: its unacknowledged deliveries go back to their queues.
  void close_channel(amqp_channel_t ch);

  // A durable quorum job queue (created when missing); one the broker holds with other properties
  // is an Invalid error naming the queue and what to do.
  Status declare_job_queue(amqp_channel_t ch, const std::string& queue);
  // A plain queue (neither durable nor exclusive); with `expires_ms`, the broker deletes it after
  // that long unused.
  Status declare_queue(amqp_channel_t ch, const std::string& queue, std::optional<int64_t> expires_ms);
  // The number of messages waiting; NotFound when the queue does not exist.
  Result<uint64_t> queue_length(amqp_channel_t ch, const std::string& queue);
  Status delete_queue(amqp_channel_t ch, const std::string& queue);
  // Whether the broker answers a method (a declaration of the built-in exchange amq.direct).
  Status ping(amqp_channel_t ch);

  // Publishes to `queue` on the confirm channel and waits for the broker's confirmation. A message
  // the broker refuses (negative confirmation) is sent again after short pauses (about 1.5 s in
  // all) before the refusal is returned as Unavailable.
  Status publish(const std::string& queue, const std::string& body, const amqp_basic_properties_t& props);
  // One message of `queue`, or nothing when it is empty; NotFound when the queue does not exist. A
  // body over `max_bytes` is read and dropped (the connection stays in step): TooLarge.
  Result<std::optional<AmqpMessage>> get(amqp_channel_t ch, const std::string& queue, bool no_ack,
                                         uint64_t max_bytes = std::numeric_limits<uint64_t>::max());
  Status ack(amqp_channel_t ch, uint64_t tag);
  Status reject(amqp_channel_t ch, uint64_t tag, bool requeue);

 private:
  AmqpConnection(amqp_connection_state_t state, AmqpTimeouts timeouts) : state_(state), timeouts_(timeouts) {}
  Error check(amqp_channel_t ch, const std::string& what);
  Status ok_or(amqp_channel_t ch, const std::string& what);
  Error dead(std::string text, ErrorCode code = ErrorCode::Unavailable);
  // Sets `*refused` when the broker answered with a negative confirmation.
  Status await_confirm(const std::string& queue, bool* refused);
  Result<std::string> read_body(uint64_t max_bytes, uint64_t* earlier_deliveries);

  amqp_connection_state_t state_;
  AmqpTimeouts timeouts_;
  bool alive_ = true;
  static constexpr int kChannels = 3;  // channels 1 and 2 are used
  bool open_[kChannels] = {};
  uint64_t serial_[kChannels] = {};
};

// A connection kept by one user, opened again when found dead. `generation()` changes with each
// new connection.
class AmqpLink {
 public:
  AmqpLink(AmqpEndpoint endpoint, AmqpTimeouts timeouts) : endpoint_(std::move(endpoint)), timeouts_(timeouts) {}
  // The live connection, reconnecting when there is none.
  Result<AmqpConnection*> connection();
  // The current connection without reconnecting (null when there is none or it died).
  AmqpConnection* current() { return conn_ && conn_->alive() ? conn_.get() : nullptr; }
  bool reconnected_since(uint64_t generation) const { return generation != generation_; }
  uint64_t generation() const { return generation_; }
  const AmqpEndpoint& endpoint() const { return endpoint_; }

 private:
  AmqpEndpoint endpoint_;
  AmqpTimeouts timeouts_;
  std::unique_ptr<AmqpConnection> conn_;
  uint64_t generation_ = 0;
};

}  // namespace gw::queue
