// The job transports against real Redis and RabbitMQ servers with the fake worker on the other
// side: answers, time limits, bad answers, dead letters, presence records, statistics, and what
// happens when the broker is down or restarts in the middle of a job.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "queue/transport.h"
#include "testkit/brokers.h"
#include "testkit/fake_worker.h"

namespace gw::queue {
namespace {

using testkit::Behaviour;
using testkit::Broker;
using testkit::FakeWorker;
using testkit::FakeWorkerOptions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Broker* g_redis = nullptr;
Broker* g_rabbit = nullptr;

class TransportTest : public ::testing::TestWithParam<Broker::Kind> {
 protected:
  // The shared server of each kind starts when a test first needs it (ctest runs every test in a
  // process of its own, so only the needed kind starts there).
  static Broker* shared(Broker::Kind kind) {
    Broker*& b = kind == Broker::Kind::Redis ? g_redis : g_rabbit;
    std::string& err = kind == Broker::Kind::Redis ? redis_error_ : rabbit_error_;
    if (!b) {
      b = new Broker(kind);
      err = b->start();
    }
    return b;
  }
  static void TearDownTestSuite() {
    delete g_redis;
    delete g_rabbit;
    g_redis = g_rabbit = nullptr;
  }

  void SetUp() override {
    const bool rabbit = GetParam() == Broker::Kind::RabbitMQ;
    broker = shared(GetParam());
    ASSERT_EQ(rabbit ? rabbit_error_ : redis_error_, "") << "the broker did not start";
    tag = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    tag = tag.substr(0, tag.find('/')) + std::to_string(counter_++);
    names = testkit::queue_names(tag);
    dir = std::filesystem::temp_directory_path() / ("gwq-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "input.csv") << "a,b\n1,2\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::unique_ptr<JobTransport> transport(ConnectOptions o = {}, std::string url = "") {
    if (url.empty()) url = broker->url();
    auto t = GetParam() == Broker::Kind::RabbitMQ ? make_rabbitmq_transport(url, names, o)
                                                  : make_redis_transport(url, names, o);
    EXPECT_TRUE(t.ok());
    return t.ok() ? std::move(t.value()) : nullptr;
  }

  std::unique_ptr<FakeWorker> worker(Behaviour b, std::string url = "",
                                     std::chrono::milliseconds publish_give_up = 11s) {
    FakeWorkerOptions o;
    o.publish_give_up = publish_give_up;
    o.transport = GetParam() == Broker::Kind::RabbitMQ ? "rabbitmq" : "redis";
    o.url = url.empty() ? broker->url() : url;
    o.names = names;
    o.behaviour = b;
    auto w = std::make_unique<FakeWorker>(o);
    w->start();
    return w;
  }

  QueueMessage sync_job(const std::string& id, uint64_t timeout = 30) {
    QueueMessage m;
    m.id = id;
    m.input_path = (dir / "input.csv").string();
    m.output_dir = (dir / "out" / "data").string();
    m.config = R"({"write":{"format":"csv"}})";
    m.processing_mode = ProcessingMode::Sync;
    m.timeout_secs = timeout;
    return m;
  }

  Broker* broker = nullptr;
  std::string tag;
  QueueNames names;
  std::filesystem::path dir;
  static inline std::string redis_error_, rabbit_error_;
  static inline int counter_ = 0;
};

TEST_P(TransportTest, SyncJobIsAnsweredByTheWorker) {
  auto t = transport();
  auto w = worker(Behaviour::Convert);
  ASSERT_TRUE(t->enqueue(sync_job("job-1"), 3).ok());
  auto reply = t->wait_reply("job-1", 20s);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((*reply)->id, "job-1");
  ASSERT_TRUE((*reply)->result);
  EXPECT_NE((*reply)->result->find("\"status\":\"success\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "data" / "sheet_0.csv"));
  // The worker saw the gateway's message on the small-file queue, answered on reply_prefix + id.
  auto got = w->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reply_to, names.reply_prefix + "job-1");
  EXPECT_EQ(got[0].processing_mode, ProcessingMode::Sync);
  EXPECT_NE(got[0].created_at.secs, Timestamp::kYearOne);
  EXPECT_EQ(t->queue_length(names.reply_prefix + "job-1").value(), 0);
  ASSERT_TRUE(t->ping().ok());
  EXPECT_EQ(t->name(), GetParam() == Broker::Kind::RabbitMQ ? "rabbitmq" : "redis");
}

TEST_P(TransportTest, FailedAndEmptyAnswersReachTheCaller) {
  auto t = transport();
  auto w = worker(Behaviour::Fail);
  ASSERT_TRUE(t->enqueue(sync_job("f1"), 1).ok());
  auto r = t->wait_reply("f1", 20s);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_FALSE((*r)->result);
  EXPECT_EQ((*r)->error.value_or(""), "conversion failed in worker: broken input");
  w->set_behaviour(Behaviour::Empty);
  ASSERT_TRUE(t->enqueue(sync_job("f2"), 1).ok());
  r = t->wait_reply("f2", 20s);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_FALSE((*r)->result);
  EXPECT_FALSE((*r)->error);
}

TEST_P(TransportTest, ReplyThatNeverComesEndsAtTheLimit) {
  auto t = transport();
  auto w = worker(Behaviour::Silent);
  ASSERT_TRUE(t->enqueue(sync_job("s1"), 1).ok());
  auto start = Clock::now();
  auto r = t->wait_reply("s1", 1500ms);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 6s);  // the limit, with room for a loaded machine
  for (int i = 0; i < 100 && w->received().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w->received().size(), 1u);
  // A caller that goes away ends the wait early.
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  start = Clock::now();
  r = t->wait_reply("s2", 20s, &cancel);
  stopper.join();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_P(TransportTest, MalformedAndOversizedAnswersAreErrors) {
  ConnectOptions o;
  o.max_message_bytes = 1u << 20;
  auto t = transport(o);
  auto w = worker(Behaviour::Malformed);
  ASSERT_TRUE(t->enqueue(sync_job("m1"), 1).ok());
  auto r = t->wait_reply("m1", 20s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("malformed message"), std::string::npos) << r.error().message();

  w->set_behaviour(Behaviour::Oversized);
  ASSERT_TRUE(t->enqueue(sync_job("m2"), 1).ok());
  r = t->wait_reply("m2", 20s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("exceeds the limit"), std::string::npos) << r.error().message();

  // The transport stays usable afterwards.
  w->set_behaviour(Behaviour::Convert);
  ASSERT_TRUE(t->enqueue(sync_job("m3"), 1).ok());
  r = t->wait_reply("m3", 20s);
  ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "none" : r.error().message());
}

TEST_P(TransportTest, DeadLetteredJobLeavesACopyAndNoAnswer) {
  auto t = transport();
  auto w = worker(Behaviour::DeadLetter);
  ASSERT_TRUE(t->enqueue(sync_job("d1"), 1).ok());
  auto r = t->wait_reply("d1", 1500ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  auto dead = t->list(names.queue_dlq, 10);
  ASSERT_TRUE(dead.ok()) << dead.error().message();
  ASSERT_EQ(dead->size(), 1u);
  EXPECT_EQ((*dead)[0].id, "d1");
  EXPECT_EQ((*dead)[0].status, MessageStatus::Failed);
  EXPECT_TRUE((*dead)[0].processed_at);
  // Listing does not take the messages away.
  EXPECT_EQ(t->queue_length(names.queue_dlq).value(), 1);
}

TEST_P(TransportTest, AsyncResultsArriveOnTheResultQueue) {
  auto t = transport();
  auto w = worker(Behaviour::Convert);
  QueueMessage m = sync_job("a1");
  m.processing_mode = ProcessingMode::Async;
  ASSERT_TRUE(t->enqueue(m, 20).ok());
  auto r = t->read_result(20s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->id, "a1");
  EXPECT_EQ((*r)->status, MessageStatus::Completed);
  EXPECT_EQ(w->received().at(0).reply_to, std::nullopt);
  auto none = t->read_result(200ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_P(TransportTest, QueueStatisticsListAndRemove) {
  auto t = transport();
  ASSERT_TRUE(t->enqueue(sync_job("q1"), 3).ok());   // small: high
  ASSERT_TRUE(t->enqueue(sync_job("q2"), 10).ok());  // medium
  ASSERT_TRUE(t->enqueue(sync_job("q3"), 10).ok());
  EXPECT_EQ(t->queue_length(tag + ":in:high").value(), 1);
  EXPECT_EQ(t->queue_length(tag + ":nothing").value(), 0);
  // RabbitMQ's quorum queues count messages handed back (by a closed channel) a moment later:
  // counts are awaited, briefly.
  auto count_becomes = [&](const std::string& q, int64_t n) {
    for (int i = 0; i < 40 && t->queue_length(q).value() != n; ++i) std::this_thread::sleep_for(50ms);
    return t->queue_length(q).value();
  };
  auto s = t->stats();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)[tag + ":in:medium"], 2);
  auto listed = t->list(tag + ":in:medium", 10);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "q2");  // first in, first out
  ASSERT_EQ(count_becomes(tag + ":in:medium", 2), 2);
  EXPECT_EQ(t->remove("q2").value(), true);
  ASSERT_EQ(count_becomes(tag + ":in:medium", 1), 1);
  EXPECT_EQ(t->remove("q2").value(), false);
  EXPECT_EQ(count_becomes(tag + ":in:medium", 1), 1);
}

TEST_P(TransportTest, PresenceRecordsOfTheWorkers) {
  auto t = transport();
  auto* reader = dynamic_cast<WorkerHeartbeatReader*>(t.get());
  auto* lister = dynamic_cast<WorkerHeartbeatLister*>(t.get());
  ASSERT_TRUE(reader && lister);
  auto none = reader->read_worker_heartbeat();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  auto w = worker(Behaviour::Convert);
  std::optional<WorkerHeartbeat> hb;
  for (int i = 0; i < 50 && !hb; ++i) {
    auto r = reader->read_worker_heartbeat();
    ASSERT_TRUE(r.ok()) << r.error().message();
    hb = *r;
    if (!hb) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->worker_id, "fake-worker-1");
  EXPECT_EQ(hb->capacity, 2u);
  EXPECT_LE(std::abs(hb->age_seconds(static_cast<double>(std::time(nullptr)))), 2.0);
  // Reading does not consume: a second reader sees the same workers.
  auto all = lister->list_worker_heartbeats();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].queues.front(), names.queue_sync);
  EXPECT_TRUE(reader->read_worker_heartbeat()->has_value());
}

TEST_P(TransportTest, BrokerDownAtStartFailsFastThenRecovers) {
  unsigned short port = testkit::pick_port(GetParam() == Broker::Kind::RabbitMQ);
  std::string url = GetParam() == Broker::Kind::RabbitMQ
                        ? "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/"
                        : "redis://127.0.0.1:" + std::to_string(port) + "/0";
  auto t = transport({}, url);
  auto start = Clock::now();
  Status st = t->enqueue(sync_job("x1"), 1);
  ASSERT_FALSE(st.ok());
  std::string text = st.error().message();
  EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
  EXPECT_EQ(text.find(":guest@"), std::string::npos) << "password shown: " << text;
  EXPECT_FALSE(t->ping().ok());
  auto r = t->wait_reply("x1", 700ms);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - start, 3s);

