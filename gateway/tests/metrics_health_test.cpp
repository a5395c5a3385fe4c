// Metrics exposition and counters; health and readiness answers; the core ping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/server.h"
#include "app/startup.h"
#include "convert/core_bridge.h"
#include "metrics/metrics.h"
#include "test_support.h"
#include "util/log.h"

namespace {

using namespace gw;
using nlohmann::json;

TEST(Metrics, ExpositionAndBuckets) {
  metrics::reset_for_tests();
  metrics::inc_jobs("completed");  // before Init: nothing happens
  metrics::init();
  std::string first = metrics::expose();
  EXPECT_NE(first.find("converter_active_jobs 0\n"), std::string::npos);
  EXPECT_NE(first.find("converter_file_size_bytes_count 0\n"), std::string::npos);
  EXPECT_EQ(first.find("converter_jobs_total"), std::string::npos);
  EXPECT_EQ(first.find("converter_analyze_total"), std::string::npos);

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
  EXPECT_NE(out.find("converter_jobs_total{status=\"completed\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("converter_analyze_total{kind=\"analyze\",status=\"success\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("converter_active_jobs 1\n"), std::string::npos);
  EXPECT_LT(out.find("converter_active_jobs"), out.find("converter_analyze_total"));
  EXPECT_LT(out.find("converter_file_size_bytes"), out.find("converter_jobs_total"));
  metrics::dec_active();

  auto a = std::async(std::launch::async, [] { return &metrics::rejection_counter("size"); });
  auto b = std::async(std::launch::async, [] { return &metrics::rejection_counter("size"); });
  EXPECT_EQ(a.get(), b.get());
}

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
  EXPECT_EQ(health(*s, "203.0.113.7"), json({{"status", "online"}}));
  auto d = health(*s, "127.0.0.1");
  EXPECT_EQ(d["components"]["database"], "OK");
  EXPECT_EQ(d["components"]["rust_dll"], "OK");
  EXPECT_EQ(d["components"]["queue_transport"], "disabled");
  EXPECT_FALSE(d.contains("worker"));
  ASSERT_TRUE(s->slots->try_acquire());
  ASSERT_TRUE(s->slots->try_acquire());
  EXPECT_EQ(health(*s, "127.0.0.1")["components"]["active_slots"], 2);

  gwtest::reset_config({{"security.detailed_health_public", config::Value(true)}, {"app.temp_dir", config::Value(dir.path())}});
  EXPECT_TRUE(health(*s, "203.0.113.7").contains("components"));

  setenv("GW_STUB_CORE", "ping_bad", 1);
  EXPECT_EQ(health(*s, "127.0.0.1")["components"]["rust_dll"], "Error");
  db::set_shared(nullptr, "sqlite");
  EXPECT_EQ(health(*s, "127.0.0.1")["components"]["database"], "Error");
  auto ready = gwtest::make_request("GET", "/ready");
  EXPECT_EQ(json::parse(app::handle_ready(ready).body), json({{"status", "ready"}}));
}

TEST_F(HealthTest, LowAndUnknownFreeSpace) {
  gwtest::TempDir dir;
  std::atomic<int> runs{0};
  gwtest::reset_config({{"app.temp_dir", config::Value(dir.path())}, {"app.min_free_space_mb", config::Value(int64_t{1} << 40)}});
  auto s = app::new_server({nullptr, "sqlite"});
  s->emergency_housekeeping = [&] { ++runs; };
  health(*s, "127.0.0.1");
  for (int i = 0; i < 100 && runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runs, 1) << "below the minimum: one emergency run";

  // A free-space query that fails is reported as unknown and starts nothing.
  EXPECT_FALSE(app::get_free_space_mb(dir.path() + "/missing/deeper"));
  gwtest::reset_config({{"app.temp_dir", config::Value(dir.path() + "/missing")}, {"app.min_free_space_mb", config::Value(int64_t{1} << 40)}});
  auto d = health(*s, "127.0.0.1");
  EXPECT_EQ(d["components"]["disk_free_mb"], -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs, 1);
}

TEST_F(HealthTest, CorePingTexts) {
  EXPECT_TRUE(convert::ping_core().ok());
  setenv("GW_STUB_CORE", "ping_bad", 1);
  EXPECT_EQ(convert::ping_core().error().message(), "rust library returned unexpected response: PONG");
  setenv("GW_STUB_CORE", "ping_null", 1);
  EXPECT_EQ(convert::ping_core().error().message(), "rust library returned nil pointer");
  setenv("GW_STUB_CORE", "run_error", 1);
  EXPECT_EQ(convert::convert_in_core("{}", "in", "out"), R"({"status":"error","msg":"stub core failure"})");
}

TEST(Startup, ListenAddressAndDirectories) {
  struct Case {
    std::map<std::string, config::Value> file;
    const char* addr;
  };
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
  EXPECT_EQ(app::working_dirs(), (std::vector<std::string>{"./temp", "logs"}));
  gwtest::reset_config({{"server.log_file", config::Value(std::string("server.log"))},
                        {"app.db_path", config::Value(std::string("data/x.db"))},
                        {"app.temp_dir", config::Value(std::string("."))}});
  EXPECT_EQ(app::working_dirs(), (std::vector<std::string>{"data"}));
}

}  // namespace
