// The frame of the system tests where gridwell-api hands its conversions to queue workers: the shared
// broker of the parameter's kind, queue names of this test only, and the gateway's environment for
// them.
#pragma once

#include <string>

#include "queue/transport.h"
#include "support.h"
#include "testkit/brokers.h"
#include "worker_process.h"

namespace e2e {

// A worker on the queues `n` of broker `b`, jobs confined to `allowed_dir`, with a health port of its own.
inline WorkerSettings worker_settings_for(const gw::queue::testkit::Broker& b, const gw::queue::QueueNames& n,
                                          const std::string& allowed_dir) {
  WorkerSettings w;
  w.rabbit = b.kind() == gw::queue::testkit::Broker::Kind::RabbitMQ;
  w.broker_url = b.url();
  w.redis_port = b.port();
  w.queue_in = n.queue_in;
  w.queue_sync = n.queue_sync;
  w.queue_out = n.queue_out;
  w.queue_dlq = n.queue_dlq;
  w.queue_pending = n.queue_pending;
  w.priority_queues = n.priority_queues;
  w.allowed_dir = allowed_dir;
  w.health_port = free_port();
  return w;
}

class QueueApiTest : public ApiTest, public ::testing::WithParamInterface<gw::queue::testkit::Broker::Kind> {
 protected:
  using Broker = gw::queue::testkit::Broker;

  explicit QueueApiTest(std::string tag) : ApiTest(tag), tag_(std::move(tag)) {}

  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    broker = gw::queue::testkit::shared_broker(GetParam(), &why);
    ASSERT_TRUE(broker) << "the broker did not start: " << why;
    // The broker is shared by the tests of one process: each test keeps to its own queues.
    names = gw::queue::testkit::queue_names(tag_ + std::to_string(port));
  }

  bool rabbit() const { return GetParam() == Broker::Kind::RabbitMQ; }

  // A worker on this test's queues of the broker, allowed only the gateway's work root (dir/temp).
  WorkerSettings worker_settings() const { return worker_settings_for(*broker, names, dir + "/temp"); }

  // The gateway on this test's queues of the broker (or of the broker at `url`), work files under
  // dir/temp, the worker watch looking every second.
  Env env(const std::string& url = "") const {
    const std::string u = url.empty() ? broker->url() : url;
    Env e = ApiTest::env();
    e.insert({{"APP_TEMP_DIR", dir + "/temp"},
              {"REDIS_QUEUE_IN", names.queue_in},
              {"REDIS_QUEUE_SYNC", names.queue_sync},
              {"REDIS_QUEUE_OUT", names.queue_out},
              {"REDIS_QUEUE_DLQ", names.queue_dlq},
              {"REDIS_PRIORITY_QUEUES", names.priority_queues[0] + "," + names.priority_queues[1] + "," +
                                            names.priority_queues[2] + "," + names.priority_queues[3]},
              {"REDIS_REPLY_PREFIX", names.reply_prefix},
              {"APP_WORKER_WATCH_INTERVAL_SEC", "1"}});
    if (rabbit()) {
      e["TRANSPORT_TYPE"] = "rabbitmq";
      e["RABBITMQ_URL"] = u;
    } else {
      e["REDIS_URL"] = u;
    }
    return e;
  }

  Broker* broker = nullptr;
  gw::queue::QueueNames names;

 private:
  std::string tag_;
};

}  // namespace e2e
