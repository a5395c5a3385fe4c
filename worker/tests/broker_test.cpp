// The worker against real Redis and RabbitMQ servers (private, on loopback): the transport
// operations read back by the gateway's own transport, the service converting real files, refusing
// bad jobs and staying up, the time limit, publication retries and the dead-letter queue, a broker
// restart during publication, the stop with work in hand, and the gridwell-core process itself
// (health, metrics, heartbeat, SIGTERM).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/driver.h"
#include "queue/redis_client.h"
#include "queue/transport.h"
#include "testkit/brokers.h"
#include "worker/cleanup.h"
#include "worker/metrics.h"
#include "worker/tasks.h"
#include "worker/service.h"
#include "worker/transport.h"

namespace gw::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using queue::testkit::Broker;
using Clock = std::chrono::steady_clock;
using nlohmann::json;


const std::string kCsv = "name,amount\nAlpha,10.5\nBeta,20\n";
const std::string kCsvJob = R"({"read":{"format":"csv"},"write":{"format":"csv"}})";

std::string http_get(unsigned short port, const std::string& target) {
  return gw::queue::testkit::http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
}

// A conversion held at its start until the test lets it go: the test decides when the work in hand
// ends instead of guessing how long it takes. The hook is a plain function, hence the file-wide gate;
// it gives up after a minute so that a failed test cannot hang the run.
std::atomic<bool> g_conversion_gate_open{false};
std::atomic<int> g_conversions_let_through{0};

void hold_conversions() {
  g_conversion_gate_open = false;
  g_conversions_let_through = 0;
  set_run_hook_for_testing([] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!g_conversion_gate_open.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++g_conversions_let_through;
  });
}

void release_conversions() { g_conversion_gate_open = true; }

