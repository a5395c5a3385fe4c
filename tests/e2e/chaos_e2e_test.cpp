// No accepted job is lost: the real gateway, real gridwell-core workers and a private Redis or
// RabbitMQ server on loopback, with the faults an operator meets — a worker killed in the middle of
// a conversion, the broker restarted with jobs waiting or while workers sit idle, the broker down
// when a result is published, the gateway restarted with asynchronous jobs waiting, a job that
// kills every worker that takes it, a client that hangs up while it waits. Every accepted job ends
// completed and downloadable (or, for the job that kills its workers, failed with its reason), none
// stays queued, and each wait is bounded. Time limits are kept small through the settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "queue/transport.h"
#include "support.h"
#include "testkit/brokers.h"
#include "queue_fixture.h"
#include "worker_process.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using gw::queue::testkit::Broker;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A CSV whose conversion to XLSX takes a few seconds, long enough to kill a worker in the middle.
const std::string& big_csv() {
  static const std::string text = [] {
    std::string s = "id,name,amount,date\n";
    for (int i = 0; i < 200000; ++i)
      s += std::to_string(i) + ",name" + std::to_string(i) + "," + std::to_string(i * 1.5) + ",2024-01-" +
           (i % 28 + 1 < 10 ? "0" : "") + std::to_string(i % 28 + 1) + "\n";
    return s;
  }();
  return text;
}
const std::string kSmallCsv = "code,name\n007,Альфа\n042,Бета\n";

