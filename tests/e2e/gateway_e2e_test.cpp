// gridwell-api as a process: start-up on defaults, the answers of the frame's endpoints, refusals
// of the middleware chain, configuration precedence, graceful and forced shutdown, migrations.
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using namespace e2e;
using nlohmann::json;

class GatewayE2E : public ApiTest {
 protected:
  GatewayE2E() : ApiTest("api") {}
};

int count_rows(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  int n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

bool exec_sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

std::string fmt_hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// A directory the service creates with mode 0750, as the file-creation mask of the user running
// the tests lets it be (umask 077 leaves 0700).
std::filesystem::perms created_dir_perms() {
  return static_cast<std::filesystem::perms>(0750 & ~process_umask()) & std::filesystem::perms::all;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// Nothing configured at all: every interface, port 11878, SQLite file with WAL, temp dir created.
// The service runs in a network namespace of its own, so another process holding 11878 on this
// machine does not matter.
TEST_F(GatewayE2E, StartsOnDefaultsAndServesTheFrameEndpoints) {
  PrivateNetwork net;
  if (net.needs_root()) GTEST_SKIP() << net.error();
  ASSERT_TRUE(net.ok()) << net.error();
  ApiProcess p;
  port = 11878;
  ASSERT_TRUE(p.start(dir, {}));
  ASSERT_TRUE(p.wait_ready(port)) << p.output();
  std::string out = p.output();
  EXPECT_NE(out.find("Notice: config.yaml not found, using defaults"), std::string::npos);
  EXPECT_NE(out.find("[init] DB opened driver=sqlite dsn=./converter.db"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/temp"));
  EXPECT_EQ(std::filesystem::status(dir + "/temp").permissions() & std::filesystem::perms::all,
            created_dir_perms());
  EXPECT_TRUE(std::filesystem::exists(dir + "/converter.db-wal"));

  auto health = http_request(port, "GET", "/health");
  ASSERT_EQ(health.status, 200) << health.error;
  auto h = json::parse(health.body);
  EXPECT_EQ(h["status"], "online");
  EXPECT_EQ(h["components"]["database"], "OK");
  EXPECT_EQ(h["components"]["rust_dll"], "OK");
  EXPECT_EQ(h["components"]["redis"], "disabled");
  EXPECT_EQ(h["components"]["queue_transport_type"], "none");
  EXPECT_EQ(h["components"]["active_slots"], 0);
  EXPECT_GT(h["components"]["disk_free_mb"].get<int64_t>(), 0);
  EXPECT_TRUE(std::regex_match(h["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));

  auto ready = http_request(port, "GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(json::parse(ready.body), json({{"status", "ready"}}));

  auto metrics = http_request(port, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("converter_active_jobs 0"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("converter_file_size_bytes_bucket{le=\"+Inf\"} 0"), std::string::npos);
  EXPECT_EQ(metrics.body.find("converter_jobs_total"), std::string::npos);

  auto stats = http_request(port, "GET", "/api/v1/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body.substr(0, 15), "{\"active_jobs\":");  // members in name order
  auto s = json::parse(stats.body);
  // The start page's figures: nothing converted yet, the requests above counted.
  EXPECT_EQ(s["active_jobs"], 0);
  EXPECT_EQ(s["total_jobs"], 0);
  EXPECT_GE(s["total_requests"].get<int64_t>(), 4);
  EXPECT_EQ(s["version"], "0.3.5");
  EXPECT_EQ(s["healthy"], true);
  EXPECT_GE(s["uptime_seconds"].get<int64_t>(), 0);

  // Every answer carries the request id and the security headers; the client's id moves aside.
  auto withid = http_request(port, "GET", "/ready", {{"X-Request-Id", "abc"}});
  EXPECT_EQ(withid.headers["x-request-id"].size(), 36u);
  EXPECT_NE(withid.headers["x-request-id"], "abc");
  EXPECT_EQ(withid.headers["x-frame-options"], "DENY");
  EXPECT_EQ(withid.headers["x-content-type-options"], "nosniff");
  stop(p);
  EXPECT_NE(p.output().find("Shutdown signal received. Closing server..."), std::string::npos);
  EXPECT_NE(p.output().find("Server exited gracefully"), std::string::npos);
}

TEST_F(GatewayE2E, RouterRefusalsAndSizeLimits) {
  ApiProcess p;
  start(p, base_env());

  auto nf = http_request(port, "GET", "/no/such/path");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(json::parse(nf.body), json({{"error", "Not Found"}, {"message", "Not Found"}}));
  auto mna = http_request(port, "POST", "/health", {}, "x");
  EXPECT_EQ(mna.status, 405);
  EXPECT_EQ(json::parse(mna.body), json({{"error", "Method Not Allowed"}, {"message", "Method Not Allowed"}}));
  auto redirect = http_request(port, "GET", "/docs-site");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers["location"], "/docs-site/");

  // A 64 KiB job configuration header is read; a header block over the limit is refused with 431.
  std::string options(64 * 1024, 'a');
  auto big_ok = http_request(port, "GET", "/ready", {{"x-job-options", options}});
  EXPECT_EQ(big_ok.status, 200) << big_ok.error;
  std::string huge(1536 * 1024, 'b');
  auto too_big = http_request(port, "GET", "/ready", {{"x-job-options", huge}});
  EXPECT_EQ(too_big.status, 431) << too_big.error;

  // Body limit with defaults: 6 MB; a declared 7,340,032 bytes is refused before any handler.
  std::string body(7340032, 'z');
  auto r413 = http_request(port, "POST", "/api/v1/convert", {{"Content-Type", "application/octet-stream"}}, body);
  ASSERT_EQ(r413.status, 413) << r413.error;
  auto j = json::parse(r413.body);
  EXPECT_EQ(j["error"], "файл превышает лимит поставки: 5 МБ (загружено 7340032 байт)");
  EXPECT_EQ(j["limit_source"], "config");
  EXPECT_EQ(j["limit_mb"], 5);
  EXPECT_EQ(j["file_size_bytes"], 7340032);
  EXPECT_EQ(j["limit_size_bytes"], 5242880);
  EXPECT_EQ(r413.headers["x-request-id"].size(), 36u);
  EXPECT_EQ(r413.headers["x-frame-options"], "DENY");

  // The same with "Expect: 100-continue": refused without the body ever being sent.
  std::string head = "POST /api/v1/convert HTTP/1.1\r\nHost: x\r\nContent-Length: 7340032\r\nExpect: 100-continue\r\n\r\n";
  auto r413c = http_raw(port, head);
  EXPECT_EQ(r413c.status, 413) << r413c.error;

  // Without a declared length (chunked) the limit is met while the body is read: a form is refused
  // with the upload's own text, a raw body with the limit's, and the log line has the status sent.
  auto chunked = [](const std::string& ct, const std::string& payload) {
    std::string req = "POST /api/v1/convert HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + ct +
                      "\r\nx-job-options: {\"read\":{\"format\":\"csv\"}}\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < payload.size(); at += 1 << 20) {
      std::string piece = payload.substr(at, 1 << 20);
      req += fmt_hex(piece.size()) + "\r\n" + piece + "\r\n";
    }
    return req + "0\r\n\r\n";
  };
  std::string file(7 << 20, 'a');
  std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.csv\"\r\n\r\n" + file +
                     "\r\n--b--\r\n";
  auto form413 = http_raw(port, chunked("multipart/form-data; boundary=b", form));
  EXPECT_EQ(form413.status, 413) << form413.error;
  EXPECT_EQ(json::parse(form413.body, nullptr, false), json({{"error", "file size exceeds limit 5 MB"}})) << form413.body;
  auto raw413 = http_raw(port, chunked("text/csv", file));
  EXPECT_EQ(raw413.status, 413) << raw413.error;
  EXPECT_EQ(json::parse(raw413.body, nullptr, false), json({{"error", "request body exceeds limit 6 MB"}, {"message", "request body exceeds limit 6 MB"}}))
      << raw413.body;
  for (const auto* r : {&form413, &raw413}) {
    std::string id = r->headers.at("x-request-id");
    // Written before the answer leaves the server.
    EXPECT_NE(p.output().find("[" + id + "] 413 POST /api/v1/convert ("), std::string::npos) << p.output();
  }

  // The public analysis is routed: a body that is no workbook is refused as such.
  auto conv = http_request(port, "POST", "/api/v1/demo/analyze", {}, "data");
  EXPECT_EQ(conv.status, 422) << conv.body;
  stop(p);
}

TEST_F(GatewayE2E, RateLimitAndForwardedClientAddress) {
  ApiProcess p;
  Env env = base_env();
  env["SECURITY_RATE_LIMIT_BURST"] = "5";
  env["SECURITY_RATE_LIMIT_RPS"] = "0.5";
  start(p, env);
  // /health is never limited; /metrics is.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
  int ok = 0;
  HttpResult last;
  for (int i = 0; i < 6; ++i) {
    last = http_request(port, "GET", "/metrics");
    if (last.status == 200) ++ok;
  }
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.headers["retry-after"], "2");
  EXPECT_EQ(json::parse(last.body)["error"], "rate limit exceeded: повторите через ~2 с");
  EXPECT_EQ(last.headers["x-content-type-options"], "nosniff");

  // Loopback is a trusted proxy by default: the forwarded public client is the client. It gets
  // the public health answer, and the limiter keys on it, not on 127.0.0.1.
  auto pub = http_request(port, "GET", "/health", {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(json::parse(pub.body), json({{"status", "online"}}));
  EXPECT_EQ(http_request(port, "GET", "/metrics", {{"X-Forwarded-For", "203.0.113.7"}}).status, 200);
  stop(p);
}

TEST_F(GatewayE2E, TrustedProxiesSettingLimitsWhoMayForward) {
  ApiProcess p;
  Env env = base_env();
  env["SECURITY_TRUSTED_PROXIES"] = "10.0.0.0/16";  // too wide: refused, so nobody is trusted
  start(p, env);
  EXPECT_NE(p.output().find("слишком широкий диапазон (/16)"), std::string::npos) << p.output();
  auto r = http_request(port, "GET", "/health", {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_TRUE(json::parse(r.body).contains("components")) << "the loopback connection is the client";
  stop(p);
}

TEST_F(GatewayE2E, ConfigurationPrecedence) {
  unsigned short file_port = free_port();
  write_file(dir + "/config.yaml",
             "server:\n  port: " + std::to_string(file_port) +
                 "\napp:\n  temp_dir: ./from_file\nSecurity:\n  Rate_Limit_Burst: 2\n");
  ApiProcess p;
  Env env = base_env();         // SERVER_PORT beats the file's port
  env["APP_TEMP_DIR"] = "./from_env";  // no binding: never read
  start(p, env);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/from_file"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/from_env"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/temp"));
  EXPECT_EQ(http_request(file_port, "GET", "/ready").status, 0);
  // The file's burst (written with capitals) is in force over the default of 30.
  EXPECT_EQ(http_request(port, "GET", "/metrics").status, 200);
  EXPECT_EQ(http_request(port, "GET", "/metrics").status, 200);
  EXPECT_EQ(http_request(port, "GET", "/metrics").status, 429);
  stop(p);

  // An empty variable counts as absent: the file's port is used.
  ApiProcess q;
  ASSERT_TRUE(q.start(dir, {{"SERVER_HOST", "127.0.0.1"}, {"SERVER_PORT", ""}}));
  EXPECT_TRUE(q.wait_ready(file_port)) << q.output();
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait_exit(), std::optional<int>(0));
}

// A host name stands for every address it resolves to: under Debian's stock hosts file localhost
// is ::1 and 127.0.0.1, and a client may pick either.
TEST_F(GatewayE2E, ListensOnEveryAddressOfTheHostName) {
  if (!stock_hosts_in_effect()) GTEST_SKIP() << "no mount namespace for the stock hosts file on this machine";
  ApiProcess p;
  Env env = base_env();
  env["SERVER_HOST"] = "localhost";
  start(p, env);
  EXPECT_EQ(http_get_at("127.0.0.1", port, "/ready").status, 200);
  if (has_ipv6_loopback()) {
    EXPECT_EQ(http_get_at("::1", port, "/ready").status, 200) << p.output();
  }
  // An address literal stays one address.
  stop(p);
  ApiProcess v4;
  start(v4, base_env());
  if (has_ipv6_loopback()) {
    EXPECT_NE(http_get_at("::1", port, "/ready").status, 200);
  }
  stop(v4);
}

TEST_F(GatewayE2E, LogFileGetsTheRequestLinesAndItsDirectoryIsCreated) {
  write_file(dir + "/config.yaml", "server:\n  log_file: logs/server.log\n");
  ApiProcess p;
  start(p, base_env());
  EXPECT_EQ(std::filesystem::status(dir + "/logs").permissions() & std::filesystem::perms::all,
            created_dir_perms());
  auto r = http_request(port, "GET", "/api/v1/stats");
  ASSERT_EQ(r.status, 200);
  stop(p);
  std::string file = read_file(dir + "/logs/server.log");
  EXPECT_NE(file.find("[" + r.headers["x-request-id"] + "] 200 GET /api/v1/stats ("), std::string::npos) << file;
  EXPECT_NE(file.find("Server exited gracefully"), std::string::npos);
  EXPECT_EQ(file.find("Notice: config.yaml"), std::string::npos) << "lines before the logger set-up stay on stderr";
}

TEST_F(GatewayE2E, FatalStartUpConditions) {
  write_file(dir + "/config.yaml", "server: [unclosed\n");
  ApiProcess bad;
  ASSERT_TRUE(bad.start(dir, base_env()));
  EXPECT_EQ(bad.wait_exit(), std::optional<int>(1));
  EXPECT_NE(bad.output().find("Не удалось прочитать config.yaml: "), std::string::npos) << bad.output();
  EXPECT_NE(bad.output().find("(исправьте файл или удалите его, чтобы использовать значения по умолчанию)"),
            std::string::npos);
  std::filesystem::remove(dir + "/config.yaml");

  ApiProcess first, second;
  start(first, base_env());
  ASSERT_TRUE(second.start(dir, base_env()));
  EXPECT_EQ(second.wait_exit(), std::optional<int>(1));
  EXPECT_NE(second.output().find("Shutting down the server: listen tcp 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << second.output();
  stop(first);

  // A directory that cannot be created ends the start.
  write_file(dir + "/blocker", "x");
  ApiProcess nodir;
  Env env = base_env();
  write_file(dir + "/config.yaml", "app:\n  temp_dir: ./blocker/sub\n");
  ASSERT_TRUE(nodir.start(dir, env));
  EXPECT_EQ(nodir.wait_exit(), std::optional<int>(1));
  EXPECT_NE(nodir.output().find("Failed to create directory ./blocker/sub"), std::string::npos) << nodir.output();
}

// The client library quotes a connection string it cannot read in its error; the start ends
// with that error, the password masked.
TEST_F(GatewayE2E, AnUnreadableDatabaseAddressEndsTheStartWithoutItsPassword) {
  for (const char* dsn : {"postgres://bob:hunter2@[bad", "postgres://bob:hunter2%zz@127.0.0.1/x"}) {
    ApiProcess p;
    Env env = base_env();
    env["DB_DRIVER"] = "postgres";
    env["DATABASE_URL"] = dsn;
    ASSERT_TRUE(p.start(dir, env));
    EXPECT_EQ(p.wait_exit(), std::optional<int>(1)) << p.output();
    EXPECT_NE(p.output().find("Failed to open DB: "), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("hunter2"), std::string::npos) << p.output();
  }
}

TEST_F(GatewayE2E, SQLiteMigrationsRunOnceAndTwoProcessesMayStartTogether) {
  ApiProcess a, b;
  unsigned short port_b = free_port();
  Env env_b = base_env();
  env_b["SERVER_PORT"] = std::to_string(port_b);
  ASSERT_TRUE(a.start(dir, base_env()));
  ASSERT_TRUE(b.start(dir, env_b));
  ASSERT_TRUE(a.wait_ready(port)) << a.output();
  ASSERT_TRUE(b.wait_ready(port_b)) << b.output();
  stop(a);
  stop(b);
  std::string db = dir + "/converter.db";
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM app_migrations"), 16);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 30);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM pragma_table_info('logs') WHERE name='reject_stage'"), 1);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_users_api_token_unique'"), 1);
  EXPECT_EQ(count_of(a.output() + b.output(), "[db] схемная миграция отмечена как применённая: "), 16u);

  ApiProcess again;
  start(again, base_env());
  stop(again);
  EXPECT_EQ(count_of(again.output(), "схемная миграция"), 0u);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM app_migrations"), 16);
}

// A database whose users table holds API tokens as they were issued: after the next start those
// tokens still sign in, and the table holds only their digests.
TEST_F(GatewayE2E, TokensStoredAsIssuedKeepWorkingAfterTheStart) {
  ApiProcess first;
  start(first, base_env());
  stop(first);
  const std::string db = dir + "/converter.db";
  const std::string token = "gw_u_" + std::string(64, 'c');
  ASSERT_TRUE(exec_sql(db, "INSERT INTO users (username, password_hash, api_token, role, is_active) VALUES "
                           "('bob', 'x', '" + token + "', 'user', 1)"));

  ApiProcess p;
  Env env = base_env();
  env["AUTH_ENABLED"] = "true";
  env["SECURITY_RATE_LIMITER_ENABLED"] = "false";
  env["LD_LIBRARY_PATH"] = stub_core_dir();
  start(p, env);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/csv"}, {"x-job-options", R"({"read":{"format":"csv"},"write":{"format":"json"}})"}};
  auto with = headers;
  with.emplace_back("X-API-Token", token);
  auto r = http_request(port, "POST", "/api/v1/convert", with, "a,b\n1,2\n");
  EXPECT_EQ(r.status, 200) << r.body;
  with.back().second = "gw_u_" + std::string(64, 'd');
  EXPECT_EQ(http_request(port, "POST", "/api/v1/convert", with, "a,b\n1,2\n").status, 401);
  stop(p);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM users WHERE api_token = '" + token + "'"), 0);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM users WHERE api_token LIKE 'sha256:%'"), 1);
  EXPECT_NE(p.output().find("[auth] API tokens kept as issued were replaced by their digests: 1; an older gateway "
                            "sharing this database no longer accepts them"),
            std::string::npos)
      << p.output();
}

// With accounts on and an initial password set, the first start creates the administrator and
// shows its API token once on the console (never in the log file); that token converts. Later
// starts create nobody and show nothing.
TEST_F(GatewayE2E, InitialAdministratorTokenShownOnceAndAccepted) {
  write_file(dir + "/config.yaml",
             "auth:\n  initial_admin_password: Start-Secret-9\nserver:\n  log_file: " + dir + "/gw.log\n");
  Env env = base_env();
  env["AUTH_ENABLED"] = "true";
  env["SECURITY_RATE_LIMITER_ENABLED"] = "false";
  env["LD_LIBRARY_PATH"] = stub_core_dir();
  ApiProcess p;
  start(p, env);
  const std::string marker = "[auth] API token of the initial administrator admin (shown once, not stored): ";
  const std::string out = p.output();
  auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string token = out.substr(at + marker.size(), 69);
  ASSERT_EQ(token.rfind("gw_u_", 0), 0u) << token;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/csv"}, {"x-job-options", R"({"read":{"format":"csv"},"write":{"format":"json"}})"},
      {"X-API-Token", token}};
  auto r = http_request(port, "POST", "/api/v1/convert", headers, "a,b\n1,2\n");
  EXPECT_EQ(r.status, 200) << r.body;
  stop(p);
  const std::string logged = read_file(dir + "/gw.log");
  EXPECT_NE(logged.find("[auth] создан администратор по умолчанию (admin)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << "the token reached the log file";
  EXPECT_EQ(out.find("Start-Secret-9"), std::string::npos) << "the password was shown";

  ApiProcess again;
  start(again, env);
  stop(again);
  EXPECT_EQ(again.output().find(marker), std::string::npos) << again.output();
  EXPECT_EQ(count_rows(dir + "/converter.db", "SELECT COUNT(*) FROM users WHERE role = 'admin'"), 1);
}

// Shutdown waits for a request in progress; the stand-in core's slow ping keeps /health busy.
TEST_F(GatewayE2E, GracefulShutdownFinishesTheRequestInProgress) {
  ApiProcess p;
  Env env = base_env();
  env["LD_LIBRARY_PATH"] = stub_core_dir();
  env["GW_STUB_CORE"] = "ping_sleep_ms=1500";
  env["GW_STUB_CORE_MARK"] = dir + "/core-calls";
  start(p, env);
  auto pending = std::async(std::launch::async, [&] { return http_request(port, "GET", "/health"); });
  ASSERT_TRUE(wait_for_text(dir + "/core-calls", "ping_rust")) << "the health check reaches the core";
  p.signal(SIGTERM);
  // No new requests after the signal.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int ready = 200;
  while (ready == 200 && std::chrono::steady_clock::now() < until) {
    ready = http_request(port, "GET", "/ready", {}, "", std::chrono::seconds(1)).status;
  }
  EXPECT_NE(ready, 200) << "still serving new requests a second after the signal";
  auto r = pending.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(json::parse(r.body)["components"]["rust_dll"], "OK");
  auto st = p.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << p.output();
  EXPECT_NE(p.output().find("Server exited gracefully"), std::string::npos);
}

TEST_F(GatewayE2E, ShutdownIsForcedAfterTenSeconds) {
  ApiProcess p;
  Env env = base_env();
  env["LD_LIBRARY_PATH"] = stub_core_dir();
  env["GW_STUB_CORE"] = "ping_sleep_ms=13000";
  env["GW_STUB_CORE_MARK"] = dir + "/core-calls";
  start(p, env);
  auto pending = std::async(std::launch::async, [&] { return http_request(port, "GET", "/health"); });
  ASSERT_TRUE(wait_for_text(dir + "/core-calls", "ping_rust")) << "the health check reaches the core";
  auto t0 = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  auto st = p.wait_exit(std::chrono::seconds(20));
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1);
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_NE(p.output().find("Server forced to shutdown: context deadline exceeded"), std::string::npos)
      << p.output();
  EXPECT_EQ(p.output().find("Server exited gracefully"), std::string::npos);
  pending.wait();
}

TEST_F(GatewayE2E, CoreLibraryAnsweringWronglyShowsInHealth) {
  ApiProcess p;
  Env env = base_env();
  env["LD_LIBRARY_PATH"] = stub_core_dir();
  env["GW_STUB_CORE"] = "ping_bad";
  start(p, env);
  auto r = http_request(port, "GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["components"]["rust_dll"], "Error");
  stop(p);
}

}  // namespace
