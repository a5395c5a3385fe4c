// The worker's metrics text, its health endpoint over a real socket, batch mode over the real core,
// the confinement of job paths, the poller's statistics and the heartbeat record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/brokers.h"
#include <nlohmann/json.hpp>

#include "queue/message.h"
#include "worker/batch.h"
#include "worker/health.h"
#include "worker/metrics.h"
#include "worker/service.h"
#include "worker/tasks.h"

namespace gw::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The caller owns the new directory. The tests remove it on their last line, so an ASSERT that
// fails earlier leaves it on disk.
std::string temp_dir() {
  std::string t = (fs::temp_directory_path() / "gw_worker_parts_XXXXXX").string();
  return mkdtemp(t.data());
}

using gw::queue::testkit::free_port;

// One raw HTTP exchange; the whole answer text ("" when nothing answered).
std::string http(unsigned short port, const std::string& request) {
  return gw::queue::testkit::http_exchange(port, request);
}

std::string body_of(const std::string& response) {
  // The first blank line ends the HTTP headers; the 4 skips its "\r\n\r\n". An answer without that
  // separator gives an empty body.
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// The metrics are shared by the whole process, so the zeros checked first hold only if nothing has
// recorded a job or a queue length before this test.
TEST(WorkerMetrics, HistogramCountersAndQueueLines) {
  std::string fresh = metrics::render_prometheus();
  EXPECT_NE(fresh.find("gridwell_core_active_jobs 0\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("gridwell_core_processing_duration_seconds_sum 0.000\n"), std::string::npos);
  EXPECT_NE(fresh.find("# (queue lengths not yet collected)\n"), std::string::npos);
  EXPECT_EQ(fresh.substr(fresh.size() - 2), "\n\n");

  // Four jobs are started and four finished. record_job_finished lowers the gauge itself, which is
  // why active_jobs is back at 0 below.
  for (int i = 0; i < 4; ++i) metrics::active_jobs.fetch_add(1);
  // Successes and failures go into the same histogram. Its buckets are cumulative with inclusive
  // bounds: 0.0004 falls under 0.1, 2.5 counts in le="2.5" and makes 2, 50 makes 3 at le="60", and
  // 400 appears only in +Inf as the fourth. The sum 452.5004 is printed with three decimals as
  // 452.500.
  metrics::record_job_finished(true, 50.0);
  metrics::record_job_finished(false, 2.5);
  metrics::record_job_finished(false, 400.0);
  metrics::record_job_finished(true, 0.0004);
  metrics::set_queue_length("q:a", 3);
  // A second value for the same queue replaces the first: the text shows 7, not 10.
  metrics::set_queue_length("q:a", 7);
  metrics::set_queue_length("q:b", 1);
  std::string t = metrics::render_prometheus();
  for (const char* line : {
           "gridwell_core_active_jobs 0\n",
           "gridwell_core_processed_jobs_total 2\n",
           "gridwell_core_failed_jobs_total 2\n",
           "gridwell_core_processing_duration_seconds_bucket{le=\"0.1\"} 1\n",
           "gridwell_core_processing_duration_seconds_bucket{le=\"1\"} 1\n",
           "gridwell_core_processing_duration_seconds_bucket{le=\"2.5\"} 2\n",
           "gridwell_core_processing_duration_seconds_bucket{le=\"30\"} 2\n",
           "gridwell_core_processing_duration_seconds_bucket{le=\"60\"} 3\n",
           "gridwell_core_processing_duration_seconds_bucket{le=\"300\"} 3\n",
           "gridwell_core_processing_duration_seconds_bucket{le=\"+Inf\"} 4\n",
           "gridwell_core_processing_duration_seconds_sum 452.500\n",
           "gridwell_core_processing_duration_seconds_count 4\n",
           "gridwell_core_queue_length{queue=\"q:a\"} 7\n",
           "gridwell_core_queue_length{queue=\"q:b\"} 1\n",
       })
    EXPECT_NE(t.find(line), std::string::npos) << "missing " << line << "in\n" << t;
  // The placeholder line disappears once a queue length has been recorded.
  EXPECT_EQ(t.find("not yet collected"), std::string::npos);
}

TEST(HealthEndpoint, AnswersProbesAndStopsOnTheFlag) {
  unsigned short port = free_port();
  // Declared before the future, so it is destroyed after it: the server thread holds a reference
  // to the flag.
  ShutdownFlag flag;
  // The future of std::async waits for its thread when destroyed. The checks before the shutdown
  // request are therefore EXPECTs; an early return from an ASSERT would wait for a server nobody
  // had told to stop.
  auto server = std::async(std::launch::async, [&] { return run_health_server("127.0.0.1:" + std::to_string(port), flag); });
  std::string ok = http(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain\r\n"), std::string::npos) << ok;
  EXPECT_EQ(body_of(ok), "OK");
  // A trailing slash and a method other than GET are accepted.
  EXPECT_EQ(body_of(http(port, "POST /health/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n")), "OK");
  std::string m = http(port, "GET /metrics/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(m.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(m.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << m;
  EXPECT_NE(body_of(m).find("# TYPE gridwell_core_active_jobs gauge\n"), std::string::npos) << m;
  // Beyond that slash the match is exact: case counts, and a query string makes the path unknown.
  for (const char* target : {"/Health", "/metrics?x=1", "/"}) {
    std::string nf = http(port, std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(nf.rfind("HTTP/1.1 404", 0), 0u) << target << ": " << nf;
    EXPECT_EQ(body_of(nf), "Not Found");
  }
  // A client that sends half a request and goes away does not stop the server.
  EXPECT_EQ(http(port, "GET /hea"), "");
  EXPECT_EQ(body_of(http(port, "GET /health HTTP/1.1\r\n\r\n")), "OK");
  // The time is measured from just before the request. The 3 s wait below only bounds the test;
  // the limit being checked is 1500 ms.
  auto asked = std::chrono::steady_clock::now();
  flag.request_shutdown();
  ASSERT_EQ(server.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  // Stopping on the flag is a normal end and gives an ok status.
  EXPECT_TRUE(server.get().ok());
}

TEST(HealthEndpoint, FallbackAndBindFailure) {
  // The port is taken on every interface: the given address and the loopback fallback both fail.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0 from the initialisation, so the system picks a port; getsockname reads back
  // which one.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(fd, 1);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  ShutdownFlag flag;
  // Called directly, without a thread, because a failed bind must return by itself. The socket
  // above has to stay open until then, or the fallback could bind and the call would keep serving.
  Status st = run_health_server("0.0.0.0:" + port, flag);
  close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("Failed to bind health server to 127.0.0.1:" + port + ": ", 0), 0u)
      << st.error().message();
  // A host that does not resolve falls back to the loopback interface on the same port.
  unsigned short p2 = free_port();
  flag.request_shutdown();  // set before the start: binds, then stops at once
  EXPECT_TRUE(run_health_server("no-such-host.invalid:" + std::to_string(p2), flag).ok());
}

TEST(BatchMode, ConvertsOneFileAndRefusesMissingInput) {
  const std::string dir = temp_dir();
  std::ofstream(dir + "/in.csv") << "name,amount\nAlpha,10.5\nBeta,20\n";
  // The test does not create the out directory; the run has to provide it. The result is read back
  // as sheet_0.csv.
  auto r = run_batch(R"({"read":{"format":"csv"},"write":{"format":"csv"}})", dir + "/in.csv", dir + "/out");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto report = nlohmann::json::parse(*r);
  EXPECT_EQ(report["status"], "success");
  std::ifstream f(dir + "/out/sheet_0.csv");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string csv((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(csv.find("Alpha"), std::string::npos) << csv;
  EXPECT_NE(csv.find("Beta"), std::string::npos) << csv;

  // The core's error is wrapped: the message starts with the batch prefix and carries the core's
  // own text, path included, further on.
  auto missing = run_batch("{}", dir + "/nope.csv", dir + "/out");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("Ошибка выполнения core_execute: ", 0), 0u);
  EXPECT_NE(missing.error().message().find("File not found: " + dir + "/nope.csv"), std::string::npos);
  // The input exists this time, so the refusal comes from the config and not from a missing file.
  std::ofstream(dir + "/x.csv") << "a\n1\n";
  auto bad_config = run_batch("", dir + "/x.csv", dir + "/out");
  ASSERT_FALSE(bad_config.ok());
  EXPECT_NE(bad_config.error().message().find("JSON error"), std::string::npos) << bad_config.error().message();
  fs::remove_all(dir);
}

// The check goes by where a path really leads, not by its text. root/job/../../elsewhere/x starts
// with the allowed root, but the two .. steps climb out of job and then root, ending in elsewhere.
// The link row needs a real symbolic link on disk, so the tree is built first.
TEST(JobPaths, ConfinedToTheAllowedDirectories) {
  const std::string dir = temp_dir();
  fs::create_directories(dir + "/root/job");
  fs::create_directories(dir + "/elsewhere");
  fs::create_directory_symlink(dir + "/elsewhere", dir + "/root/link");
  const std::vector<std::string> allowed = {dir + "/root"};
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {dir + "/root/job/input.csv", true},
      {dir + "/root/job/out/data", true},  // need not exist yet
      {dir + "/root/job/../../elsewhere/x", false},
      {dir + "/root/link/x", false},  // a symbolic link out of the root
      {dir + "/root", false},         // the root itself is no job's directory
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_allowed(c.path, allowed), c.ok) << c.path;
  // The list must hold at least one directory for the confinement to apply.
  EXPECT_TRUE(path_allowed("/etc/passwd", {})) << "an empty list confines nothing";
  fs::remove_all(dir);
}

TEST(ServiceRecords, PollerStatsAndHeartbeat) {
  {
    // A null first argument is enough because nothing is polled here. The wait of 0 is raised to 1
    // second.
    QueuePoller p(nullptr, 0);
    EXPECT_EQ(p.wait_secs(), 1u);
    // stats() hands out the live counters, so changes made through it show up in stats_json; the
    // untouched messages_received stays 0.
    p.stats().total_polls += 3;
    p.stats().parse_errors += 1;
    EXPECT_EQ(p.stats_json(), R"({"total_polls":3,"messages_received":0,"parse_errors":1})");
  }
  ServiceConfig cfg;
  cfg.performance.max_concurrent_files = 3;
  // The spaces show that the host name is taken as it stands, unlike the trimmed transport
  // variables.
  setenv("HOSTNAME", " box-1 ", 1);
  // The record is written by the worker and read by the queue library's parser, so a field renamed
  // on one side only would fail here.
  auto hb = queue::parse_heartbeat(heartbeat_json("redis", cfg));
  // Cleared before the ASSERT, so that a failure does not leak the variable into later tests.
  unsetenv("HOSTNAME");
  ASSERT_TRUE(hb.ok()) << hb.error().message();
  EXPECT_EQ(hb->transport, "redis");
  EXPECT_EQ(hb->host, " box-1 ");
  // The id is the host, a dash and the process id, so two workers on one host differ.
  EXPECT_EQ(hb->worker_id, " box-1 -" + std::to_string(getpid()));
  EXPECT_EQ(hb->version, "0.3.5");
  // The advertised capacity is max_concurrent_files.
  EXPECT_EQ(hb->capacity, 3u);
  EXPECT_EQ(hb->queues, input_queues(cfg.queues));
}

// Nothing is expected to listen on the chosen port, so with two tasks the connections fail, and
// with zero no task starts. Either way the service must end by itself with exit code 1 instead of
// idling.
TEST(ServiceRun, EndsWithAnErrorWhenNoWorkerTaskRuns) {
  ServiceConfig cfg;
  cfg.health.enabled = false;
  cfg.transport = TransportConfig{"redis", RedisConfig{"127.0.0.1", free_port(), std::nullopt, std::nullopt, 0, 2},
                                  std::nullopt};
  for (size_t tasks : {size_t{2}, size_t{0}}) {
    cfg.performance.max_concurrent_files = tasks;
    // A fresh flag for each round. The test never sets it, so finding it set afterwards shows that
    // the service requested the shutdown itself.
    ShutdownFlag flag;
    auto run = std::async(std::launch::async, [&] { return run_service(cfg, flag); });
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << tasks << " tasks: the service kept running";
    EXPECT_EQ(run.get(), 1);
    EXPECT_TRUE(flag.is_shutdown_requested());
  }
}

}  // namespace
}  // namespace gw::worker
