// Private Redis and RabbitMQ servers for tests, started with scripts/start-services.sh on free
// loopback ports in a fresh directory and stopped when the object goes. start() reports why a
// server could not start; tests fail on it (they never skip).
#pragma once

#include <string>

#include "queue/transport.h"

namespace gw::queue::testkit {

class Broker {
 public:
  enum class Kind { Redis, RabbitMQ };
  // `port` 0 picks a free one at the first start. A persistent Redis keeps its data across a
  // restart (an append-only file written at every command).
  explicit Broker(Kind kind, unsigned short port = 0, bool persistent = false);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Empty on success, else the script's output.
  std::string start();
  void stop();
  std::string restart() {
    stop();
    return start();
  }
  const std::string& url() const { return url_; }  // redis://… or amqp://guest:guest@…
  unsigned short port() const { return port_; }
  Kind kind() const { return kind_; }

 private:
  void stop_port_mapper();

  Kind kind_;
  bool persistent_ = false;
  std::string dir_;
  unsigned short port_ = 0;
  std::string url_;
  bool running_ = false;
};

// A loopback port that is free now (and, for RabbitMQ, the ports it derives from it).
unsigned short pick_port(bool rabbitmq);
inline unsigned short free_port() { return pick_port(false); }

// One server of each kind per test process, started at the first call and stopped when the process
// ends; nullptr with `error` set when it could not start.
Broker* shared_broker(Broker::Kind kind, std::string* error);

// Sends `request` to a loopback port (retrying the connection for up to 2.5 s while a server comes
// up) and returns everything answered until the server closes; "" when nothing answered.
std::string http_exchange(unsigned short port, const std::string& request);

// Queue names of one test ("<tag>:in", "<tag>:in:sync", ...), so that tests sharing a broker keep apart.
QueueNames queue_names(const std::string& tag);

}  // namespace gw::queue::testkit