// Polls `done` until it holds or `within` has passed; the caller asserts the result.
template <typename F>
bool wait_for(F done, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A refused enqueue says why (the broker's answer), not only that it was refused.
::testing::AssertionResult enqueued(const Status& st) {
  if (st.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "enqueue refused: " << st.error().message();
}

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class WorkerBroker : public ::testing::TestWithParam<Broker::Kind> {
 protected:
  void SetUp() override {
    unsetenv("TRANSPORT_TYPE");
    unsetenv("RABBITMQ_URL");
    std::string why;
    broker = gw::queue::testkit::shared_broker(GetParam(), &why);
    ASSERT_TRUE(broker) << "the broker did not start: " << why;
    std::string t = (fs::temp_directory_path() / "gw_worker_broker_XXXXXX").string();
    dir = mkdtemp(t.data());
    fs::create_directories(dir + "/jobs");
    static int seq = 0;
    names = queue::testkit::queue_names("wk" + std::to_string(getpid()) + "_" + std::to_string(++seq));
    cfg = config();
  }
  void TearDown() override {
    release_conversions();
    set_run_hook_for_testing(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool rabbit() const { return GetParam() == Broker::Kind::RabbitMQ; }

  ServiceConfig config() const {
    ServiceConfig c;
    TransportConfig t;
    if (rabbit()) {
      t.type = "rabbitmq";
      t.rabbitmq = RabbitMqConfig{broker->url()};
    } else {
      t.type = "redis";
      t.redis = RedisConfig{"127.0.0.1", broker->port(), std::nullopt, std::nullopt, 0, 5};
    }
    c.transport = t;
    c.health.enabled = false;
    c.performance.max_concurrent_files = 1;
    c.performance.heartbeat_interval_secs = 1;
    c.queues.queue_in = names.queue_in;
    c.queues.queue_sync = names.queue_sync;
    c.queues.queue_out = names.queue_out;
    c.queues.queue_dlq = names.queue_dlq;
    c.queues.queue_pending = names.queue_pending;
    c.queues.priority_queues = names.priority_queues;
    c.queues.blpop_timeout = 1;
    c.storage.allowed_dirs = {dir + "/jobs"};
    return c;
  }

  // The gateway's own transport over the same queues; `out` names the queue read_result reads.
  std::unique_ptr<queue::JobTransport> gateway(const std::string& out = "") {
    queue::QueueNames n = names;
    if (!out.empty()) n.queue_out = out;
    // Generous waits for the connection and a confirmed publish: a quorum queue's first publish, and a
    // login to a broker shared by many tests, are slow on a loaded host.
    queue::ConnectOptions opts;
    opts.connect_timeout = std::chrono::seconds(30);
    opts.command_timeout = std::chrono::seconds(30);
    auto t = rabbit() ? queue::make_rabbitmq_transport(broker->url(), n, opts)
                      : queue::make_redis_transport(broker->url(), n, opts);
    EXPECT_TRUE(t.ok());
    return std::move(t.value());
  }

  // A job whose input is written to jobs/<name>/input.csv; output into jobs/<name>/out.
  queue::QueueMessage job(const std::string& name, const std::string& content = kCsv) {
    fs::create_directories(dir + "/jobs/" + name);
    std::ofstream(dir + "/jobs/" + name + "/input.csv") << content;
    queue::QueueMessage m = queue::QueueMessage::make(dir + "/jobs/" + name + "/input.csv",
                                                      dir + "/jobs/" + name + "/out", kCsvJob);
    m.id = name + "-" + queue::new_message_id();
    return m;
  }

  std::optional<queue::QueueMessage> await_result(queue::JobTransport& t, std::chrono::milliseconds within) {
    auto r = t.read_result(within);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || !r->has_value()) return std::nullopt;
    return **r;
  }

  // Runs the service in this process until the returned stopper is called.
  struct Running {
    ShutdownFlag flag;
    std::thread thread;
    void stop() {
      flag.request_shutdown();
      if (thread.joinable()) thread.join();
    }
    ~Running() { stop(); }
  };
  std::unique_ptr<Running> run(const ServiceConfig& c) {
    auto r = std::make_unique<Running>();
    r->thread = std::thread([c, flag = r->flag] { run_service(c, flag); });
    return r;
  }

  Broker* broker = nullptr;
  std::string dir;
  queue::QueueNames names;
  ServiceConfig cfg;
};

TEST_P(WorkerBroker, TransportOperationsAsTheGatewaySeesThem) {
  auto built = build_transport(cfg);
  ASSERT_TRUE(built.ok()) << built.error().message();
  Transport& t = **built;
  auto gw = gateway();

  // Priority order: a message in the second priority queue comes before one in the fallback queue.
  auto low = job("low");
  auto high = job("high");
  ASSERT_TRUE(t.publish_result(names.queue_in, low).ok());
  ASSERT_TRUE(t.publish_result(names.priority_queues[1], high).ok());
  auto got = t.receive(2s);
  ASSERT_TRUE(got.ok()) << got.error->display();
  ASSERT_TRUE(got.value->has_value());
  EXPECT_EQ((*got.value)->message.id, high.id);
  EXPECT_EQ((*got.value)->source_queue, names.priority_queues[1]);
  EXPECT_EQ((*got.value)->deliveries, 1u);
  const Delivery delivery = **got.value;
  const queue::QueueMessage received = delivery.message;

  auto c1 = t.claim(received);
  auto c2 = t.claim(received);
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_TRUE(*c1.value);
  EXPECT_FALSE(*c2.value) << "a second claim of the same id is refused";
  if (!rabbit()) {
    queue::RedisClient redis(queue::parse_redis_url(broker->url()).value(), {});
    EXPECT_EQ(received.status, queue::MessageStatus::Pending);
    EXPECT_EQ(*redis.llen(names.queue_pending), 1);
    auto ttl = redis.command({"TTL", queue::claim_key(received.id)});
    EXPECT_EQ(ttl->integer, 450) << "claim expiry is timeout_secs × 1.5";
    ASSERT_TRUE(t.release_claim(received).ok());
    EXPECT_EQ(*redis.llen(names.queue_pending), 1) << "the job stays pending until its outcome is published";
    ASSERT_TRUE(t.finish(delivery).ok());
    EXPECT_EQ(*redis.llen(names.queue_pending), 0) << "the pending copy goes when the job is finished";
  } else {
    ASSERT_TRUE(t.release_claim(received).ok());
    ASSERT_TRUE(t.finish(delivery).ok());
  }
  EXPECT_TRUE(*t.claim(received).value) << "released claims can be taken again";
  (void)t.release_claim(received);

  // A finished message and a dead letter, read back by the gateway's reader.
  queue::QueueMessage done = received;
  done.status = queue::MessageStatus::Completed;
  done.result = R"({"status":"success"})";
  ASSERT_TRUE(t.publish_result(names.queue_out, done).ok());
  auto back = await_result(*gw, 5s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, high.id);
  EXPECT_EQ(back->result, done.result);
  ASSERT_TRUE(t.send_to_dlq(names.queue_dlq, done, "boom").ok());
  auto dead = await_result(*gateway(names.queue_dlq), 5s);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->status, queue::MessageStatus::Failed);
  EXPECT_EQ(dead->error, "boom");
  EXPECT_TRUE(dead->processed_at.has_value());

  // Queue lengths: the waiting fallback message; a queue that does not exist.
  auto len = t.queue_length(names.queue_in);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len.value, std::optional<uint64_t>(1));
  auto none = t.queue_length(names.queue_in + ":nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none.value, rabbit() ? std::optional<uint64_t>() : std::optional<uint64_t>(0));

  // The heartbeat, read by the gateway's worker watch reader.
  {
    auto beat = t.heartbeat(queue::heartbeat_key(names.queue_sync), heartbeat_json(t.name(), cfg));
    ASSERT_TRUE(beat.ok()) << beat.error->display();
  }
  auto* reader = dynamic_cast<queue::WorkerHeartbeatReader*>(gw.get());
  ASSERT_NE(reader, nullptr);
  auto hb = reader->read_worker_heartbeat();
  ASSERT_TRUE(hb.ok()) << hb.error().message();
  ASSERT_TRUE(hb->has_value());
  EXPECT_EQ((*hb)->transport, rabbit() ? "rabbitmq" : "redis");
  EXPECT_EQ((*hb)->capacity, 1u);
  EXPECT_EQ((*hb)->queues, input_queues(cfg.queues));

  // A payload that is not a job message never comes out as one.
  if (rabbit()) {
    ServiceConfig only_bad = cfg;
    only_bad.queues.priority_queues = {names.queue_in + ":bad"};
    only_bad.queues.use_fallback_queue = false;
    auto t2 = build_transport(only_bad);
    ASSERT_TRUE(t2.ok()) << t2.error().message();
    ASSERT_TRUE(t.heartbeat(names.queue_in + ":bad", "{ not json").ok());
    auto r = (*t2)->receive(0ms);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value->has_value());
    EXPECT_EQ(*(*t2)->queue_length(names.queue_in + ":bad").value, std::optional<uint64_t>(0)) << "dropped";
  } else {
    queue::RedisClient redis(queue::parse_redis_url(broker->url()).value(), {});
    ASSERT_TRUE(redis.command({"RPUSH", names.priority_queues[0], "{ not json"}).ok());
    auto r = t.receive(1s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text.rfind("Deserialization failed from " + names.priority_queues[0] + ": ", 0), 0u)
        << r.error->text;
    auto rec = redis.command({"LPOP", names.queue_pending + ":parse_errors"});
    ASSERT_TRUE(rec.ok());
    auto m = queue::parse_message(rec->str);
    ASSERT_TRUE(m.ok()) << rec->str;
    EXPECT_EQ(m->config, "{ not json");
    EXPECT_EQ(m->status, queue::MessageStatus::Failed);
    EXPECT_EQ(m->id.rfind("parse_err_", 0), 0u);
  }
}

TEST_P(WorkerBroker, ServiceConvertsGoodJobsAndFailsBadOnesWithoutStopping) {
  auto svc = run(cfg);
  auto gw = gateway();
  auto good = job("good");
  auto missing = job("missing");
  fs::remove(missing.input_path);
  auto outside = job("outside");
  outside.input_path = "/etc/hostname";
  auto escape = job("escape");
  escape.output_dir = dir + "/jobs/../escaped";
  for (auto* m : {&good, &missing, &outside, &escape}) ASSERT_TRUE(enqueued(gw->enqueue(*m, 1)));
  if (!rabbit()) {
    queue::RedisClient redis(queue::parse_redis_url(broker->url()).value(), {});
    ASSERT_TRUE(redis.command({"RPUSH", names.priority_queues[1], "\"just a string\""}).ok());
  } else {
    auto raw = build_transport(cfg);
    ASSERT_TRUE((*raw)->heartbeat(names.priority_queues[1], "[1,2,3]").ok());
  }
  auto late = job("late");
  ASSERT_TRUE(enqueued(gw->enqueue(late, 1)));

  std::map<std::string, queue::QueueMessage> results;
  auto until = Clock::now() + 60s;
  while (results.size() < 5 && Clock::now() < until)
    if (auto r = await_result(*gw, 2s)) results[r->id] = *r;
  ASSERT_EQ(results.size(), 5u);

  const auto& ok = results.at(good.id);
  EXPECT_EQ(ok.status, queue::MessageStatus::Completed);
  ASSERT_TRUE(ok.result);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(json::parse(*ok.result)["status"], "success");
  std::string csv = read_file(good.output_dir + "/sheet_0.csv");
  EXPECT_NE(csv.find("Alpha"), std::string::npos) << csv;
  EXPECT_NE(csv.find("Beta"), std::string::npos) << csv;
  EXPECT_EQ(results.at(late.id).status, queue::MessageStatus::Completed) << "a bad message did not stop the worker";

  const auto& nf = results.at(missing.id);
  EXPECT_EQ(nf.status, queue::MessageStatus::Failed);
  EXPECT_FALSE(nf.result);
  EXPECT_NE(nf.error->find("File not found"), std::string::npos) << *nf.error;
  for (const auto* m : {&outside, &escape}) {
    const auto& refused = results.at(m->id);
    EXPECT_EQ(refused.status, queue::MessageStatus::Failed);
    EXPECT_NE(refused.error->find("outside the allowed directories"), std::string::npos) << *refused.error;
  }
  EXPECT_FALSE(fs::exists(dir + "/escaped"));
}

TEST_P(WorkerBroker, TimeLimitFailsTheJobAndTheTaskGoesOn) {
  hold_conversions();  // the conversion outlasts its limit for as long as the test wants
  cfg.performance.processing_timeout = 0;  // counts as 1 s
  auto svc = run(cfg);
  auto gw = gateway();
  auto slow = job("slow");
  ASSERT_TRUE(enqueued(gw->enqueue(slow, 1)));
  auto r = await_result(*gw, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, slow.id);
  EXPECT_EQ(r->status, queue::MessageStatus::Failed);
  EXPECT_EQ(r->error, "Processing timed out after 1s");
  release_conversions();
  set_run_hook_for_testing(nullptr);
  auto next = job("next");
  ASSERT_TRUE(enqueued(gw->enqueue(next, 1)));
  r = await_result(*gw, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, next.id);
  EXPECT_EQ(r->status, queue::MessageStatus::Completed);
  // The conversion that ran out of time was stopped: once let through the gate its thread goes on
  // and writes nothing. Left running, this small file would be written within milliseconds; the
  // second given to it can only make a slow machine miss a fault, never report a false one.
  ASSERT_TRUE(wait_for([] { return g_conversions_let_through.load() > 0; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(slow.output_dir + "/sheet_0.csv"));
}

double process_cpu_seconds() {
  struct rusage use {};
  ::getrusage(RUSAGE_SELF, &use);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

// A conversion past its time limit stops working: after the timed-out result the process's CPU time
// hardly grows, where the conversion left running would keep at least one CPU busy for seconds.
TEST_P(WorkerBroker, TimedOutConversionStopsItsWork) {
  std::string csv = "id,name,amount,note\n";
  for (int r = 0; r < 1000000; ++r)
    csv += std::to_string(r) + ",name " + std::to_string(r) + "," + std::to_string(r * 3) + ".25,text of the row\n";
  cfg.performance.processing_timeout = 0;  // counts as 1 s
  auto svc = run(cfg);
  auto gw = gateway();
  auto big = job("big", csv);
  big.config = R"({"read":{"format":"csv"},"write":{"format":"xlsx"}})";  // a writer that takes its time
  ASSERT_TRUE(enqueued(gw->enqueue(big, 1)));
  auto r = await_result(*gw, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, queue::MessageStatus::Failed);
  EXPECT_EQ(r->error, "Processing timed out after 1s");
  std::this_thread::sleep_for(500ms);  // the conversion reaches its next checkpoint
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(2s);
  const double used = process_cpu_seconds() - before;
  EXPECT_LT(used, 0.5) << "CPU seconds used in the 2 s after the time limit";
}

TEST_P(WorkerBroker, UnpublishableResultGoesToTheDeadLetterQueue) {
  cfg.performance.max_retries = 2;
  if (rabbit()) {
    cfg.queues.queue_out = "amq.gw-reserved-" + names.queue_out;  // the broker refuses to declare it
  } else {
    queue::RedisClient redis(queue::parse_redis_url(broker->url()).value(), {});
    ASSERT_TRUE(redis.command({"SET", names.queue_out, "not a list"}).ok());  // LPUSH answers WRONGTYPE
  }
  auto svc = run(cfg);
  auto gw = gateway();
  auto m = job("dead");
  ASSERT_TRUE(enqueued(gw->enqueue(m, 1)));
  auto started = Clock::now();
  auto dead = await_result(*gateway(names.queue_dlq), 30s);
  ASSERT_TRUE(dead);
  EXPECT_GE(Clock::now() - started, 2s) << "one pause of 2 s between the two attempts";
  EXPECT_EQ(dead->id, m.id);
  EXPECT_EQ(dead->status, queue::MessageStatus::Failed);
  ASSERT_TRUE(dead->error);
  EXPECT_EQ(dead->error->rfind("Publish: transport error: ", 0), 0u) << *dead->error;
  EXPECT_TRUE(dead->result) << "the report of the conversion travels with the dead letter";
}

TEST_P(WorkerBroker, StopWithWorkInHandPublishesItAndGivesBackTheRest) {
  hold_conversions();
  auto svc = run(cfg);
  auto gw = gateway();
  auto first = job("first");
  ASSERT_TRUE(enqueued(gw->enqueue(first, 1)));
  // Once the conversion is held, queue a second job (the only task is busy: nobody can take it),
  // ask for the stop, and only then let the conversion end.
  ASSERT_TRUE(wait_for([] { return metrics::active_jobs.load() > 0; }, 30s))
      << "a quorum queue's first delivery is slow on a busy host";
  ASSERT_EQ(metrics::active_jobs.load(), 1u);
  auto second = job("second");
  ASSERT_TRUE(enqueued(gw->enqueue(second, 1)));
  svc->flag.request_shutdown();
  release_conversions();
  svc->stop();
  auto r = await_result(*gw, 5s);
  ASSERT_TRUE(r) << "the job in hand was finished and published";
  EXPECT_EQ(r->id, first.id);
  EXPECT_EQ(r->status, queue::MessageStatus::Completed);
  EXPECT_FALSE(await_result(*gw, 500ms)) << "the second job was not converted";
  auto listed = gw->list(names.priority_queues[1], 10);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u) << "the second job is back in its queue";
  EXPECT_EQ((*listed)[0].id, second.id);
}

// A job taken by a worker that dies before answering goes to another worker; one that took its
// workers down more than max_retries + 1 times gets a failed result and a dead letter instead of
// another round. A job whose deadline passed before it started is failed without a conversion.
TEST_P(WorkerBroker, DeadWorkersJobIsRedeliveredAndAPoisonJobEndsFailed) {
  cfg.performance.max_retries = 1;  // two deliveries at most
  cfg.queues.visibility_timeout_secs = 1;
  cfg.queues.cleanup_interval_secs = 1;
  auto gw = gateway();
  auto once = job("once");
  auto poison = job("poison");
  // A worker that takes a job and dies: its connection goes without an answer. On Redis the
  // clean-up brings it back once its lease ran out.
  auto take_and_die = [&](const std::string& id) {
    auto dying = build_transport(cfg);
    ASSERT_TRUE(dying.ok()) << dying.error().message();
    std::optional<Delivery> d;
    for (int i = 0; i < 20 && !d; ++i) {
      if (!rabbit()) {
        queue::RedisClient redis(queue::parse_redis_url(broker->url()).value(), {});
        queue::RedisJobs jobs(redis, names.queue_pending);
        ASSERT_TRUE(cleanup_pending_once(cfg, redis, jobs, false).ok());
      }
      auto r = (*dying)->receive(1s);
      ASSERT_TRUE(r.ok()) << r.error->display();
      if (r.value->has_value()) d = **r.value;
    }
    ASSERT_TRUE(d) << "the job came back within 20 s";
    EXPECT_EQ(d->message.id, id);
    dying->reset();
    // The broker takes the job back when it sees the connection close; wait for that.
    for (int i = 0; rabbit() && i < 100 && *gw->queue_length(d->source_queue) == 0; ++i)
      std::this_thread::sleep_for(50ms);
  };
  // The poison job waits in a later list than the other, so each is taken when meant to be.
  ASSERT_TRUE(enqueued(gw->enqueue(poison, 10)));
  take_and_die(poison.id);
  take_and_die(poison.id);
  ASSERT_TRUE(enqueued(gw->enqueue(once, 1)));
  take_and_die(once.id);
  auto expired = job("expired");  // a waiting job whose requester gave up long ago
  expired.processing_mode = queue::ProcessingMode::Sync;  // answered on its own reply queue
  expired.timeout_secs = 1;
  expired.created_at = queue::Timestamp{queue::Timestamp::now().secs - 60, 0};
  ASSERT_TRUE(enqueued(gw->enqueue(expired, 1)));
  auto late_async = job("lateasync");  // an asynchronous job is converted however long it waited
  late_async.timeout_secs = 1;
  late_async.created_at = expired.created_at;
  ASSERT_TRUE(enqueued(gw->enqueue(late_async, 1)));

  auto svc = run(cfg);
  std::map<std::string, queue::QueueMessage> results;
  auto until = Clock::now() + 60s;
  while (results.size() < 3 && Clock::now() < until)
    if (auto r = await_result(*gw, 2s)) results[r->id] = *r;
  ASSERT_EQ(results.size(), 3u);
  auto answer = gw->wait_reply(expired.id, 30s);
  ASSERT_TRUE(answer.ok() && answer->has_value()) << (answer.ok() ? "no answer" : answer.error().message());
  results[expired.id] = **answer;
  EXPECT_EQ(results.at(late_async.id).status, queue::MessageStatus::Completed);
  EXPECT_EQ(results.at(once.id).status, queue::MessageStatus::Completed) << results.at(once.id).error.value_or("");
  EXPECT_TRUE(fs::exists(once.output_dir + "/sheet_0.csv"));
  const auto& p = results.at(poison.id);
  EXPECT_EQ(p.status, queue::MessageStatus::Failed);
  EXPECT_EQ(p.error, abandoned_job_text(2));
  EXPECT_FALSE(fs::exists(poison.output_dir)) << "no third conversion";
  const auto& e = results.at(expired.id);
  EXPECT_EQ(e.status, queue::MessageStatus::Failed);
  EXPECT_EQ(e.error, expired_job_text(1));
  EXPECT_FALSE(fs::exists(expired.output_dir));
  auto dead = await_result(*gateway(names.queue_dlq), 5s);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->id, poison.id);
  EXPECT_EQ(dead->status, queue::MessageStatus::Failed);
  svc->stop();
  if (!rabbit()) {
    queue::RedisClient redis(queue::parse_redis_url(broker->url()).value(), {});
    EXPECT_EQ(*redis.llen(names.queue_pending), 0);
    EXPECT_EQ(redis.command({"HLEN", names.queue_pending + ":leases"})->integer, 0);
    EXPECT_EQ(redis.command({"HLEN", names.queue_pending + ":deliveries"})->integer, 0);
  }
  for (const auto& q : input_queues(cfg.queues)) EXPECT_EQ(*gw->queue_length(q), 0) << q;
}

INSTANTIATE_TEST_SUITE_P(Brokers, WorkerBroker, ::testing::Values(Broker::Kind::Redis, Broker::Kind::RabbitMQ),
                         [](const auto& info) { return info.param == Broker::Kind::Redis ? "Redis" : "RabbitMQ"; });

// The Redis clean-up: a lease renewed in time keeps the job; an expired one goes back to the head
// of its list exactly once however many workers sweep at once.
TEST(WorkerRedisCleanup, ReturnsExpiredLeasesOnceAndKeepsRenewedOnes) {
  std::string why;
  Broker* broker = queue::testkit::shared_broker(Broker::Kind::Redis, &why);
  ASSERT_TRUE(broker) << why;
  auto names = queue::testkit::queue_names("sweep" + std::to_string(getpid()));
  ServiceConfig cfg;
  cfg.transport = TransportConfig{"redis", RedisConfig{"127.0.0.1", broker->port(), std::nullopt, std::nullopt, 0, 3},
                                  std::nullopt};
  cfg.queues.queue_in = names.queue_in;
  cfg.queues.queue_pending = names.queue_pending;
  cfg.queues.priority_queues = names.priority_queues;
  cfg.queues.visibility_timeout_secs = 1;
  auto gw = queue::make_redis_transport(broker->url(), names);
  ASSERT_TRUE(gw.ok());
  auto a = queue::QueueMessage::make("/nowhere/a", "/nowhere/a.out", kCsvJob);
  auto b = queue::QueueMessage::make("/nowhere/b", "/nowhere/b.out", kCsvJob);
  auto c = queue::QueueMessage::make("/nowhere/c", "/nowhere/c.out", kCsvJob);
  for (auto* m : {&a, &b, &c}) ASSERT_TRUE(enqueued((*gw)->enqueue(*m, 1)));
  auto t = build_transport(cfg);
  ASSERT_TRUE(t.ok());
  auto da = (*t)->receive(1s), db = (*t)->receive(1s);
  ASSERT_TRUE(da.ok() && db.ok() && da.value->has_value() && db.value->has_value());
  // Both leases (1 s from their taking) have run out once this passes; b's worker renews just
  // before the sweep, so b's lease has a whole second left however slow the machine is.
  std::this_thread::sleep_until(Clock::now() + 1100ms);
  ASSERT_TRUE((*t)->keep(**db.value).ok());  // b's worker is alive

  queue::RedisClient redis(queue::parse_redis_url(broker->url()).value(), {});
  std::atomic<int64_t> returned{0};
  std::vector<std::thread> sweepers;
  for (int i = 0; i < 4; ++i)
    sweepers.emplace_back([&] {
      queue::RedisClient own(queue::parse_redis_url(broker->url()).value(), {});
      queue::RedisJobs jobs(own, names.queue_pending);
      auto pass = cleanup_pending_once(cfg, own, jobs, false);
      ASSERT_TRUE(pass.ok()) << pass.error().message();
      returned += pass->returned;
    });
  for (auto& th : sweepers) th.join();
  EXPECT_EQ(returned.load(), 1) << "a returned once, b kept";
  EXPECT_EQ(*redis.llen(names.queue_pending), 1);
  auto listed = (*gw)->list(names.priority_queues[1], 10);  // the list of small jobs
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, a.id) << "back at the head, before c";
  EXPECT_EQ((*listed)[1].id, c.id);
  auto again = (*t)->receive(1s);
  ASSERT_TRUE(again.ok() && again.value->has_value());
  EXPECT_EQ((*again.value)->message.id, a.id);
  EXPECT_EQ((*again.value)->deliveries, 2u);
}

// Redis goes away while a finished job is being published and comes back: a later attempt succeeds.
TEST(WorkerRedisRestart, PublicationRetriesUntilTheServerIsBack) {
  Broker redis(Broker::Kind::Redis);
  ASSERT_EQ(redis.start(), "");
  std::string t = (fs::temp_directory_path() / "gw_worker_restart_XXXXXX").string();
  std::string dir = mkdtemp(t.data());
  fs::create_directories(dir + "/jobs/j");
  std::ofstream(dir + "/jobs/j/input.csv") << kCsv;
  auto names = queue::testkit::queue_names("restart");
  ServiceConfig cfg;
  cfg.transport = TransportConfig{"redis", RedisConfig{"127.0.0.1", redis.port(), std::nullopt, std::nullopt, 0, 3},
                                  std::nullopt};
  cfg.health.enabled = false;
  cfg.performance.max_concurrent_files = 1;
  cfg.performance.max_retries = 6;
  cfg.queues.queue_out = names.queue_out;
  cfg.queues.queue_pending = names.queue_pending;
  cfg.queues.priority_queues = names.priority_queues;
  cfg.queues.queue_in = names.queue_in;
  cfg.queues.blpop_timeout = 1;
  cfg.storage.allowed_dirs = {dir + "/jobs"};
  hold_conversions();
  ShutdownFlag flag;
  std::thread svc([&] { run_service(cfg, flag); });
  auto gw = queue::make_redis_transport(redis.url(), names);
  ASSERT_TRUE(gw.ok());
  auto m = queue::QueueMessage::make(dir + "/jobs/j/input.csv", dir + "/jobs/j/out", kCsvJob);
  ASSERT_TRUE(enqueued((*gw)->enqueue(m, 1)));
  ASSERT_TRUE(wait_for([] { return metrics::active_jobs.load() > 0; }, 30s))
      << "the first delivery may be slow on a busy host";
  redis.stop();  // during the conversion: the first publication attempt meets no server
  release_conversions();
  // The job leaves active_jobs when its conversion ends; publication follows on the same thread
  // without waiting, well before the server below has been started again.
  ASSERT_TRUE(wait_for([] { return metrics::active_jobs.load() == 0; }, 10s));
  ASSERT_EQ(redis.start(), "");
  auto r = (*gw)->read_result(15s);
  set_run_hook_for_testing(nullptr);
  flag.request_shutdown();
  svc.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The restarted server starts empty (no persistence), so a result found there was pushed after the
  // restart, by a later attempt than the first.
  ASSERT_TRUE(r->has_value()) << "the result arrived after the restart";
  EXPECT_EQ((*r)->id, m.id);
  EXPECT_EQ((*r)->status, queue::MessageStatus::Completed);
  fs::remove_all(dir);
}

// The gridwell-core program: service.toml from the command line, health and metrics over HTTP,
// the heartbeat seen by the gateway, a converted job, and an orderly exit on SIGTERM.
TEST(WorkerProgram, ServesJobsHealthAndStopsOnSigterm) {
  Broker redis(Broker::Kind::Redis);
  ASSERT_EQ(redis.start(), "");
  std::string t = (fs::temp_directory_path() / "gw_worker_program_XXXXXX").string();
  std::string dir = mkdtemp(t.data());
  fs::create_directories(dir + "/temp/j");
  std::ofstream(dir + "/temp/j/input.csv") << kCsv;
  auto names = queue::testkit::queue_names("program");
  unsigned short health = gw::queue::testkit::free_port();
  std::ofstream(dir + "/service.toml") << "[transport]\ntype = \"redis\"\n[transport.redis]\nhost = \"127.0.0.1\"\nport = "
                                       << redis.port() << "\n[health]\nhost = \"127.0.0.1\"\nport = " << health
                                       << "\n[performance]\nheartbeat_interval_secs = 1\n[queues]\nblpop_timeout = 1\n"
                                       << "queue_out = \"" << names.queue_out << "\"\nqueue_sync = \"" << names.queue_sync
                                       << "\"\npriority_queues = [\"" << names.priority_queues[1] << "\"]\n";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int fd = ::open((dir + "/worker.log").c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(fd, 2);
    execl(GW_CORE_BIN, GW_CORE_BIN, "--config", "service.toml", static_cast<char*>(nullptr));
    _exit(127);
  }
  // allowed_dirs is left at its default, ./temp of the working directory. Until every task holds its
  // broker connection the endpoint answers 503; it turns ready once they do.
  std::string answer;
  for (int i = 0; i < 100 && answer.find("\r\n\r\nOK") == std::string::npos; ++i) {
    answer = http_get(health, "/health");
    if (answer.find("\r\n\r\nOK") == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(answer.find("\r\n\r\nOK"), std::string::npos) << answer << read_file(dir + "/worker.log");

  auto gw = queue::make_redis_transport(redis.url(), names);
  ASSERT_TRUE(gw.ok());
  auto* reader = dynamic_cast<queue::WorkerHeartbeatReader*>(gw->get());
  std::optional<queue::WorkerHeartbeat> hb;
  for (int i = 0; i < 50 && !hb; ++i) {
    auto r = reader->read_worker_heartbeat();
    if (r.ok() && r->has_value()) hb = **r;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(hb) << read_file(dir + "/worker.log");
  EXPECT_EQ(hb->worker_id.substr(hb->worker_id.rfind('-') + 1), std::to_string(pid));
  EXPECT_EQ(hb->capacity, 2u);

  auto m = queue::QueueMessage::make(dir + "/temp/j/input.csv", dir + "/temp/j/out", kCsvJob);
  ASSERT_TRUE(enqueued((*gw)->enqueue(m, 1)));
  auto r = (*gw)->read_result(30s);
  ASSERT_TRUE(r.ok() && r->has_value()) << read_file(dir + "/worker.log");
  EXPECT_EQ((*r)->status, queue::MessageStatus::Completed) << (*r)->error.value_or("");
  std::string metrics = http_get(health, "/metrics");
  EXPECT_NE(metrics.find("gridwell_core_processed_jobs_total 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("gridwell_core_queue_length{queue=\"" + names.queue_out + "\"}"), std::string::npos)
      << metrics;

  kill(pid, SIGTERM);
  int status = -1;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "gridwell-core did not stop within 10 s\n" << read_file(dir + "/worker.log");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = read_file(dir + "/worker.log");
  EXPECT_NE(log.find("🔄 Shutdown requested"), std::string::npos);
  EXPECT_NE(log.find("📊 Poller shutdown stats: {\"total_polls\":"), std::string::npos) << log;
  EXPECT_NE(log.find("🛑 Health server stopped"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gw::worker
