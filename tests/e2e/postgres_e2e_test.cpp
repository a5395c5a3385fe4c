// gridwell-api against a real PostgreSQL server started for the test on a private loopback port:
// schema and migrations, the masked connection string, and two processes starting together.
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using namespace e2e;

long pg_count(const std::string& url, const std::string& sql) {
  const std::string v = pg_value(url, sql);
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return !v.empty() && *end == '\0' ? n : -1;
}

class PostgresE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir("pg");
    ASSERT_FALSE(dir.empty());
    // A test that needs the server fails when it cannot start; it never skips.
    std::string why = pg.start(dir + "/pg", "s3cr3t-pw");
    ASSERT_EQ(why, "") << "PostgreSQL could not be started";
    url = pg.url();
  }
  void TearDown() override {
    pg.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir, url;
  LocalPostgres pg;
};

TEST_F(PostgresE2E, MigratesOnceWithTwoProcessesStartingTogether) {
  unsigned short pa = free_port(), pb = free_port();
  auto env = [&](unsigned short port) {
    return std::map<std::string, std::string>{{"SERVER_HOST", "127.0.0.1"},
                                              {"SERVER_PORT", std::to_string(port)},
                                              {"DB_DRIVER", "POSTGRES"},  // compared in lower case
                                              {"DATABASE_URL", url}};
  };
  ApiProcess a, b;
  ASSERT_TRUE(a.start(dir, env(pa)));
  ASSERT_TRUE(b.start(dir, env(pb)));
  ASSERT_TRUE(a.wait_ready(pa)) << a.output();
  ASSERT_TRUE(b.wait_ready(pb)) << b.output();

  auto h = http_request(pa, "GET", "/health");
  EXPECT_EQ(nlohmann::json::parse(h.body)["components"]["database"], "OK");
  std::string logs = a.output() + b.output();
  EXPECT_NE(logs.find("driver=postgres dsn=postgres://postgres:***@127.0.0.1:"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("s3cr3t-pw"), std::string::npos) << "the password must never be logged";

  for (auto* p : {&a, &b}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), std::optional<int>(0)) << p->output();
  }
  EXPECT_EQ(pg_count(url, "SELECT COUNT(*) FROM app_migrations"), 16);
  EXPECT_EQ(pg_count(url, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'public'"), 30);
  EXPECT_EQ(pg_count(url, "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'users' AND "
                          "column_name IN ('converter_backend_id', 'webhook_disabled')"),
            2);

  // A later start records nothing new. The PostgreSQL address alone selects PostgreSQL.
  ApiProcess again;
  auto dsn_only = env(pa);
  dsn_only.erase("DB_DRIVER");
  ASSERT_TRUE(again.start(dir, dsn_only));
  ASSERT_TRUE(again.wait_ready(pa)) << again.output();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), std::optional<int>(0));
  EXPECT_NE(again.output().find("driver=postgres dsn=postgres://postgres:***@127.0.0.1:"), std::string::npos)
      << again.output();
  EXPECT_EQ(again.output().find("схемная миграция"), std::string::npos);
}

TEST_F(PostgresE2E, UnreachableServerEndsTheStart) {
  unsigned short port = free_port();
  ApiProcess p;
  std::string wrong = url;
  wrong.replace(wrong.find("s3cr3t-pw"), 9, "wrong-pw");
  ASSERT_TRUE(p.start(dir, {{"SERVER_HOST", "127.0.0.1"},
                            {"SERVER_PORT", std::to_string(port)},
                            {"DB_DRIVER", "postgres"},
                            {"DB_DSN", wrong}}));
  EXPECT_EQ(p.wait_exit(), std::optional<int>(1));
  EXPECT_NE(p.output().find("DB Init Error: "), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("wrong-pw"), std::string::npos);
}

}  // namespace
