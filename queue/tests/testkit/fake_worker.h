// A stand-in queue worker for tests. It speaks the worker's side of the protocol on a real Redis
// or RabbitMQ server: takes jobs from the input queues in order (Redis: blocking pop, pending copy,
// claim key; RabbitMQ: basic.get and an in-memory claim), publishes the finished message to its
// result queue (queue_out, else reply_to, else the configured queue_out), sends a failed copy to
// the dead-letter queue when told to, and writes its presence record every interval. How it
// answers is chosen per test (Behaviour) and can change while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "queue/message.h"
#include "queue/transport.h"

namespace gw::queue::testkit {

enum class Behaviour {
  Convert,     // copies the input into output_dir/sheet_0.csv and answers a success report
  Fail,        // answers with `error` only
  Empty,       // answers with neither result nor error
  Silent,      // takes the job and never answers
  Malformed,   // answers with text that is not a job message
  Oversized,   // answers with a result of `oversize_bytes` bytes
  DeadLetter,  // sends a failed copy to the dead-letter queue instead of answering
};

struct FakeWorkerOptions {
  std::string transport = "redis";  // or "rabbitmq"
  std::string url;
  QueueNames names;
  Behaviour behaviour = Behaviour::Convert;
  std::chrono::milliseconds delay{0};  // time a job "runs"
  bool heartbeat = true;
  std::chrono::milliseconds heartbeat_interval{300};
  uint32_t capacity = 2;
  std::string worker_id = "fake-worker-1";
  size_t oversize_bytes = 2u << 20;
  // How long a result publish is retried while the broker is away before the job goes to the
  // dead-letter queue (a broker restart on a loaded machine can take longer than the default).
  std::chrono::milliseconds publish_give_up{11000};
};

class FakeWorker {
 public:
  explicit FakeWorker(FakeWorkerOptions o);
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  void start();
  void stop();
  void set_behaviour(Behaviour b) { behaviour_ = b; }
  void set_heartbeat(bool on) { heartbeat_on_ = on; }
  void set_delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  // Jobs taken so far (as received), and the last transport error the worker met.
  std::vector<QueueMessage> received();
  std::string last_error();

 private:
  class Peer;
  void run_jobs();
  void run_heartbeat();
  void handle(Peer& peer, const QueueMessage& m, const std::string& raw);

  FakeWorkerOptions opts_;
  std::atomic<Behaviour> behaviour_;
  std::atomic<bool> heartbeat_on_;
  std::atomic<int64_t> delay_ms_;
  std::atomic<bool> stop_{false};
  std::thread jobs_, beats_;
  std::mutex mu_;
  std::vector<QueueMessage> received_;
  std::string last_error_;
};

}  // namespace gw::queue::testkit