class ChaosE2E : public ApiTest, public ::testing::WithParamInterface<Broker::Kind> {
 protected:
  ChaosE2E() : ApiTest("chaos") {}

  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    // A broker of this test alone, since it is restarted; Redis keeps its data across a restart as
    // a production server would (append-only file).
    broker = std::make_unique<Broker>(GetParam(), 0, true);
    ASSERT_EQ(broker->start(), "");
    names = gw::queue::testkit::queue_names("ch" + std::to_string(port));
  }

  bool rabbit() const { return GetParam() == Broker::Kind::RabbitMQ; }

  Env env() const {
    Env e = ApiTest::env();
    e.insert({{"APP_TEMP_DIR", dir + "/temp"},
              {"APP_MAX_FILE_SIZE_MB", "50"},
              {"REDIS_QUEUE_IN", names.queue_in},
              {"REDIS_QUEUE_SYNC", names.queue_sync},
              {"REDIS_QUEUE_OUT", names.queue_out},
              {"REDIS_QUEUE_DLQ", names.queue_dlq},
              {"REDIS_PRIORITY_QUEUES", names.priority_queues[0] + "," + names.priority_queues[1] + "," +
                                            names.priority_queues[2] + "," + names.priority_queues[3]},
              {"REDIS_REPLY_PREFIX", names.reply_prefix},
              {"REDIS_SYNC_TIMEOUT_SEC", "30"},
              {"APP_WORKER_WATCH_INTERVAL_SEC", "1"}});
    if (rabbit()) {
      e["TRANSPORT_TYPE"] = "rabbitmq";
      e["RABBITMQ_URL"] = broker->url();
    } else {
      e["REDIS_URL"] = broker->url();
    }
    return e;
  }

  // A worker in dir/<name> with `tasks` tasks, a lease of 2 s swept every second, and at most
  // max_retries + 1 deliveries of a job.
  std::unique_ptr<WorkerProcess> worker(const std::string& name, int tasks = 1, int max_retries = 3) {
    WorkerSettings w = worker_settings_for(*broker, names, dir + "/temp");
    w.tasks = tasks;
    w.extra_queues = "visibility_timeout_secs = 2\ncleanup_interval_secs = 1\n";
    w.extra_performance = "max_retries = " + std::to_string(max_retries) + "\n";
    fs::create_directories(dir + "/" + name);
    write_service_toml(dir + "/" + name + "/service.toml", w);
    auto p = std::make_unique<WorkerProcess>();
    EXPECT_TRUE(p->start(dir + "/" + name));
    return p;
  }

  bool wait_worker_seen(std::chrono::milliseconds within = 30s) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      auto r = http_request(port, "GET", "/health");
      json h = json::parse(r.body, nullptr, false);
      if (r.status == 200 && h.is_object() && h.contains("worker") && h["worker"].is_object() &&
          h["worker"].value("state", "") == "ok")
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // An asynchronous conversion; its job id.
  // A 503 (the transport is reconnecting, e.g. while a restarted broker elects its queue leaders)
  // accepted nothing: the client retries as its Retry-After says, for a bounded time.
  std::string submit(const std::string& body, const std::string& format = "xlsx") {
    HttpResult r;
    const auto until = Clock::now() + 30s;
    for (;;) {
      r = http_request(port, "POST", "/api/v1/convert",
                       {{"Content-Type", "text/csv"}, {"X-File-Name", "rows.csv"},
                        {"x-job-options", R"({"job":{"mode":"async"},"read":{"format":"csv"},"write":{"format":")" +
                                              format + R"("}})"}},
                       body, 60s);
      if (r.status != 503 || Clock::now() > until) break;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(r.status, 202) << r.body;
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) j = json::object();
    if (r.status == 202) {
      EXPECT_EQ(j.value("check_url", ""), "/api/v1/status/" + j.value("job_id", ""));
      EXPECT_EQ(j.value("download_url", ""), "/api/v1/download/" + j.value("job_id", ""));
    }
    return j.value("job_id", "");
  }

  json status(const std::string& id) {
    auto r = http_request(port, "GET", "/api/v1/status/" + id);
    json j = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !j.is_object()) return json{{"status", "http " + std::to_string(r.status)}, {"body", r.body}};
    return j;
  }

  // Waits until every job has finished (completed or failed); the last status of each.
  std::map<std::string, json> await_all(const std::vector<std::string>& ids, std::chrono::seconds within) {
    std::map<std::string, json> last;
    auto until = Clock::now() + within;
    for (;;) {
      size_t done = 0;
      for (const auto& id : ids) {
        last[id] = status(id);
        const std::string s = last[id].value("status", "");
        if (s == "completed" || s == "failed") ++done;
      }
      if (done == ids.size() || Clock::now() > until) return last;
      std::this_thread::sleep_for(300ms);
    }
  }

  // The job's archive as the download route gives it: a ZIP holding the converted sheet.
  void expect_downloadable(const std::string& id) {
    auto r = http_request(port, "GET", "/api/v1/download/" + id, {}, "", 30s);
    ASSERT_EQ(r.status, 200) << id << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.headers["content-type"], "application/zip");
    ASSERT_GE(r.body.size(), 4u);
    EXPECT_EQ(r.body.substr(0, 2), "PK") << "a ZIP archive";
    EXPECT_NE(r.body.find("data/sheet_0."), std::string::npos) << "with the converted sheet";
  }

  void expect_all_completed(const std::map<std::string, json>& got) {
    for (const auto& [id, s] : got) {
      EXPECT_EQ(s.value("status", ""), "completed") << id << ": " << s.dump();
      if (s.value("status", "") == "completed") expect_downloadable(id);
    }
  }

  // Messages still waiting in the job queues, as the gateway's transport counts them.
  int64_t waiting() {
    auto t = rabbit() ? gw::queue::make_rabbitmq_transport(broker->url(), names)
                      : gw::queue::make_redis_transport(broker->url(), names);
    if (!t.ok()) return -1;
    int64_t n = 0;
    for (const auto& q : names.priority_queues) {
      auto len = (*t)->queue_length(q);
      if (!len.ok()) return -1;
      n += *len;
    }
    return n;
  }

  // Waits until the worker's log says it started converting one of `ids`; that id.
  std::string await_conversion(const WorkerProcess& w, const std::vector<std::string>& ids,
                               std::chrono::milliseconds within = 30s, size_t times = 1) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      std::string log = w.output();
      for (const auto& id : ids) {
        size_t count = 0;
        for (size_t at = log.find("Обработка " + id); at != std::string::npos; at = log.find("Обработка " + id, at + 1))
          ++count;
        if (count >= times) return id;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  std::unique_ptr<Broker> broker;
  gw::queue::QueueNames names;
};

