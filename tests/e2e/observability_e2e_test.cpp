// Traces, housekeeping and the profiling listener of the real gridwell-api process: spans of a
// conversion at a test collector (names, attributes, parentage, core.log events), requests that a
// slow collector never holds up, housekeeping at start-up on 200k seeded rows and old directories
// (SQLite and a real PostgreSQL server), the emergency run of a low-disk health check, and the
// profiling routes and debug memory lines.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"
#include "support/test_collector.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// Sent as the body of each convert() call: a header row and two records, small enough that
// conversion time never matters to a test's limits.
const std::string kCsv = "name,amount\nAlpha,10.5\nBeta,20\n";

// Formats in UTC through gmtime_r, so the machine's time zone cannot shift a row across a
// retention limit. The fixed-width form sorts as text in time order. A day counts as 86400 s: 45
// days go back 3888000 s.
std::string ago_text(int64_t days) {
  std::time_t t = std::time(nullptr) - days * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Backdates both access and modification time. Call it after the last write below a directory,
// because creating an entry there renews the directory's own modification time. A symbolic link
// would be changed itself, not its target. On failure ASSERT leaves just this helper, and the
// calling test carries on.
void age(const std::string& path, int64_t days) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - days * 86400;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds the layout of a finished conversion with one data file, so removing it takes a recursive
// delete, not just that of an empty directory.
void work_dir(const std::string& dir) {
  fs::create_directories(dir + "/out/data");
  write_file(dir + "/out/data/sheet_0.json", "[]");
}

bool sql(sqlite3* db, const std::string& q) { return sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

// Returns -1 when the database cannot be opened or the query fails, so a failure is never taken
// for a count of 0. No busy timeout is set, so a lock held by the running gateway can also give
// -1; the polling loop of the emergency test simply tries again.
long sqlite_count(const std::string& path, const std::string& q) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    // Finalizing a null statement does nothing, so a failed prepare needs no branch of its own.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Seeds `n` request-log rows `days` old in one transaction.
bool seed_sqlite_logs(const std::string& path, const std::string& prefix, int n, int64_t days) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // Without one enclosing transaction each insert would commit by itself, and 200000 commits would
  // dominate the test's running time.
  bool ok = sql(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  // Prepared once and rebound for each row, which saves parsing the SQL again. If BEGIN failed,
  // the prepare is skipped and `st` stays null.
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO logs (request_id, timestamp, status, file_name, file_size_mb, user_id, "
                                "api_key) VALUES (?, ?, 'completed', 'book.xlsx', 1.25, 3, 'internal')",
                                -1, &st, nullptr) == SQLITE_OK;
  const std::string ts = ago_text(days);
  for (int i = 0; ok && i < n; ++i) {
    std::string id = prefix + std::to_string(i);
    // SQLITE_TRANSIENT makes SQLite copy the text. `id` dies at the end of each pass, while its
    // binding survives the reset.
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
    // A statement that has been stepped must be reset before it takes new bindings; otherwise the
    // next bind is refused and the old id would be inserted again.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // After a failed insert COMMIT is skipped, and closing the connection rolls the transaction
  // back: the table gets all `n` rows or none.
  ok = ok && sql(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

// Counts a last line without a newline too, and gives 0 for a file that cannot be opened.
size_t lines_of(const std::string& path) {
  std::ifstream f(path);
  size_t n = 0;
  std::string l;
  while (std::getline(f, l)) ++n;
  return n;
}

// A directory that does not exist gives an empty list instead of an exception, so the caller's
// line count stays 0 and its expectation fails with a readable message.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) out.push_back(it->path());
  return out;
}

// Tests write `config.yaml` into `dir` before start(), which hides the base version to pass a
// longer limit. The process is a local of each test, so a test can run the program twice over the
// same directory: once to create the schema, then again over seeded rows.
class ObservabilityE2E : public ApiTest {
 protected:
  ObservabilityE2E() : ApiTest("obs") {}
  // Start-up runs housekeeping over large logs first: allow it time.
  void start(ApiProcess& p, const Env& e) { ApiTest::start(p, e, std::chrono::milliseconds(120000)); }
  // Posts a raw CSV body, not a form, so the file name travels in a header. Status and headers are
  // left for the caller to check.
  HttpResult convert() {
    return http_request(port, "POST", "/api/v1/convert",
                        {{"Content-Type", "text/csv"}, {"X-File-Name", "data.csv"},
                         {"x-job-options", R"({"read":{"format":"csv"},"write":{"format":"json"}})"}},
                        kCsv, std::chrono::seconds(120));
  }
};

TEST_F(ObservabilityE2E, ConversionSpansReachTheCollector) {
  // Started before the configuration is written, since the endpoint is known only once the
  // collector listens. Being declared before the process, it is also destroyed after it.
  gw::testing::TestCollector collector;
  ASSERT_TRUE(collector.start());
  write_file(dir + "/config.yaml", "tracing:\n  enabled: true\n  otlp_endpoint: " + collector.endpoint() +
                                       "\n  service_name: e2e-gateway\napp:\n  temp_dir: ./temp\n");
  Env e = env();
  // Milliseconds between batch exports, shortened so spans leave soon after they end.
  e["OTEL_BSP_SCHEDULE_DELAY"] = "100";
  ApiProcess p;
  start(p, e);
  EXPECT_NE(p.output().find("[tracing] OTLP exporter configured: endpoint=" + collector.endpoint()), std::string::npos);
  auto r = convert();
  ASSERT_EQ(r.status, 200) << r.body << p.output();
  const std::string rid = r.headers["x-request-id"];
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  ASSERT_EQ(rid.size(), 36u);
  ASSERT_EQ(http_request(port, "GET", "/health").status, 200);
  stop(p);  // flushes what is still queued

  // Spans are read after stop(), when no export can still be under way and the exact counts below
  // are final.
  auto handler = collector.named("HandleConvert");
  auto core = collector.named("core.convert");
  // One request span per request: the readiness polls of the start, the conversion, the health check.
  std::map<std::string, std::vector<gw::testing::ReceivedSpan>> by_route;
  // Grouped by route because the number of readiness polls varies from run to run. A route without
  // spans yields an empty vector, which the size assertions catch before anything is indexed.
  for (auto& s : collector.named("http_request")) by_route[s.attr("http.route")].push_back(s);
  ASSERT_EQ(by_route["/api/v1/convert"].size(), 1u) << p.output();
  ASSERT_EQ(by_route["/health"].size(), 1u);
  ASSERT_GE(by_route["/ready"].size(), 1u);
  ASSERT_EQ(handler.size(), 1u);
  ASSERT_EQ(core.size(), 1u);
  const auto& conv = by_route["/api/v1/convert"][0];
  const auto& health = by_route["/health"][0];
  EXPECT_EQ(conv.attr("http.method"), "POST");
  EXPECT_EQ(conv.attr("http.target"), "/api/v1/convert");
  EXPECT_EQ(conv.attr("http.request_id"), rid);
  EXPECT_EQ(conv.attr("http.status_code"), "200");
  EXPECT_EQ(conv.resource.at("service.name"), "e2e-gateway");
  EXPECT_EQ(conv.parent_hex(), "");
  EXPECT_EQ(health.attr("http.route"), "/health");
  EXPECT_NE(health.trace_hex(), conv.trace_hex()) << "every request starts its own trace";

  // Parentage is checked link by link: request span, then handler, then core. The request id ties
  // all three to the answer the client received.
  EXPECT_EQ(handler[0].parent_hex(), conv.span_hex());
  EXPECT_EQ(handler[0].trace_hex(), conv.trace_hex());
  EXPECT_EQ(handler[0].attr("request_id"), rid);
  EXPECT_EQ(core[0].parent_hex(), handler[0].span_hex());
  EXPECT_EQ(core[0].attr("request_id"), rid);
  EXPECT_EQ(core[0].attr("core.input"), "./temp/" + rid + "/input.csv");
  EXPECT_EQ(core[0].attr("core.output"), "./temp/" + rid + "/out/data");
  // Without this check the loop below would pass on a span that has no events at all.
  ASSERT_GT(core[0].span.events_size(), 0);
  for (const auto& ev : core[0].span.events()) {
    EXPECT_EQ(ev.name(), "core.log");
    EXPECT_FALSE(gw::testing::ReceivedSpan::attr(ev.attributes(), "level").empty());
  }
}

TEST_F(ObservabilityE2E, ASlowCollectorNeverHoldsUpRequests) {
  gw::testing::TestCollector collector;
  ASSERT_TRUE(collector.start());
  collector.set_delay(std::chrono::seconds(30));  // answers long after any request is over
  write_file(dir + "/config.yaml", "tracing:\n  enabled: true\n  otlp_endpoint: " + collector.endpoint() + "\n");
  Env e = env();
  e["OTEL_BSP_SCHEDULE_DELAY"] = "50";
  // Room for 4 waiting spans in batches of 2: with an export stuck for 30 s, the 40 requests below
  // must overflow the queue, which the dropped-spans message then confirms.
  e["OTEL_BSP_MAX_QUEUE_SIZE"] = "4";
  e["OTEL_BSP_MAX_EXPORT_BATCH_SIZE"] = "2";
  ApiProcess p;
  start(p, e);
  for (int i = 0; i < 40; ++i) {
    // The 10 s limit is shorter than the collector's 30 s delay, so a request that waited for an
    // export would fail here.
    auto r = http_request(port, "GET", "/ready", {}, "", std::chrono::seconds(10));
    ASSERT_EQ(r.status, 200) << i;
  }
  auto r = convert();
  EXPECT_EQ(r.status, 200) << r.body;
  auto t0 = std::chrono::steady_clock::now();
  stop(p);
  // The flush gives up after its 5 s; the process does not wait for the collector.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_NE(p.output().find("spans were dropped (collector down or slow)"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("Server exited gracefully"), std::string::npos);
}

TEST_F(ObservabilityE2E, ABadEndpointLeavesTracingOff) {
  // The value is valid YAML but no URL, so the configuration loads and the failure comes from
  // creating the exporter. Start-up and conversion must go on regardless.
  write_file(dir + "/config.yaml", "tracing:\n  enabled: true\n  otlp_endpoint: \"not an endpoint\"\n");
  ApiProcess p;
  start(p, env());
  EXPECT_NE(p.output().find("[tracing] OTLP-экспортёр не инициализирован (create OTLP exporter: invalid endpoint "
                            "\"not an endpoint\"); трассировка отключена"),
            std::string::npos)
      << p.output();
  EXPECT_EQ(convert().status, 200);
  stop(p);
}

// Old rows and directories are gone after a start; new ones, and what is outside the rules, stay.
TEST_F(ObservabilityE2E, HousekeepingAtStartUpOn200kRowsWithArchive) {
  write_file(dir + "/config.yaml",
             "app:\n  temp_dir: ./temp\n  db_path: ./gw.db\n  archive_enabled: true\n  archive_path: ./archives\n");
  {
    ApiProcess first;  // creates the schema
    start(first, env());
    stop(first);
  }
  const std::string db = dir + "/gw.db";
  // The configuration sets no retention, so the default has to lie between 3 and 45 days for the
  // two groups to be told apart.
  ASSERT_TRUE(seed_sqlite_logs(db, "old-", 200000, 45));
  ASSERT_TRUE(seed_sqlite_logs(db, "new-", 50, 3));
  // `job` has a database row and a directory, `stale` an old directory without a row, and `fresh`
  // a new directory without a row.
  const std::string job = "11111111-2222-4333-8444-555555555555", stale = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                    fresh = "99999999-8888-4777-8666-555555555555";
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_TRUE(sql(h, "INSERT INTO async_jobs (job_id, status, output_path, created_at, completed_at) VALUES ('" + job +
                           "', 'completed', '" + dir + "/temp/" + job + "/out', '" + ago_text(40) + "', '" +
                           ago_text(40) + "')"));
    sqlite3_close(h);
  }
  work_dir(dir + "/temp/" + job);
  work_dir(dir + "/temp/" + stale);
  // A young job directory (not shaped like a request's work directory, which the start-up sweep of
  // leftovers takes whatever its age).
  fs::create_directories(dir + "/temp/" + fresh);
  write_file(dir + "/temp/" + fresh + "/result.json", "{}");
  write_file(dir + "/temp/old-notes.txt", "x");
  // Ageing comes after all writes. The `job` directory keeps its current time, so its age cannot
  // be what gets it removed.
  age(dir + "/temp/" + stale, 40);
  age(dir + "/temp/old-notes.txt", 40);

  ApiProcess p;
  start(p, env());  // the first run ends before the listener opens
  std::string out = p.output();
  EXPECT_NE(out.find("[hk] purged 200000 log entries"), std::string::npos) << out;
  EXPECT_NE(out.find("[hk] purged 1 async jobs"), std::string::npos) << out;
  // Position in the output stands for order in time: the purge is reported before the listener
  // opens.
  EXPECT_LT(out.find("[hk] purged 200000 log entries"), out.find("[server] listening on"));
  EXPECT_EQ(sqlite_count(db, "SELECT COUNT(*) FROM logs"), 50);
  EXPECT_EQ(sqlite_count(db, "SELECT COUNT(*) FROM async_jobs"), 0);
  // The first start archived nothing (a file with the header only, unless both runs fell in the
  // same second and shared a name); this one holds every deleted row.
  size_t most = 0;
  // Takes the longest archive, so a header-only file from the first start does not matter. 200000
  // rows and one header line make 200001.
  for (const auto& f : files_in(dir + "/archives")) most = std::max(most, lines_of(f));
  EXPECT_EQ(most, 200001u);
  EXPECT_FALSE(fs::exists(dir + "/temp/" + job));
  EXPECT_FALSE(fs::exists(dir + "/temp/" + stale));
  EXPECT_FALSE(fs::exists(dir + "/temp/old-notes.txt"));
  EXPECT_TRUE(fs::exists(dir + "/temp/" + fresh + "/result.json"));
  stop(p);
}

TEST_F(ObservabilityE2E, EmergencyRunOnLowDisk) {
  // No disk has this much free: every detailed health check finds the space too low.
  write_file(dir + "/config.yaml", "app:\n  temp_dir: ./temp\n  db_path: ./gw.db\n  min_free_space_mb: 1000000000\n");
  {
    ApiProcess first;
    start(first, env());
    stop(first);
  }
  // Two days old: young enough for the ordinary retention, too old for the one day of an emergency
  // run. The count after the start proves the first half, so the later loss can be put down to the
  // health check.
  ASSERT_TRUE(seed_sqlite_logs(dir + "/gw.db", "two-days-", 3000, 2));
  ApiProcess p;
  start(p, env());
  EXPECT_EQ(sqlite_count(dir + "/gw.db", "SELECT COUNT(*) FROM logs"), 3000) << "kept by the ordinary run";
  auto h = http_request(port, "GET", "/health");
  ASSERT_EQ(h.status, 200);
  // Low disk space triggers the cleanup but does not change the reported status.
  EXPECT_EQ(nlohmann::json::parse(h.body)["status"], "online");
  // The cleanup may finish after the health answer, so the count is polled for 300 rounds of 100
  // ms, at least 30 s in all. Starting at -1 keeps a failed read from ending the loop, and the
  // LIKE filter leaves out rows that requests add meanwhile.
  long n = -1;
  for (int i = 0; i < 300 && n != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = sqlite_count(dir + "/gw.db", "SELECT COUNT(*) FROM logs WHERE request_id LIKE 'two-days-%'");
  }
  EXPECT_EQ(n, 0) << p.output();
  EXPECT_NE(p.output().find("EMERGENCY Housekeeping: forcing retention to 1 day"), std::string::npos);
  // Health checks keep answering while runs start or are skipped.
  std::vector<std::thread> ts;
  // Atomic because four threads add to it; each adds 1 for a 200 and 0 otherwise. Assertions wait
  // until all have joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ok += http_request(port, "GET", "/health").status == 200; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  stop(p);
}

TEST_F(ObservabilityE2E, ProfilingListenerAndDebugMemoryLines) {
  // Chosen before the start because the port has to be in the configuration file, where it is
  // written with a leading colon.
  unsigned short pprof = free_port();
  write_file(dir + "/config.yaml", "app:\n  debug: true\n  temp_dir: ./temp\nserver:\n  enable_pprof: true\n  pprof_port: \":" +
                                       std::to_string(pprof) + "\"\n");
  ApiProcess p;
  start(p, env());
  // Lines are written by whichever thread is writing at the time: wait for it rather than read once.
  EXPECT_TRUE(p.wait_output("🔬 pprof available at http://localhost:" + std::to_string(pprof) +
                            "/debug/pprof (localhost only)"))
      << p.output();
  auto idx = http_request(pprof, "GET", "/debug/pprof/");
  EXPECT_EQ(idx.status, 200);
  // "localhost" is both loopbacks under Debian's hosts file; the listener answers on each.
  if (has_ipv6_loopback() && stock_hosts_in_effect()) {
    EXPECT_EQ(http_get_at("::1", pprof, "/debug/pprof/").status, 200);
  }
  EXPECT_NE(idx.body.find("heap"), std::string::npos);
  auto heap = http_request(pprof, "GET", "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_NE(heap.body.find("VmRSS"), std::string::npos);
  auto cmd = http_request(pprof, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  EXPECT_NE(cmd.body.find("gridwell-api"), std::string::npos);
  // A CPU profile of two seconds while health checks keep the gateway busy; gperftools' own reader
  // (google-pprof) must read it against the program.
  std::atomic<bool> busy{true};
  std::thread load([&] {
    while (busy) (void)http_request(port, "GET", "/health");
  });
  // The answer comes only after two seconds of sampling, hence a client limit well above that.
  auto prof = http_request(pprof, "GET", "/debug/pprof/profile?seconds=2", {}, "", std::chrono::seconds(30));
  // Cleared before join(), which would otherwise never return. The status is asserted after the
  // join, since leaving the test with a joinable thread would terminate the test program.
  busy = false;
  load.join();
  ASSERT_EQ(prof.status, 200) << prof.body;
  EXPECT_EQ(prof.headers["content-type"], "application/octet-stream");
  // The legacy CPU profile header: words 0, 3 (header words), 0 (version), the sampling period, 0.
  ASSERT_GE(prof.body.size(), 5 * sizeof(uint64_t));
  uint64_t head[5];
  // Copied out because the body's bytes need not be aligned for 64-bit reads. The size check above
  // guarantees the 40 bytes.
  std::memcpy(head, prof.body.data(), sizeof head);
  EXPECT_EQ(head[0], 0u);
  EXPECT_EQ(head[1], 3u);
  EXPECT_EQ(head[2], 0u);
  EXPECT_GT(head[3], 0u);
  write_file(dir + "/cpu.prof", prof.body);
  const std::string report = dir + "/cpu.txt";
  // Both output streams go to the report file, so the reader's own message is shown if it fails.
  int rc = std::system(("google-pprof --text " + api_binary() + " " + dir + "/cpu.prof > " + report + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << read_file(report);
  EXPECT_NE(read_file(report).find("Total: "), std::string::npos) << read_file(report);
  EXPECT_EQ(http_request(pprof, "GET", "/debug/pprof/profile?seconds=0").status, 400);
  EXPECT_EQ(http_request(pprof, "GET", "/debug/pprof/trace").status, 501);
  EXPECT_EQ(http_request(pprof, "GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");

  // Counts occurrences, resuming one character after each hit. The exact counts show that each
  // request logs its lines once, and that the "After GC" line belongs to the conversion and not to
  // the statistics route.
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(http_request(port, "GET", "/api/v1/stats").status, 200);
  ASSERT_EQ(convert().status, 200);
  // Stopped before the output is read, so lines written late are counted as well.
  stop(p);
  std::string out = p.output();
  EXPECT_EQ(count(out, "[MEM] Before: /api/v1/stats |"), 1u) << out;
  EXPECT_EQ(count(out, "[MEM] After: /api/v1/stats |"), 1u);
  EXPECT_EQ(count(out, "[MEM] After GC: /api/v1/stats |"), 0u);
  EXPECT_EQ(count(out, "[MEM] Before: /api/v1/convert |"), 1u);
  EXPECT_EQ(count(out, "[MEM] After: /api/v1/convert |"), 1u);
  EXPECT_EQ(count(out, "[MEM] After GC: /api/v1/convert |"), 1u);
}

// --- PostgreSQL ---------------------------------------------------------------------------------

TEST_F(ObservabilityE2E, HousekeepingOnPostgresWith200kRows) {
  LocalPostgres pg;
  // start() returns an empty string on success; anything else fails the test here, before the URL
  // is used.
  ASSERT_EQ(pg.start(dir + "/pg"), "") << "PostgreSQL could not be started";
  const std::string url = pg.url();
  write_file(dir + "/config.yaml", "app:\n  temp_dir: ./temp\n  archive_enabled: true\n  archive_path: ./archives\n");
  Env e = env();
  e["DB_DRIVER"] = "postgres";
  e["DATABASE_URL"] = url;
  {
    ApiProcess first;
    start(first, e);
    stop(first);
  }
  // One statement generates all the rows inside the server, which avoids 200000 round trips.
  ASSERT_EQ(pg_value(url, "INSERT INTO logs (request_id, timestamp, status, file_name, file_size_mb, user_id, api_key) "
                          "SELECT 'old-' || g, TIMESTAMP '" + ago_text(45) + "', 'completed', 'b.xlsx', 1.5, 2, "
                          "'internal' FROM generate_series(1, 200000) g"),
            "ok");
  // These rows leave `api_key` unset, so the archive has to cope with a missing value. They also
  // bring the purge to 200000 + 10 = 200010.
  ASSERT_EQ(pg_value(url, "INSERT INTO logs (request_id, timestamp, status, user_id) SELECT 'rej-' || g, TIMESTAMP '" +
                              ago_text(45) + "', 'rejected', 0 FROM generate_series(1, 10) g"),
            "ok");
  ASSERT_EQ(pg_value(url, "INSERT INTO logs (request_id, timestamp, status) SELECT 'new-' || g, TIMESTAMP '" +
                              ago_text(1) + "', 'completed' FROM generate_series(1, 25) g"),
            "ok");
  ApiProcess p;
  start(p, e);
  EXPECT_NE(p.output().find("[hk] purged 200010 log entries"), std::string::npos) << p.output();
  EXPECT_EQ(pg_value(url, "SELECT COUNT(*) FROM logs"), "25");
  // As in the SQLite test, the longest archive counts: 200010 rows and the header line make
  // 200011.
  size_t most = 0;
  for (const auto& f : files_in(dir + "/archives")) most = std::max(most, lines_of(f));
  EXPECT_EQ(most, 200011u);  // rejection rows too, with an empty api_key
  stop(p);
}

}  // namespace
