#include "transport/worker_watch.h"

#include <gtest/gtest.h>

#include "queue/redis_client.h"
#include "testkit/brokers.h"
#include "transport/dispatch.h"

namespace gw::transport {
namespace {

using namespace std::chrono_literals;

// A presence-record source whose answer the test sets.
struct FakeReader : queue::WorkerHeartbeatReader {
  Result<std::optional<queue::WorkerHeartbeat>> next = std::optional<queue::WorkerHeartbeat>();
  Result<std::optional<queue::WorkerHeartbeat>> read_worker_heartbeat() override { return next; }
};

queue::WorkerHeartbeat record(int64_t ts, std::string id = "w-1") {
  queue::WorkerHeartbeat hb;
  hb.transport = "redis";
  hb.worker_id = std::move(id);
  hb.version = "0.3.5";
  hb.ts = ts;
  return hb;
}

struct Clock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point(1000s);
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return t; };
  }
};

WatchSettings settings() {
  WatchSettings s;
  s.transport = "redis";
  s.queue = "excel:in:sync:heartbeat";
  return s;  // 45 s time-out, 90 s grace
}

TEST(WorkerWatch, StatesFollowRecordsAndTime) {
  FakeReader reader;
  Clock clock;
  WorkerWatch w(settings(), &reader, clock.fn(), [] { return 1700000005.0; });
  EXPECT_EQ(w.status().state, "starting");
  w.probe();  // nothing there yet, the read worked
  clock.t += 91s;
  EXPECT_EQ(w.status().state, "not_seen");
  auto [blocked, text] = block_sync(&w);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(text,
            "worker is not seen in transport \"redis\" (heartbeat channel excel:in:sync:heartbeat): check that the "
            "worker is started with the same transport (TRANSPORT_TYPE=redis) and the same queue; details in /health");

  reader.next = std::optional<queue::WorkerHeartbeat>(record(1700000000));
  w.probe();
  auto st = w.status();
  EXPECT_EQ(st.state, "ok");
  EXPECT_EQ(st.worker_id, "w-1");
  EXPECT_DOUBLE_EQ(st.signal_age_sec, 5.0);
  EXPECT_FALSE(block_sync(&w).first);

  // The heartbeat stops: after the time-out the state falls back to not_seen, fields kept.
  reader.next = std::optional<queue::WorkerHeartbeat>();
  clock.t += 46s;
  w.probe();
  st = w.status();
  EXPECT_EQ(st.state, "not_seen");
  EXPECT_EQ(st.worker_id, "w-1");
  auto [fields, degraded] = health_fields(&w);
  EXPECT_TRUE(degraded);
  EXPECT_EQ((*fields)["hint"], "worker is not seen in transport \"redis\": start it with TRANSPORT_TYPE=redis");
  EXPECT_FALSE(fields->contains("host"));
}

TEST(WorkerWatch, OlderRecordsDoNotRenewAndFailuresAreKept) {
  FakeReader reader;
  Clock clock;
  WorkerWatch w(settings(), &reader, clock.fn());
  reader.next = std::optional<queue::WorkerHeartbeat>(record(200));
  w.probe();
  clock.t += 40s;
  reader.next = std::optional<queue::WorkerHeartbeat>(record(200));  // same ts renews
  w.probe();
  clock.t += 40s;
  EXPECT_EQ(w.status().state, "ok");
  reader.next = std::optional<queue::WorkerHeartbeat>(record(150, "old"));  // older ts does not
  w.probe();
  clock.t += 11s;  // 46 s since the last renewal, 91 s since the start
  EXPECT_EQ(w.status().state, "not_seen");
  EXPECT_EQ(w.status().worker_id, "w-1");

  // A watch whose reads always failed and never saw a record is "unknown" after the grace time.
  FakeReader broken;
  broken.next = make_error("redis: connection refused");
  Clock c2;
  WorkerWatch w2(settings(), &broken, c2.fn());
  w2.probe();
  EXPECT_EQ(w2.status().state, "starting");
  c2.t += 91s;
  EXPECT_EQ(w2.status().state, "unknown");
  EXPECT_FALSE(block_sync(&w2).first);
  auto [fields, degraded] = health_fields(&w2);
  EXPECT_FALSE(degraded);
  EXPECT_EQ((*fields)["error"], "redis: connection refused");
}

