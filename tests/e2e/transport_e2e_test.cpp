// The real gridwell-api with a job transport on real Redis and RabbitMQ servers and the fake
// worker on the other side: queued synchronous and asynchronous conversions, the worker watch's
// refusal, the overload refusal, an unreachable broker, a reply that never comes, the health
// report; and the file exchange with a stand-in remote converter.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "queue/redis_client.h"
#include "queue/transport.h"
#include "queue_fixture.h"
#include "support.h"
#include "testkit/brokers.h"
#include "testkit/fake_worker.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using gw::queue::testkit::Behaviour;
using gw::queue::testkit::Broker;
using gw::queue::testkit::FakeWorker;
using gw::queue::testkit::FakeWorkerOptions;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kCsv = "name,amount\nAlpha,10.5\nBeta,20\n";
const std::string kOptions = R"({"read":{"format":"csv"},"write":{"format":"csv"}})";


struct JobRow {
  std::string status, error, backend, output_path;
};

class TransportE2E : public QueueApiTest {
 protected:
  TransportE2E() : QueueApiTest("e2e") {}
  std::unique_ptr<FakeWorker> worker(Behaviour b) {
    FakeWorkerOptions o;
    o.transport = rabbit() ? "rabbitmq" : "redis";
    o.url = broker->url();
    o.names = names;
    o.behaviour = b;
    auto w = std::make_unique<FakeWorker>(o);
    w->start();
    return w;
  }
  HttpResult convert(const std::string& options = kOptions) {
    return http_request(port, "POST", "/api/v1/convert", {{"Content-Type", "text/csv"}, {"x-job-options", options}},
                        kCsv, 60s);
  }
  json health() {
    auto r = http_request(port, "GET", "/health");
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // Waits until the worker watch reports `state`.
  bool wait_watch(const std::string& state, std::chrono::milliseconds within = 8000ms) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (health()["worker"]["state"] == state) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  std::optional<JobRow> job(const std::string& id) {
    sqlite3* db = nullptr;
    std::optional<JobRow> out;
    if (sqlite3_open_v2((dir + "/converter.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT status, COALESCE(error_message,''), COALESCE(converter_backend,''), "
                         "COALESCE(output_path,'') FROM async_jobs WHERE job_id = ?",
                         -1, &st, nullptr);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        auto col = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
        out = JobRow{col(0), col(1), col(2), col(3)};
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  // The request-log row's report text (written by the log queue shortly after the answer).
  std::string log_message(const std::string& id) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      sqlite3* db = nullptr;
      std::string msg;
      if (sqlite3_open_v2((dir + "/converter.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT COALESCE(message,'') FROM logs WHERE request_id = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) msg = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
      }
      sqlite3_close(db);
      if (!msg.empty()) return msg;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

};

TEST_P(TransportE2E, QueuedConversionAndHealth) {
  auto w = worker(Behaviour::Convert);
  ApiProcess p;
  start(p, env());
  ASSERT_TRUE(wait_watch("ok")) << health().dump() << p.output();
  auto r = convert();
  ASSERT_EQ(r.status, 200) << r.body << p.output();
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  // The archive carries the worker's report and the file it wrote.
  EXPECT_NE(r.body.find("metadata.json"), std::string::npos);
  EXPECT_NE(r.body.find("data/sheet_0.csv"), std::string::npos);
  EXPECT_NE(log_message(r.headers["x-request-id"]).find("fake-worker-1"), std::string::npos);
  auto got = w->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, r.headers["x-request-id"]);
  EXPECT_TRUE(fs::path(got[0].input_path).is_absolute()) << got[0].input_path;
  EXPECT_EQ(got[0].timeout_secs, 65u);
  auto row = job(got[0].id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "completed");
  EXPECT_EQ(row->backend, "sync");

  json h = health();
  EXPECT_EQ(h["components"]["queue_transport"], "OK") << h.dump();
  EXPECT_EQ(h["components"]["queue_transport_type"], rabbit() ? "rabbitmq" : "redis");
  EXPECT_EQ(h["components"]["redis"], rabbit() ? "disabled" : "OK");
  EXPECT_EQ(h["components"]["workers"]["count"], 1);
  EXPECT_EQ(h["components"]["workers"]["capacity_by_queue"][names.queue_sync], 2);
  EXPECT_EQ(h["worker"]["worker_id"], "fake-worker-1");
  EXPECT_EQ(h["degraded"], false);
  // The public answer shows the watch as well, and nothing else.
  auto pub = json::parse(http_request(port, "GET", "/health", {{"X-Forwarded-For", "203.0.113.7"}}).body);
  EXPECT_EQ(pub.size(), 3u) << pub.dump();
  EXPECT_EQ(pub["worker"]["state"], "ok");
  EXPECT_FALSE(pub.contains("components"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.output();
}

TEST_P(TransportE2E, WorkerNotSeenRefusesSyncJobs) {
  ApiProcess p;
  Env e = env();
  e["APP_WORKER_WATCH_GRACE_SEC"] = "1";
  start(p, e);
  ASSERT_TRUE(wait_watch("not_seen")) << health().dump();
  auto r = convert();
  ASSERT_EQ(r.status, 503) << r.body;
  json b = json::parse(r.body);
  EXPECT_EQ(b["code"], "WORKER_NOT_SEEN");
  EXPECT_NE(b["error"].get<std::string>().find("worker is not seen in transport \"" +
                                               std::string(rabbit() ? "rabbitmq" : "redis") + "\""),
            std::string::npos);
  EXPECT_EQ(health()["degraded"], true);
  // A worker appears: jobs flow.
  auto w = worker(Behaviour::Convert);
  ASSERT_TRUE(wait_watch("ok"));
  EXPECT_EQ(convert().status, 200);
}

TEST_P(TransportE2E, ReplyThatNeverComesAndBadReplies) {
  auto w = worker(Behaviour::Silent);
  ApiProcess p;
  Env e = env();
  e["REDIS_SYNC_TIMEOUT_SEC"] = "2";
  start(p, e);
  ASSERT_TRUE(wait_watch("ok"));
  auto start_t = Clock::now();
  auto r = convert();
  EXPECT_LT(Clock::now() - start_t, 6s) << "the request must not hang past its limit";
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find("timed out"), std::string::npos) << r.body;
  auto row = job(r.headers["x-request-id"]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error.rfind("воркер не ответил за отведённое время: ", 0), 0u) << row->error;

  w->set_behaviour(Behaviour::Malformed);
  r = convert();
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("malformed message"), std::string::npos) << r.body;
  w->set_behaviour(Behaviour::Fail);
  r = convert();
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"], "conversion failed in worker: broken input");
  w->set_behaviour(Behaviour::Empty);
  r = convert();
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"], "empty result from worker");
}

TEST_P(TransportE2E, OverloadedQueueIsRefused) {
  // 30 jobs wait for a worker that is not there: 30 × 10 s ÷ 4 slots = 75 s > 60 s. The average
  // of job durations starts from its 10 s fallback (earlier tests on this Redis recorded theirs).
  if (!rabbit()) {
    gw::queue::RedisClient redis(gw::queue::parse_redis_url(broker->url()).value(), {});
    ASSERT_TRUE(redis.command({"DEL", "stats:avg_duration_ms"}).ok());
  }
  auto t = rabbit() ? gw::queue::make_rabbitmq_transport(broker->url(), names)
                    : gw::queue::make_redis_transport(broker->url(), names);
  ASSERT_TRUE(t.ok());
  for (int i = 0; i < 30; ++i) {
    gw::queue::QueueMessage m;
    m.id = "waiting-" + std::to_string(i);
    ASSERT_TRUE((*t)->enqueue(m, 1).ok());
  }
  ApiProcess p;
  start(p, env());
  auto r = convert();
  ASSERT_EQ(r.status, 503) << r.body;
  json b = json::parse(r.body);
  EXPECT_EQ(b["error"], "очередь конвертации перегружена, повторите позже");
  EXPECT_EQ(b["retry_after"], 60);
  EXPECT_EQ(b["queue_eta_sec"], 75);
  EXPECT_EQ(r.headers["retry-after"], "60");
  for (int i = 0; i < 30; ++i) (void)(*t)->remove("waiting-" + std::to_string(i));
}

TEST_P(TransportE2E, UnreachableBrokerIsAnswered503AndRecordsKept) {
  unsigned short dead = gw::queue::testkit::pick_port(rabbit());
  std::string url = rabbit() ? "amqp://guest:s3cret@127.0.0.1:" + std::to_string(dead) + "/"
                             : "redis://:s3cret@127.0.0.1:" + std::to_string(dead) + "/0";
  ApiProcess p;
  start(p, env(url));
  auto start_t = Clock::now();
  auto r = convert();
  EXPECT_LT(Clock::now() - start_t, 10s);
  ASSERT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"], "job transport unavailable; retry the request later");
  auto row = job(r.headers["x-request-id"]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  r = convert(R"({"job":{"mode":"async"},"read":{"format":"csv"},"write":{"format":"csv"}})");
  ASSERT_EQ(r.status, 503) << r.body;
  row = job(r.headers["x-request-id"]);
  ASSERT_TRUE(row) << "an async job keeps its record";
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(health()["components"]["queue_transport"], "Error");
  EXPECT_EQ(p.output().find("s3cret"), std::string::npos) << "a password reached the log";
}

TEST_P(TransportE2E, AsyncJobIsRecordedAndCompleted) {
  auto w = worker(Behaviour::Convert);
  ApiProcess p;
  start(p, env());
  auto r = convert(R"({"job":{"mode":"async"},"read":{"format":"csv"},"write":{"format":"csv"}})");
  ASSERT_EQ(r.status, 202) << r.body << p.output();
  std::string id = json::parse(r.body)["job_id"];
  EXPECT_EQ(json::parse(r.body)["status"], "queued");
  std::optional<JobRow> row;
  for (int i = 0; i < 100; ++i) {
    row = job(id);
    if (row && row->status == "completed") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "completed") << row->error << p.output();
  EXPECT_EQ(row->backend, "async");
  EXPECT_TRUE(fs::exists(row->output_path)) << row->output_path;
}

INSTANTIATE_TEST_SUITE_P(Brokers, TransportE2E, ::testing::Values(Broker::Kind::Redis, Broker::Kind::RabbitMQ),
                         [](const auto& info) { return info.param == Broker::Kind::Redis ? "Redis" : "RabbitMQ"; });

TEST(FileExchangeE2E, RemoteConverterAnswersThroughSharedDirectories) {
  std::string dir = make_temp_dir("exchange");
  unsigned short port = free_port();
  ApiProcess p;
  ASSERT_TRUE(p.start(dir, {{"SERVER_HOST", "127.0.0.1"},
                            {"SERVER_PORT", std::to_string(port)},
                            {"EXCHANGE_MODE", "file"},
                            {"EXCHANGE_IN_DIR", dir + "/in"},
                            {"EXCHANGE_OUT_DIR", dir + "/out"},
                            {"EXCHANGE_POLL_INTERVAL_MS", "50"}}));
  ASSERT_TRUE(p.wait_ready(port)) << p.output();
  std::atomic<bool> stop{false};
  std::thread remote([&] {
    while (!stop) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(dir + "/in", ec); !ec && it != fs::directory_iterator(); ++it) {
        if (it->path().extension() != ".json") continue;
        auto meta = json::parse(read_file(it->path().string()));
        std::string id = meta["job_id"];
        if (!fs::exists(dir + "/out/" + id + ".zip")) write_file(dir + "/out/" + id + ".zip", "archive of " + id);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto r = http_request(port, "POST", "/api/v1/convert", {{"Content-Type", "text/csv"}, {"x-job-options", kOptions}},
                        kCsv, 30s);
  stop = true;
  remote.join();
  ASSERT_EQ(r.status, 200) << r.body << p.output();
  EXPECT_EQ(r.body, "archive of " + r.headers["x-request-id"]);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.output();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
