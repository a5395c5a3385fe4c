// Metrics exposition and counters; health and readiness answers; the core ping.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <future>

#include "app/server.h"
#include "app/startup.h"
#include "convert/core_bridge.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "test_support.h"
#include "util/log.h"

namespace {

using namespace gw;
using nlohmann::json;

TEST(Metrics, ExpositionAndBuckets) {
  // The counters belong to the process, so values left by other tests would spoil the exact
  // numbers below.
  metrics::reset_for_tests();
  metrics::inc_jobs("completed");  // before Init: nothing happens
  metrics::init();
  std::string first = metrics::expose();
  EXPECT_NE(first.find("converter_active_jobs 0\n"), std::string::npos);
  EXPECT_NE(first.find("converter_file_size_bytes_count 0\n"), std::string::npos);
  // A metric with labels has no line until one of its label sets is used, while the gauge and the
  // histogram show zeros from the start.
  EXPECT_EQ(first.find("converter_jobs_total"), std::string::npos);
  EXPECT_EQ(first.find("converter_analyze_total"), std::string::npos);

  // Buckets are cumulative and their upper bound is inclusive. 1024 falls in le="1024", 1025 first
  // appears in le="2048", and 2^30 lies above the bound 536870912, so it shows only in +Inf. That
  // gives the counts 1, 2, 2 and 3.
  metrics::observe_file_size(1024);
  metrics::observe_file_size(1025);
  metrics::observe_file_size(int64_t{1} << 30);
  metrics::inc_jobs("completed");
  metrics::inc_jobs("completed");
  metrics::inc_analyze("analyze", "success");
  metrics::inc_active();
  metrics::init();  // a second Init keeps the values
  std::string out = metrics::expose();
  EXPECT_NE(out.find("converter_file_size_bytes_bucket{le=\"1024\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("converter_file_size_bytes_bucket{le=\"2048\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("converter_file_size_bytes_bucket{le=\"536870912\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("converter_file_size_bytes_bucket{le=\"+Inf\"} 3\n"), std::string::npos);
  // Two, not three: the call made before init left no trace.
  EXPECT_NE(out.find("converter_jobs_total{status=\"completed\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("converter_analyze_total{kind=\"analyze\",status=\"success\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("converter_active_jobs 1\n"), std::string::npos);
  // Metric names come out in alphabetical order.
  EXPECT_LT(out.find("converter_active_jobs"), out.find("converter_analyze_total"));
  EXPECT_LT(out.find("converter_file_size_bytes"), out.find("converter_jobs_total"));
  // Brings the gauge back to zero for whatever runs next in this process.
  metrics::dec_active();

  // Two threads may ask for the same label at once and must get the same object. Were a second
  // counter made in the race, increments would be split between the two. The addresses are
  // compared, so the returned reference must point to the stored counter.
  auto a = std::async(std::launch::async, [] { return &metrics::rejection_counter("size"); });
  auto b = std::async(std::launch::async, [] { return &metrics::rejection_counter("size"); });
  EXPECT_EQ(a.get(), b.get());
}

// Health answers depend on state shared by the process: the log capture, the variable that steers
// the stub core, and the shared database. Both ends of a test put these back, so a test that stops
// at a failed ASSERT does not affect the next one.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture_for_tests(true);
    unsetenv("GW_STUB_CORE");
  }
  void TearDown() override {
    unsetenv("GW_STUB_CORE");
    log::capture_for_tests(false);
    db::set_shared(nullptr, "sqlite");
  }
  // Calls the handler directly, without the server's chain, so the client address has to be filled
  // in by hand. The handler's inputs are read from the server at each call, which lets a test
  // replace one of them in between.
  json health(app::Server& s, const std::string& client) {
    auto req = gwtest::make_request("GET", "/health", client + ":1");
    req.client_ip = client;
    return json::parse(app::handle_health({s.slots, s.emergency_housekeeping, s.jobs}, req).body);
  }
};

TEST_F(HealthTest, PublicAndDetailedAnswers) {
  gwtest::TempDir dir;
  gwtest::reset_config({{"app.temp_dir", config::Value(dir.path())}});
  auto pool = gwtest::schema_pool(dir.path());
  db::set_shared(pool, "sqlite");
  auto s = app::new_server({pool, "sqlite"});
  // An outside address learns only that the service is online; the loopback client gets the
  // components.
  EXPECT_EQ(health(*s, "203.0.113.7"), json({{"status", "online"}}));
  auto d = health(*s, "127.0.0.1");
  EXPECT_EQ(d["components"]["database"], "OK");
  EXPECT_EQ(d["components"]["rust_dll"], "OK");
  EXPECT_EQ(d["components"]["queue_transport"], "disabled");
  EXPECT_FALSE(d.contains("worker"));
  // Slots are taken straight from the server's own pool and kept, so the next report must count
  // two.
  ASSERT_TRUE(s->slots->try_acquire());
  ASSERT_TRUE(s->slots->try_acquire());
  EXPECT_EQ(health(*s, "127.0.0.1")["components"]["active_slots"], 2);

  // With this setting the same outside address as above gets the detailed report.
  gwtest::reset_config({{"security.detailed_health_public", config::Value(true)}, {"app.temp_dir", config::Value(dir.path())}});
  EXPECT_TRUE(health(*s, "203.0.113.7").contains("components"));

  // The stub core reads the variable when it is called, so setting it after the server was built
  // still takes effect.
  setenv("GW_STUB_CORE", "ping_bad", 1);
  EXPECT_EQ(health(*s, "127.0.0.1")["components"]["rust_dll"], "Error");
  // The server was built with the pool and the test still holds it, yet the report turns to Error:
  // the database check goes by the shared pool.
  db::set_shared(nullptr, "sqlite");
  EXPECT_EQ(health(*s, "127.0.0.1")["components"]["database"], "Error");
  auto ready = gwtest::make_request("GET", "/ready");
  // Core and database are both failing at this point, and readiness does not depend on either.
  EXPECT_EQ(json::parse(app::handle_ready(ready).body), json({{"status", "ready"}}));
}

TEST_F(HealthTest, LowAndUnknownFreeSpace) {
  gwtest::TempDir dir;
  // Emergency runs start on threads of their own; each one counts itself and says so.
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  auto counted = [&] {
    // Runs come from other threads, so the count changes only under the mutex that the waiting
    // side also holds when it tests it.
    std::lock_guard lk(mu);
    ++runs;
    cv.notify_all();
  };
  auto runs_reach = [&](int n) {
    std::unique_lock lk(mu);
    // The predicate makes this correct even if the run has finished before the wait begins: the
    // count is tested first, and a notification sent earlier is not needed.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return runs >= n; });
  };
  // A minimum of 2^40 MB is more than a disk offers, so every readable figure counts as too low,
  // whatever machine runs the test.
  const config::Value low(int64_t{1} << 40);
  gwtest::reset_config({{"app.temp_dir", config::Value(dir.path())}, {"app.min_free_space_mb", low}});
  auto s = app::new_server({nullptr, "sqlite"});
  // Replaced after the server is built; the next health call picks it up.
  s->emergency_housekeeping = counted;
  health(*s, "127.0.0.1");
  ASSERT_TRUE(runs_reach(1)) << "below the minimum: one emergency run";

  // A free-space query that fails is reported as unknown and starts nothing: a thread it started would
  // start before the one the next readable low figure starts, which is waited for instead of a pause.
  EXPECT_FALSE(app::get_free_space_mb(dir.path() + "/missing/deeper"));
  gwtest::reset_config({{"app.temp_dir", config::Value(dir.path() + "/missing")}, {"app.min_free_space_mb", low}});
  auto d = health(*s, "127.0.0.1");
  // Shown as -1, which is below the minimum as a number, so the handler has to tell unknown from
  // low before it compares.
  EXPECT_EQ(d["components"]["disk_free_mb"], -1);
  gwtest::reset_config({{"app.temp_dir", config::Value(dir.path())}, {"app.min_free_space_mb", low}});
  health(*s, "127.0.0.1");
  ASSERT_TRUE(runs_reach(2));
  // The lock is needed for the last read too, as a late run could still be writing the count.
  std::lock_guard lk(mu);
  EXPECT_EQ(runs, 2) << "the unknown figure started a run";
}

// One GET on a fresh loopback connection; the whole answer as received within 10 s.
std::string http_get_raw(unsigned short port, const std::string& path, const std::string& extra_fields = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection gives an empty answer, and the JSON parsing in the tests then throws, so
  // it cannot pass for a valid reply.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  // The extra fields are inserted as they stand, so each must bring its own line end. "Connection:
  // close" makes the server close after its answer, and that close is what ends the reading loop
  // below.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra_fields + "Connection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  pollfd pf{fd, POLLIN, 0};
  // Each wait for more bytes gets ten seconds anew. A timeout, a close or an error ends the loop,
  // and what has arrived so far is returned.
  while (::poll(&pf, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The answer's body ("" when none comes).
std::string http_get(unsigned short port, const std::string& path) {
  std::string out = http_get_raw(port, path);
  size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// The member names of an object and of its components, values aside.
std::vector<std::string> shape(const json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  if (j.contains("components")) {
    for (auto it = j["components"].begin(); it != j["components"].end(); ++it) keys.push_back("components." + it.key());
  }
  return keys;
}

// Through the real server with one I/O thread: the detailed report answered on that thread has
// the fields of the handler's own; while a transaction holds the database, the report waits on a
// handler thread for its ping and the I/O thread goes on serving.
TEST_F(HealthTest, ServedOnTheIOThreadAndUnderAStalledDatabase) {
  gwtest::TempDir dir;
  gwtest::reset_config({{"app.temp_dir", config::Value(dir.path())}});
  auto pool = gwtest::schema_pool(dir.path());
  db::set_shared(pool, "sqlite");
  auto s = app::new_server({pool, "sqlite"});
  // Without the probe the server could not tell which requests to answer on the I/O thread, and
  // the rest of the test would prove nothing about it.
  ASSERT_TRUE(s->inline_probe);
  http::ServerOptions o;
  // Port 0 lets the system choose a free port; server.port() gives the real one once listen has
  // succeeded.
  o.address = "127.0.0.1:0";
  // With a single I/O thread, one blocking call on it would stop every connection, so the answers
  // given during the stall prove that it stays free.
  o.io_threads = 1;
  o.workers = 4;
  http::HttpServer server(o, s->handler, s->inline_probe);
  ASSERT_TRUE(server.listen().ok());
  server.start();

  const json direct = health(*s, "127.0.0.1");
  json served = json::parse(http_get(server.port(), "/health"));
  EXPECT_EQ(shape(served), shape(direct));
  EXPECT_EQ(served["components"]["database"], "OK");
  EXPECT_EQ(served["components"]["rust_dll"], "OK");
  EXPECT_EQ(json::parse(http_get(server.port(), "/ready")), json({{"status", "ready"}}));

  // From here until the commit the database is held, and the ping inside the next detailed report
  // cannot finish.
  auto tx = pool->begin();
  ASSERT_TRUE(tx.ok());
  // Runs on its own thread because the request blocks; the main thread must stay free to send the
  // other requests and to commit.
  auto waiting = std::async(std::launch::async, [&] { return http_get(server.port(), "/health"); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the ping waits for the transaction";
  EXPECT_EQ(json::parse(http_get(server.port(), "/ready")), json({{"status", "ready"}}));
  EXPECT_EQ(json::parse(http_get(server.port(), "/api/v1/stats"))["healthy"], true);
  // The transaction must end before waiting.get(); the other way round, the report would wait for
  // the commit and the test for the report, until the client's own timeout.
  ASSERT_TRUE((*tx)->commit().ok());
  tx->reset();
  json late = json::parse(waiting.get());
  EXPECT_EQ(shape(late), shape(direct));
  EXPECT_EQ(late["components"]["database"], "OK");
  EXPECT_TRUE(server.shutdown(std::chrono::seconds(5)).ok());
}

// The head of an answer as sent, field by field in order, through the real server: the security
// fields stand after the request id, and the strict-transport guard further out replaces three of
// them, which then move behind it, as each would if set one by one.
TEST_F(HealthTest, AnswerHeadFieldsInOrder) {
  const std::string csp =
      "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
      "'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src 'self'; frame-src 'self'; "
      "frame-ancestors 'none'; base-uri 'self';";
  struct Case {
    std::map<std::string, config::Value> settings;
    std::string path, extra;
    std::vector<std::string> head;  // the status line, then each field; "ID" stands for the request id
  };
  // The second case sets a strict-transport age and claims HTTPS through the forwarded field.
  // X-Frame-Options, Permissions-Policy and the content policy keep their places, while
  // X-XSS-Protection, X-Content-Type-Options and Referrer-Policy move behind them, just before
  // Strict-Transport-Security. The comparison is exact, including upper and lower case.
  const std::vector<Case> cases = {
      {{},
       "/health",
       "",
       {"HTTP/1.1 200 OK", "Content-Type: application/json; charset=UTF-8", "X-Request-Id: ID",
        "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY", "X-XSS-Protection: 1; mode=block",
        "Referrer-Policy: strict-origin-when-cross-origin",
        "Permissions-Policy: geolocation=(), microphone=(), camera=()", csp, "Connection: close"}},
      {{{"security.hsts_max_age_seconds", config::Value(int64_t{600})}},
       "/ready",
       "X-Forwarded-Proto: https\r\n",
       {"HTTP/1.1 200 OK", "Content-Type: application/json; charset=UTF-8", "X-Request-Id: ID",
        "X-Frame-Options: DENY", "Permissions-Policy: geolocation=(), microphone=(), camera=()", csp,
        "X-XSS-Protection: 1; mode=block", "X-Content-Type-Options: nosniff",
        "Referrer-Policy: strict-origin-when-cross-origin", "Strict-Transport-Security: max-age=600; includeSubdomains",
        "Connection: close"}},
  };
  for (const auto& c : cases) {
    gwtest::TempDir dir;
    auto settings = c.settings;
    // emplace adds the directory only if the case has not set one itself.
    settings.emplace("app.temp_dir", config::Value(dir.path()));
    gwtest::reset_config(settings);
    auto pool = gwtest::schema_pool(dir.path());
    db::set_shared(pool, "sqlite");
    auto s = app::new_server({pool, "sqlite"});
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.io_threads = 1;
    o.workers = 2;
    http::HttpServer server(o, s->handler, s->inline_probe);
    ASSERT_TRUE(server.listen().ok());
    server.start();
    std::string raw = http_get_raw(server.port(), c.path, c.extra);
    EXPECT_TRUE(server.shutdown(std::chrono::seconds(5)).ok());
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    std::vector<std::string> head;
    // The end offset is that of the blank line's first line break, so the last field is still cut
    // out whole. After it pos stands at end + 2 and the loop stops.
    for (size_t pos = 0; pos < end;) {
      size_t eol = raw.find("\r\n", pos);
      head.push_back(raw.substr(pos, eol - pos));
      pos = eol + 2;
    }
    ASSERT_GE(head.size(), 2u);
    // The length comes last and varies with the body, so it is taken off and checked against the
    // bytes that really follow the blank line: all of them, less the head and the four characters
    // of the separator.
    std::string length = head.back();
    head.pop_back();
    EXPECT_EQ(length, "Content-Length: " + std::to_string(raw.size() - end - 4)) << c.path;
    for (auto& line : head) {
      // 14 characters of name and separator plus 36 of id. An id of another length is not
      // replaced, and the comparison below then fails.
      if (line.rfind("X-Request-Id: ", 0) == 0 && line.size() == 14 + 36) line = "X-Request-Id: ID";
    }
    EXPECT_EQ(head, c.head) << c.path;
  }
}

// The stub core chooses its behaviour by the variable, so each setting gives one outcome: a wrong
// reply, a null pointer, a failed run.
TEST_F(HealthTest, CorePingTexts) {
  EXPECT_TRUE(convert::ping_core().ok());
  setenv("GW_STUB_CORE", "ping_bad", 1);
  EXPECT_EQ(convert::ping_core().error().message(), "rust library returned unexpected response: PONG");
  setenv("GW_STUB_CORE", "ping_null", 1);
  EXPECT_EQ(convert::ping_core().error().message(), "rust library returned nil pointer");
  setenv("GW_STUB_CORE", "run_error", 1);
  // A failure inside the core is not raised as an error here; its JSON text is handed to the
  // caller as it is.
  EXPECT_EQ(convert::convert_in_core("{}", "in", "out"), R"({"status":"error","msg":"stub core failure"})");
}

TEST(Startup, ListenAddressAndDirectories) {
  struct Case {
    std::map<std::string, config::Value> file;
    const char* addr;
  };
  // The port may be text or a number. A text port with a leading colon does not get a second one,
  // an IPv6 host is put in brackets, blanks around the host are trimmed, and a blank port falls
  // back to 11878.
  const Case cases[] = {
      {{}, ":11878"},
      {{{"server.port", config::Value(std::string(":8080"))}}, ":8080"},
      {{{"server.host", config::Value(std::string("::1"))}, {"server.port", config::Value(int64_t{9000})}}, "[::1]:9000"},
      {{{"server.host", config::Value(std::string(" 127.0.0.1 "))}, {"server.port", config::Value(std::string(" "))}},
       "127.0.0.1:11878"},
  };
  for (const auto& c : cases) {
    gwtest::reset_config(c.file);
    EXPECT_EQ(app::listen_addr(), c.addr);
  }
  gwtest::reset_config({{"server.log_file", config::Value(std::string("logs/server.log"))},
                        {"app.db_path", config::Value(std::string("converter.db"))}});
  // The directory of the log file is listed, while a database path without a directory part adds
  // nothing. The temp directory is the default one.
  EXPECT_EQ(app::working_dirs(), (std::vector<std::string>{"./temp", "logs"}));
  gwtest::reset_config({{"server.log_file", config::Value(std::string("server.log"))},
                        {"app.db_path", config::Value(std::string("data/x.db"))},
                        {"app.temp_dir", config::Value(std::string("."))}});
  // A bare log file name and a temp directory of "." both stand for the current directory, which
  // needs no creating, so only the database's directory is left.
  EXPECT_EQ(app::working_dirs(), (std::vector<std::string>{"data"}));
}

}  // namespace