TEST(WorkerWatch, DisabledAndAbsent) {
  FakeReader reader;
  auto s = settings();
  s.enabled = false;
  WorkerWatch w(s, &reader);
  EXPECT_EQ(w.status().state, "disabled");
  EXPECT_EQ(watch_status(nullptr).state, "unknown");
  EXPECT_FALSE(block_sync(nullptr).first);
  EXPECT_FALSE(health_fields(nullptr).first);
  EXPECT_EQ(duration_text(45s), "45s");
  EXPECT_EQ(duration_text(90s), "1m30s");
}

TEST(TransportTexts, WaitErrorsAndUnavailability) {
  EXPECT_EQ(sync_wait_error_text(""), "");
  EXPECT_EQ(sync_wait_error_text("timed out waiting"), "воркер не ответил за отведённое время: timed out waiting");
  EXPECT_EQ(sync_wait_error_text("wait cancelled: context canceled"),
            "клиент отключился, не дождавшись результата: wait cancelled: context canceled");
  EXPECT_EQ(sync_wait_error_text("boom"), "ошибка ожидания результата конвертации: boom");
  // The kind decides, never the words.
  struct Case {
    Error error;
    bool unavailable;
  };
  const Case cases[] = {
      {Error(ErrorCode::Unavailable, "enqueue q: redis: connection refused"), true},
      {Error(ErrorCode::Timeout, "redis: i/o timeout"), true},
      {Error(ErrorCode::Unavailable, "anything at all"), true},
      {Error("redis: connection refused"), false},  // no kind: a text alone proves nothing
      {Error("publish q: amqp: connection reset by peer"), false},
      {Error(ErrorCode::TooLarge, "reply of 9 bytes exceeds the limit of 1"), false},
      {Error(ErrorCode::Parse, "malformed message on q: connection refused"), false},
      {Error(ErrorCode::Denied, "declare q: amqp: ACCESS_REFUSED"), false},
      {Error(""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_transport_unavailable(c.error), c.unavailable) << c.error.message();
  // What the clients really return when nobody listens, or once closed, is of a kind that counts.
  queue::RedisAddress nobody;
  nobody.port = queue::testkit::free_port();
  queue::RedisClient closed(nobody, {});
  auto r = closed.command({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_transport_unavailable(r.error())) << r.error().message();
  queue::QueueNames names;
  names.queue_in = "unavailable:in";
  const std::string amqp_url = "amqp://guest:guest@127.0.0.1:" + std::to_string(queue::testkit::free_port()) + "/";
  auto rabbit = queue::make_rabbitmq_transport(amqp_url, names);
  ASSERT_TRUE(rabbit.ok()) << rabbit.error().message();
  queue::QueueMessage m;
  m.id = "job-1";
  m.processing_mode = queue::ProcessingMode::Async;
  Status refused = (*rabbit)->enqueue(m, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_transport_unavailable(refused.error())) << refused.error().message();
  auto waited = (*rabbit)->wait_reply("job-1", 100ms, nullptr);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(is_transport_unavailable(waited.error())) << waited.error().message();
  ASSERT_TRUE((*rabbit)->close().ok());
  Status after_close = (*rabbit)->enqueue(m, 1);
  ASSERT_FALSE(after_close.ok());
  EXPECT_TRUE(is_transport_unavailable(after_close.error())) << after_close.error().message();
  EXPECT_EQ(transport_client_message("redis: connection refused"), "job transport unavailable; retry the request later");
}

}  // namespace
}  // namespace gw::transport