// A worker killed with work in hand: its job goes to the other worker and completes; the jobs it
// did not take waited in the queue (no worker holds more jobs than it has free tasks).
TEST_P(ChaosE2E, WorkerKilledMidConversion) {
  ApiProcess api;
  start(api, env());
  auto first = worker("w1");
  auto second = worker("w2");
  ASSERT_TRUE(wait_worker_seen()) << api.output() << first->output();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(submit(big_csv()));
  const std::string victim = await_conversion(*first, ids);
  ASSERT_FALSE(victim.empty()) << first->output();
  ASSERT_FALSE(await_conversion(*second, ids).empty()) << second->output();
  EXPECT_EQ(waiting(), 2) << "two jobs in hand, two still in the queue for whoever is free";
  first->kill9();
  EXPECT_EQ(first->output().find(victim + " опубликован"), std::string::npos) << "killed before it answered";

  auto got = await_all(ids, 90s);
  expect_all_completed(got);
  EXPECT_NE(second->output().find("Обработка " + victim), std::string::npos) << "the survivor converted it";
  EXPECT_EQ(waiting(), 0);
  stop(api);
}

// The broker restarted while the workers sit idle (their pooled connections die), then while jobs
// wait with no worker running: every job is converted once the broker and the workers are back.
TEST_P(ChaosE2E, BrokerRestartWithIdleWorkersAndWithJobsWaiting) {
  ApiProcess api;
  start(api, env());
  auto w = worker("w1", 2);
  ASSERT_TRUE(wait_worker_seen()) << api.output() << w->output();
  std::vector<std::string> ids{submit(kSmallCsv, "json")};
  expect_all_completed(await_all(ids, 30s));

  ASSERT_EQ(broker->restart(), "");
  std::vector<std::string> after_idle;
  for (int i = 0; i < 4; ++i) after_idle.push_back(submit(kSmallCsv, "json"));
  expect_all_completed(await_all(after_idle, 60s));

  EXPECT_EQ(w->stop(), 0) << w->output();
  std::vector<std::string> waiting_jobs;
  for (int i = 0; i < 3; ++i) waiting_jobs.push_back(submit(kSmallCsv, "json"));
  ASSERT_EQ(broker->restart(), "");
  EXPECT_EQ(waiting(), 3) << "the broker kept the waiting jobs";
  w = worker("w1", 2);
  expect_all_completed(await_all(waiting_jobs, 60s));
  EXPECT_EQ(waiting(), 0);
  stop(api);
}

// The broker is down when a conversion ends: the result is offered again until the broker is
// back, then published, and the job completes.
TEST_P(ChaosE2E, BrokerDownAcrossAPublish) {
  ApiProcess api;
  start(api, env());
  auto w = worker("w1");
  ASSERT_TRUE(wait_worker_seen()) << api.output() << w->output();
  std::vector<std::string> ids{submit(big_csv())};
  ASSERT_FALSE(await_conversion(*w, ids).empty()) << w->output();
  // The worker is held while the broker stops, so the conversion cannot end and publish before the
  // broker is down, however fast it is and however slowly the broker stops.
  w->pause();
  broker->stop();
  w->resume();
  // Down well past the end of the conversion and several publication attempts.
  ASSERT_TRUE(wait_for_text(dir + "/w1/gridwell-core.log", "повтор публикации " + ids[0], 30s)) << w->output();
  std::this_thread::sleep_for(8s);
  ASSERT_EQ(broker->start(), "");
  expect_all_completed(await_all(ids, 60s));
  stop(api);
}

// The gateway restarted with asynchronous jobs accepted and not yet converted: their work
// directories survive its start-up sweep and the jobs complete; a directory that a killed process
// left holding only its archive is swept.
TEST_P(ChaosE2E, GatewayRestartWithAsyncJobsWaiting) {
  std::vector<std::string> ids;
  {
    ApiProcess api;
    start(api, env());
    for (int i = 0; i < 3; ++i) ids.push_back(submit(kSmallCsv, "json"));
    api.signal(SIGKILL);
    api.wait_exit();
  }
  const std::string leftover = dir + "/temp/0b0e7c36-5a4e-4c39-9d1e-3f2a8c1b7d40";
  fs::create_directories(leftover);
  std::ofstream(leftover + "/result.zip") << "PK";
  ApiProcess api;
  start(api, env());
  EXPECT_FALSE(fs::exists(leftover)) << "a directory holding only result.zip is a leftover";
  for (const auto& id : ids) EXPECT_TRUE(fs::exists(dir + "/temp/" + id)) << "kept for its waiting job";
  auto w = worker("w1", 2);
  expect_all_completed(await_all(ids, 60s));
  stop(api);
}

