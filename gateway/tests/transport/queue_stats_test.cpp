// Statistics, overload refusal, the capacity summary and the transport built from the
// configuration, against a real Redis (and RabbitMQ for the transport without Redis).
#include "transport/queue_stats.h"

#include <gtest/gtest.h>

#include "http/types.h"
#include "test_support.h"
#include "testkit/brokers.h"
#include "transport/dispatch.h"
#include "transport/runtime.h"

namespace gw::transport {
namespace {

using namespace std::chrono_literals;
using queue::testkit::Broker;

// Started on first use, stopped when the test process ends.
Broker& redis_broker() {
  static std::unique_ptr<Broker> b = [] {
    auto x = std::make_unique<Broker>(Broker::Kind::Redis);
    std::string err = x->start();
    if (!err.empty()) ADD_FAILURE() << "Redis did not start: " << err;
    return x;
  }();
  return *b;
}

std::shared_ptr<queue::RedisClient> client() {
  return std::make_shared<queue::RedisClient>(queue::parse_redis_url(redis_broker().url()).value(),
                                              queue::ConnectOptions{});
}

TEST(QueueStats, MovingAverageLivesInRedis) {
  auto r = client();
  (void)r->command({"DEL", kAvgDurationKey});
  QueueStats s({}, r, nullptr);
  EXPECT_EQ(s.avg_job_duration(), 10s);  // missing
  ASSERT_TRUE(s.record_job_duration(500ms).ok());
  EXPECT_EQ(r->get(kAvgDurationKey).value().value(), "8100");
  EXPECT_EQ(s.avg_job_duration(), 8100ms);
  auto ttl = r->command({"TTL", kAvgDurationKey});
  EXPECT_GT(ttl->integer, 604000);
  ASSERT_TRUE(s.record_job_duration(1000ms).ok());  // 8100 × 0.8 + 1000 × 0.2
  EXPECT_EQ(s.avg_job_duration(), 6680ms);
  ASSERT_TRUE(s.record_job_duration(-1ms).ok());
  EXPECT_EQ(s.avg_job_duration(), 6680ms);
  (void)r->command({"SET", kAvgDurationKey, "garbage"});
  EXPECT_EQ(s.avg_job_duration(), 10s);
  // Without a Redis client the statistics say so and fall back.
  QueueStats none({}, nullptr, nullptr);
  EXPECT_EQ(none.queue_load().error().message(), "redis client is nil");
  EXPECT_EQ(none.avg_job_duration(), 10s);
}

TEST(QueueStats, OverloadRefusalAndCapacity) {
  gwtest::reset_config();
  auto r = client();
  queue::QueueNames names;
  names.queue_in = "ovl:in";
  names.queue_sync = "ovl:in:sync";
  names.priority_queues = {"ovl:in:sync", "ovl:in:high", "ovl:in:medium", "ovl:in:low"};
  for (const auto& q : {"ovl:in", "ovl:in:high", "ovl:in:medium"}) (void)r->command({"DEL", q});
  (void)r->command({"SET", kAvgDurationKey, "10000"});

  JobRuntime rt;
  rt.names = names;
  rt.transport = std::move(queue::make_redis_transport(redis_broker().url(), names).value());
  rt.redis = r;
  rt.stats = std::make_unique<QueueStats>(names, r, rt.transport.get());
  http::Request req;
  std::string q = conversion_target_queue(&rt, 3, false, "sync");
  EXPECT_EQ(q, "ovl:in:high");
  EXPECT_FALSE(overload_reject(&rt, req, q));  // empty queues
  for (int i = 0; i < 20; ++i) (void)r->command({"RPUSH", "ovl:in:high", "{}"});
  for (int i = 0; i < 10; ++i) (void)r->command({"RPUSH", "ovl:in", "{}"});
  EXPECT_EQ(rt.stats->queue_load().value(), 30);
  // 30 jobs × 10 s ÷ 4 slots = 75 s, over the 60 s limit.
  auto refusal = overload_reject(&rt, req, q);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 503u);
  auto body = nlohmann::json::parse(refusal->body);
  EXPECT_EQ(body["error"], "очередь конвертации перегружена, повторите позже");
  EXPECT_EQ(body["retry_after"], 60);
  EXPECT_EQ(body["queue_eta_sec"], 75);
  EXPECT_EQ(refusal->headers.value("Retry-After"), "60");