  // The broker comes up on that address: the same transport object works without a restart.
  Broker late(GetParam(), port);
  ASSERT_EQ(late.start(), "");
  Status ok = t->ping();
  for (int i = 0; i < 50 && !ok.ok(); ++i) {
    std::this_thread::sleep_for(100ms);
    ok = t->ping();
  }
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto w = worker(Behaviour::Convert, url);
  ASSERT_TRUE(t->enqueue(sync_job("x2"), 1).ok());
  r = t->wait_reply("x2", 20s);
  ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "none" : r.error().message());
}

TEST_P(TransportTest, BrokerRestartedMidJobRecovers) {
  // A private broker: this test stops and starts it.
  Broker own(GetParam());
  ASSERT_EQ(own.start(), "");
  auto t = transport({}, own.url());
  // The worker keeps retrying its answer for as long as the restart may take on a loaded machine.
  auto w = worker(Behaviour::Convert, own.url(), 90s);
  w->set_delay(std::chrono::minutes(10));  // the job is held until the broker is down
  ASSERT_TRUE(t->enqueue(sync_job("r1", 120), 1).ok());
  for (int i = 0; i < 300 && w->received().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(w->received().size(), 1u);
  own.stop();
  // The worker finishes while the broker is away; its answer goes out once the broker is back,
  // and the waiting caller picks it up.
  w->set_delay(0ms);
  std::string restarted;
  std::thread restart([&] { restarted = own.start(); });
  auto r = t->wait_reply("r1", 120s);
  restart.join();
  ASSERT_EQ(restarted, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->result);
  // And new jobs flow again.
  ASSERT_TRUE(t->enqueue(sync_job("r2"), 1).ok());
  r = t->wait_reply("r2", 20s);
  ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "none" : r.error().message());
}

INSTANTIATE_TEST_SUITE_P(Brokers, TransportTest, ::testing::Values(Broker::Kind::Redis, Broker::Kind::RabbitMQ),
                         [](const auto& info) { return info.param == Broker::Kind::Redis ? "Redis" : "RabbitMQ"; });

}  // namespace
}  // namespace gw::queue