// A job that takes down every worker that converts it: after max_retries + 1 deliveries it is
// failed with its reason and dead-lettered, never converted for ever; the next job goes through.
TEST_P(ChaosE2E, PoisonJobEndsFailed) {
  ApiProcess api;
  start(api, env());
  auto w = worker("w1", 1, 1);
  ASSERT_TRUE(wait_worker_seen()) << api.output() << w->output();
  const std::string poison = submit(big_csv());
  int kills = 0;
  auto until = Clock::now() + 90s;
  for (size_t seen = 1; Clock::now() < until; ++seen) {
    const std::string s = status(poison).value("status", "");
    if (s == "failed") break;
    if (await_conversion(*w, {poison}, 3s, seen).empty()) {
      --seen;
      continue;
    }
    w->kill9();  // the job "crashes" its worker
    ++kills;
    w = worker("w1", 1, 1);
  }
  auto got = await_all({poison}, 30s);
  EXPECT_EQ(got[poison].value("status", ""), "failed") << got[poison].dump();
  EXPECT_NE(got[poison].value("error", "").find("abandoned after 2 deliveries"), std::string::npos)
      << got[poison].dump();
  EXPECT_EQ(kills, 2) << "converted max_retries + 1 times, no more";
  auto r = http_request(port, "GET", "/api/v1/download/" + poison);
  EXPECT_EQ(r.status, 409) << r.body;

  std::vector<std::string> next{submit(kSmallCsv, "json")};
  expect_all_completed(await_all(next, 60s));
  EXPECT_EQ(waiting(), 0);
  stop(api);
}

// A client that hangs up while its synchronous job waits: its conversion slot is free at once (the
// next request is not refused for want of one) and its job leaves the queue unconverted.
TEST_P(ChaosE2E, ClientHangsUpDuringSyncWait) {
  Env e = env();
  e["APP_MAX_PARALLEL_JOBS"] = "1";
  ApiProcess api;
  start(api, e);
  auto w = worker("w1");
  ASSERT_TRUE(wait_worker_seen()) << api.output() << w->output();
  // The only worker task is busy with a long job: a synchronous job would wait.
  std::vector<std::string> busy{submit(big_csv())};
  ASSERT_FALSE(await_conversion(*w, busy).empty()) << w->output();

  const std::string body = kSmallCsv;
  std::string request = "POST /api/v1/convert HTTP/1.1\r\nHost: t\r\nContent-Type: text/csv\r\nX-File-Name: a.csv\r\n"
                        "x-job-options: {\"read\":{\"format\":\"csv\"},\"write\":{\"format\":\"json\"}}\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  for (int i = 0; i < 50 && waiting() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(waiting(), 1) << "the synchronous job is queued";
  close(fd);  // the client gives up
  for (int i = 0; i < 50 && waiting() != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waiting(), 0) << "its job was taken off the queue";

  auto r = http_request(port, "POST", "/api/v1/convert",
                        {{"Content-Type", "text/csv"}, {"X-File-Name", "b.csv"},
                         {"x-job-options", R"({"read":{"format":"csv"},"write":{"format":"json"}})"}},
                        kSmallCsv, 60s);
  EXPECT_EQ(r.status, 200) << "the slot of the request that hung up is free: " << r.body;
  expect_all_completed(await_all(busy, 60s));
  stop(api);
}

INSTANTIATE_TEST_SUITE_P(Brokers, ChaosE2E, ::testing::Values(Broker::Kind::Redis, Broker::Kind::RabbitMQ),
                         [](const auto& info) { return info.param == Broker::Kind::Redis ? "Redis" : "RabbitMQ"; });

}  // namespace