  // A live worker announcing capacity 10 for that queue: 20 jobs × 10 s ÷ 10 = 20 s, accepted.
  queue::WorkerHeartbeat hb = queue::WorkerHeartbeat::make("redis");
  hb.queues = {" ovl:in:high ", ""};
  hb.capacity = 10;
  (void)r->command({"SET", queue::heartbeat_key(names.queue_sync), queue::to_json(hb), "EX", "60"});
  EXPECT_EQ(live_worker_capacity(&rt, q), std::make_pair(int64_t{10}, true));
  EXPECT_FALSE(overload_reject(&rt, req, q));
  auto summary = worker_capacity_summary(&rt);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["count"], 1);
  EXPECT_EQ((*summary)["capacity_by_queue"]["ovl:in:high"], 10);

  // Turned off, or failing (the estimate fails open), no refusal.
  gwtest::reset_config({{"redis.overload_check_enabled", config::Value(false)}});
  rt.overload.enabled = config::settings().transport.overload_check_enabled;
  (void)r->command({"DEL", queue::heartbeat_key(names.queue_sync)});
  EXPECT_FALSE(overload_reject(&rt, req, q));
  gwtest::reset_config();
  rt.overload.enabled = config::settings().transport.overload_check_enabled;
  auto dead = std::make_shared<queue::RedisClient>(queue::parse_redis_url("redis://127.0.0.1:1/0").value(),
                                                   queue::ConnectOptions{});
  rt.stats = std::make_unique<QueueStats>(names, dead, rt.transport.get());
  EXPECT_FALSE(overload_reject(&rt, req, q));
}

TEST(QueueStats, CapacityByQueueSumsTrimmedNames) {
  queue::WorkerHeartbeat a, b, c;
  a.queues = {"q1", " q2 ", "q1"};
  a.capacity = 2;
  b.queues = {"q2", "  "};
  b.capacity = 3;
  c.queues = {"q1"};
  c.capacity = 0;
  auto m = capacity_by_queue({a, b, c});
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"q1", 4}, {"q2", 5}}));
}

TEST(JobRuntimeConfig, BuiltFromSettingsWithSecretsMasked) {
  gwtest::reset_config();
  auto none = build_job_runtime(config::settings().transport);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);  // nothing configured: in process

  gwtest::reset_config({}, {{"TRANSPORT_TYPE", " RabbitMQ "}, {"RABBITMQ_URL", "amqp://u:hunter2@127.0.0.1:1/"}});
  auto rabbit = build_job_runtime(config::settings().transport);
  ASSERT_TRUE(rabbit.ok()) << rabbit.error().message();
  ASSERT_TRUE(*rabbit);
  EXPECT_EQ((*rabbit)->transport->name(), "rabbitmq");
  EXPECT_FALSE((*rabbit)->redis);
  ASSERT_TRUE((*rabbit)->watch);
  EXPECT_EQ((*rabbit)->watch->settings().queue, "excel:in:sync:heartbeat");
  EXPECT_EQ((*rabbit)->sync_timeout_sec, 65);
  Status st = (*rabbit)->transport->ping();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos) << st.error().message();

  gwtest::reset_config({}, {{"TRANSPORT_TYPE", "rabbitmq"}});
  EXPECT_FALSE(build_job_runtime(config::settings().transport).ok());  // no URL
  gwtest::reset_config({}, {{"TRANSPORT_TYPE", "kafka"}, {"REDIS_URL", "redis://h/0"}});
  EXPECT_FALSE(build_job_runtime(config::settings().transport).ok());
  gwtest::reset_config({}, {{"REDIS_URL", redis_broker().url()}, {"REDIS_PRIORITY_QUEUES", "a, b ,,c"}});
  auto redis = build_job_runtime(config::settings().transport);
  ASSERT_TRUE(redis.ok() && *redis);
  EXPECT_EQ((*redis)->transport->name(), "redis");
  EXPECT_TRUE((*redis)->redis);
  EXPECT_EQ((*redis)->names.priority_queues, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE((*redis)->stats->ping().ok());
  gwtest::reset_config();
}

}  // namespace
}  // namespace gw::transport
