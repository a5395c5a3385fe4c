// POST /api/v1/convert and /api/v1/validate through the server's chain with in-memory requests
// and the stand-in core: every refusal with its status and body, rejection rows, request rows
// written only for archives that exist, and work directories that never outlive their request.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "../archive_fixtures.h"
#include "../test_support.h"
#include "app/server.h"
#include "convert/handlers.h"
#include "http/server.h"
#include "intake/workdir_cleanup.h"
#include "jobopts/base64.h"
#include "requestlog/request_log.h"
#include "util/log.h"

namespace {

using namespace gw;
using gw::config::Value;
using nlohmann::json;
namespace fs = std::filesystem;

struct Row {
  std::string status, stage, file_name, message;
  int64_t limit_mb = -1, size_bytes = -1;
};

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture_for_tests(true);
    temp = tmp.path() + "/temp";
    fs::create_directories(temp);
    configure({});
    pool = gwtest::schema_pool(tmp.path());
    ASSERT_TRUE(pool);
    db::set_shared(pool, "sqlite");
    unsetenv("GW_STUB_CORE");
  }
  void TearDown() override {
    requestlog::flush_log_queue();
    db::set_shared(nullptr, "sqlite");
    log::capture_for_tests(false);
    unsetenv("GW_STUB_CORE");
  }
  void configure(std::map<std::string, Value> extra) {
    std::map<std::string, Value> file = {{"app.temp_dir", Value(temp)},
                                         {"app.cleanup_delay_ms", Value(int64_t{0})},
                                         {"security.rate_limiter_enabled", Value(false)},
                                         {"app.default_config_path", Value(tmp.path() + "/none/")}};
    for (auto& [k, v] : extra) file[k] = v;
    gwtest::reset_config(file);
    server = app::new_server({pool, "sqlite"});
  }
  http::Request raw(const std::string& body, const std::string& options, const std::string& ct = "text/csv") {
    auto r = gwtest::make_request("POST", "/api/v1/convert");
    if (!options.empty()) r.headers.set("x-job-options", options);
    if (!ct.empty()) r.headers.set("Content-Type", ct);
    r.content_length = body.size();
    r.body = std::make_shared<http::StringBodyReader>(body);
    return r;
  }
  http::Request multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
    std::string body = apitest::multipart_body("BOUND", parts);
    auto r = raw(body, "", "multipart/form-data; boundary=BOUND");
    return r;
  }
  http::Response run(http::Request& req) { return server->handler(req); }
  std::string rid(const http::Request& req) { return req.response_headers.value("X-Request-Id"); }
  // Work directories and spool files left in the temporary root.
  size_t leftovers() {
    intake::drain_scheduled_removals();
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp)) ++n;
    return n;
  }
  std::vector<Row> rows(const std::string& request_id) {
    requestlog::flush_log_queue();
    std::vector<Row> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2((tmp.path() + "/test.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT status, COALESCE(reject_stage,''), file_name, message, COALESCE(reject_limit_mb,-1), "
                       "COALESCE(reject_file_size_bytes,-1) FROM logs WHERE request_id = ?",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, request_id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto col = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
      out.push_back({col(0), col(1), col(2), col(3), sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  gwtest::TempDir tmp;
  std::string temp;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<app::Server> server;
};

const std::string kCsv = "name,amount\nx,1\n";
const std::string kCsvOptions = R"({"read":{"format":"csv"},"write":{"format":"json"}})";

TEST_F(ConvertTest, RefusalsBeforeTheWorkDirectory) {
  struct Case {
    std::string options;
    unsigned status;
    json body;
  };
  std::vector<Case> cases = {
      {R"({"job":{"mode":"later"},"read":{"format":"csv"}})", 422, {{"error", R"(job.mode must be one of sync|async|demo, got "later")"}}},
      {R"({"read":{"format":"pdf"}})", 415,
       {{"error", "неподдерживаемый тип файла: pdf"},
        {"details", {{"detected", "pdf"}, {"expected", {"xlsx", "xlsm", "xlsb", "xls", "csv", "jsonl", "ndjson", "json", "ods", "parquet", "1c_vt"}}}}}},
      {"{}", 400, {{"error", "read.format is required (xlsx, csv, ...) — например: {\"read\": {\"format\": \"csv\"}}; либо укажите input.file_name с расширением — формат выведется автоматически"}}},
      {"{" + std::string(65536, ' ') + "}", 431, {{"error", "x-job-options/config exceeds maximum size"}}},
  };
  for (const auto& c : cases) {
    auto req = raw(kCsv, c.options);
    auto res = run(req);
    EXPECT_EQ(res.status, c.status) << c.options.substr(0, 60);
    EXPECT_EQ(json::parse(res.body), c.body);
  }
  auto req = raw(kCsv, R"({"read":{"format":"pdf"}})");
  req.headers.set("X-File-Name", "scan.pdf");
  run(req);
  auto r = rows(rid(req));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, "rejected");
  EXPECT_EQ(r[0].stage, "type");
  EXPECT_EQ(r[0].file_name, "scan.pdf");
  EXPECT_EQ(r[0].message, "[type] неподдерживаемый тип файла: pdf");

  // A declared length over the caller's limit (5 MB by default) is refused before anything is stored.
  auto big = raw("", kCsvOptions);
  big.content_length = 5 * 1048576 + 1;
  auto res = run(big);
  EXPECT_EQ(res.status, 413u);
  EXPECT_EQ(json::parse(res.body)["limit_source"], "config");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConvertTest, MultipartRefusals) {
  configure({{"app.max_file_size_mb", Value(int64_t{1})}});
  auto none = multipart({{"config", "", kCsvOptions}});
  auto res = run(none);
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "multipart: field 'file' with the file is required"}}));
  // The bound is the limit plus 4 MiB.
  auto big = multipart({{"file", "big.csv", std::string(5 * 1048576 + 10, 'a')}, {"config", "", kCsvOptions}});
  res = run(big);
  EXPECT_EQ(res.status, 413u);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "file size exceeds limit 1 MB"}}));
  auto r = rows(rid(big));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].stage, "size");
  EXPECT_EQ(r[0].limit_mb, 1);
  EXPECT_GT(r[0].size_bytes, 5 * 1048576);
  // Options in a form may be up to 2 MiB.
  std::string long_options = R"({"read":{"format":"csv"},"write":{"format":"json"},"job":{"request_id":")" +
                             std::string(100000, 'r') + "\"}}";
  auto ok = multipart({{"file", "a.csv", kCsv}, {"x-job-options", "", long_options}});
  EXPECT_EQ(run(ok).status, 200u);
  EXPECT_EQ(leftovers(), 0u);
}

// Bodies without a declared length (chunked) that outgrow the global body limit (6 MB with the
// defaults): a form is refused with the upload's own text, a raw body with the body limit's; the
// request log has the status the client got.
TEST_F(ConvertTest, ChunkedBodiesOverTheLimit) {
  auto form = multipart({{"file", "big.csv", std::string(7 * 1048576, 'a')}, {"config", "", kCsvOptions}});
  form.content_length.reset();
  auto res = run(form);
  EXPECT_EQ(res.status, 413u);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "file size exceeds limit 5 MB"}}));
  auto r = rows(rid(form));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].stage, "size");
  EXPECT_EQ(r[0].limit_mb, 5);

  auto body = raw(std::string(7 * 1048576, 'a'), kCsvOptions);
  body.content_length.reset();
  res = run(body);
  EXPECT_EQ(res.status, 413u);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "request body exceeds limit 6 MB"}, {"message", "request body exceeds limit 6 MB"}}));

  std::string logs = log::captured();
  for (const auto* req : {&form, &body}) {
    EXPECT_NE(logs.find("[" + rid(*req) + "] 413 POST /api/v1/convert ("), std::string::npos) << logs;
  }
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConvertTest, SuccessSendsTheArchiveAndRemovesTheDirectoryAfterwards) {
  auto req = multipart({{"upload", "Отчёт.csv", kCsv}, {"config", "", R"({"write":{"format":"json"}})"}});
  auto res = run(req);
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.headers.value("Content-Type"), "application/zip");
  EXPECT_EQ(res.headers.value("Content-Disposition"), "attachment; filename=\"result.zip\"");
  ASSERT_FALSE(res.file_path.empty());
  EXPECT_TRUE(fs::exists(res.file_path));
  std::string zip = apitest::read_all(res.file_path);
  EXPECT_NE(zip.find("metadata.json"), std::string::npos);
  auto r = rows(rid(req));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, "completed");
  EXPECT_EQ(r[0].file_name, "Отчёт.csv");
  EXPECT_NE(r[0].message.find("\"status\":\"success\""), std::string::npos);
  std::string logs = log::captured();
  EXPECT_NE(logs.find("/input.csv | output=" + temp + "/" + rid(req) + "/out/data"), std::string::npos) << logs;
  // Kept while the archive is being sent; removed once it was.
  EXPECT_EQ(leftovers(), 1u);
  res.on_sent(true);
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_NE(log::captured().find("Cleaned up workspace: " + temp + "/" + rid(req)), std::string::npos);
}

TEST_F(ConvertTest, RefusalsAfterTheWorkDirectoryLeaveNothingBehind) {
  struct Case {
    std::string body, options, name;
    unsigned status;
    std::string error;
  };
  std::string two_files = apitest::zip_of(tmp.path(), {{"a.csv", "1"}, {"b.csv", "2"}});
  std::string unknown_entry = apitest::zip_of(tmp.path(), {{"notes.txt", "hello"}});
  std::vector<Case> cases = {
      {kCsv, R"({"job":{"mode":"async"},"read":{"format":"csv"}})", "", 503, "async requires a job transport (Redis or RabbitMQ)"},
      {two_files, R"({"write":{"format":"json"}})", "data.zip", 400, "zip archive must contain exactly one file, found 2: a.csv, b.csv"},
      {unknown_entry, R"({"write":{"format":"json"}})", "data.zip", 400,
       "архив распакован, но формат вложения не поддержан: укажите read.format (допустимые: xlsx, xlsm, xlsb, xls, csv, jsonl, ndjson, json, ods, parquet, 1c_vt)"},
      {"plain text", R"({"read":{"format":"xlsx"}})", "", 415, "неподдерживаемый тип файла: text/plain; charset=utf-8"},
      {std::string("MZ\x90\x00", 4) + "payload", R"({"read":{"format":"csv"}})", "", 400, "executable file signature detected"},
  };
  for (const auto& c : cases) {
    auto req = raw(c.body, c.options);
    if (!c.name.empty()) req.headers.set("X-File-Name", c.name);
    auto res = run(req);
    EXPECT_EQ(res.status, c.status) << c.error;
    EXPECT_EQ(json::parse(res.body)["error"], c.error);
    EXPECT_EQ(leftovers(), 0u) << "work directory left after: " << c.error;
  }
  // The ODS package check's refusal is logged as an archive refusal.
  auto not_ods = raw(apitest::zip_of(tmp.path(), {{"notes.txt", "hello"}}), R"({"read":{"format":"ods"}})");
  auto refused = run(not_ods);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json::parse(refused.body)["error"], "invalid ods archive: missing required ods parts");
  auto ods_rows = rows(rid(not_ods));
  ASSERT_EQ(ods_rows.size(), 1u);
  EXPECT_EQ(ods_rows[0].stage, "archive");
  EXPECT_EQ(ods_rows[0].message, "[archive] invalid ods archive: missing required ods parts");

  // The stand-in core fails and wrote nothing: the core's text is the answer.
  setenv("GW_STUB_CORE", "run_error", 1);
  auto req = raw(kCsv, kCsvOptions);
  auto res = run(req);
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "stub core failure"}}));
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_TRUE(rows(rid(req)).empty());
}

TEST_F(ConvertTest, ZipEntryDecidesTheFormat) {
  auto req = raw(apitest::zip_of(tmp.path(), {{"inner/data.csv", kCsv}}), R"({"write":{"format":"json"}})");
  req.headers.set("X-File-Name", "data.zip");
  auto res = run(req);
  ASSERT_EQ(res.status, 200u) << res.body;
  std::string logs = log::captured();
  EXPECT_NE(logs.find(rid(req) + "/input.csv | output="), std::string::npos) << logs;
  EXPECT_FALSE(fs::exists(temp + "/" + rid(req) + "/input.zip"));
  res.on_sent(true);
}

// The row must not say "completed" for an archive that could not be built.
TEST_F(ConvertTest, ArchiveFailureIsAFailedRowAndNoDirectory) {
  auto req = raw(kCsv, kCsvOptions);
  req.response_headers.set("X-Request-Id", "fixed-id-1");
  fs::create_directories(temp + "/fixed-id-1/result.zip");  // the archive cannot be created
  convert::ConvertDeps deps{server->slots, server->user_store, server->jobs, server->file_dispatcher,
                            convert::ConvertSettings::from(config::settings())};
  auto res = convert::handle_convert(deps, req);
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "Internal Server Error"}, {"message", "Internal Server Error"}}));
  auto r = rows("fixed-id-1");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, "failed");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConvertTest, AuthenticationWhenAccountsAreOn) {
  configure({{"auth.enabled", Value(true)}, {"converter.internal_api_key", Value(std::string("k-123"))}});
  auto no_token = raw(kCsv, kCsvOptions);
  auto res = run(no_token);
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(json::parse(res.body)["message"], "missing X-API-Token: токен выдаёт администратор установки на странице «Пользователи»");
  auto bad = raw(kCsv, kCsvOptions);
  bad.headers.set("X-API-Token", "gw_u_nope");
  EXPECT_EQ(json::parse(run(bad).body)["message"], "invalid or inactive token");
  auto wrong_key = raw(kCsv, kCsvOptions);
  wrong_key.headers.set("X-Internal-Key", "k-12");
  EXPECT_EQ(run(wrong_key).status, 401u);
  auto internal = raw(kCsv, kCsvOptions);
  internal.headers.set("X-Internal-Key", "k-123");
  auto ok = run(internal);
  EXPECT_EQ(ok.status, 200u) << ok.body;
  ok.on_sent(true);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConvertTest, CleanupCanBeSwitchedOff) {
  configure({{"app.cleanup_enabled", Value(false)}});
  auto req = raw(kCsv, R"({"job":{"mode":"async"},"read":{"format":"csv"}})");
  EXPECT_EQ(run(req).status, 503u);
  auto ok = raw(kCsv, kCsvOptions);
  auto res = run(ok);
  res.on_sent(true);
  EXPECT_EQ(leftovers(), 2u);
  EXPECT_NE(log::captured().find("Debug mode: keeping workspace after error at"), std::string::npos);
}

TEST_F(ConvertTest, ValidateEndpoint) {
  auto call = [&](const std::string& options) {
    auto r = gwtest::make_request("POST", "/api/v1/validate");
    if (!options.empty()) r.headers.set("x-job-options", options);
    auto res = run(r);
    return std::make_pair(res.status, json::parse(res.body));
  };
  EXPECT_EQ(call(""), std::make_pair(400u, json{{"error", "x-job-options header is missing"}}));
  EXPECT_EQ(call("   "), std::make_pair(400u, json{{"error", "x-job-options header is missing"}}));
  EXPECT_EQ(call(R"({"read":{"format":"csv"}})"), std::make_pair(200u, json{{"valid", true}}));
  EXPECT_EQ(call("base64:" + jobopts::base64_encode(R"({"read":{"format":"csv"}})")),
            std::make_pair(200u, json{{"valid", true}}));
  EXPECT_EQ(call(R"({"job":{"mode":"webhook"},"read":{"format":"csv"}})"),
            std::make_pair(200u, json{{"valid", false}, {"error", R"(job.mode must be one of sync|async|demo, got "webhook")"}}));
  auto form = multipart({{"file", "a.csv", kCsv}, {"config", "", R"({"read":{"format":"csv"}})"}});
  form.target = form.path = "/api/v1/validate";
  auto res = run(form);
  EXPECT_EQ(json::parse(res.body), (json{{"valid", true}}));
  EXPECT_EQ(leftovers(), 0u);
}

// Sends one request on a fresh loopback connection and returns the status code of the answer.
int post(unsigned short port, const std::string& head, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string msg = head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (size_t off = 0; off < msg.size();) {
    ssize_t n = ::send(fd, msg.data() + off, std::min<size_t>(msg.size() - off, 100000), MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  pollfd pf{fd, POLLIN, 0};
  while (::poll(&pf, 1, 20000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(out.substr(9, 3)) : -1;
}

// Through the real server: an upload spooled to disk by the I/O threads reaches the work
// directory byte for byte, raw (where the spool becomes the input) and as a multipart part; an
// upload over the caller's limit is refused and never reaches the core.
TEST_F(ConvertTest, UploadsThroughTheServerLandWhole) {
  configure({{"app.max_file_size_mb", Value(int64_t{2})}});
  http::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.workers = 4;
  o.spool_dir = temp;
  http::HttpServer srv(o, server->handler, server->inline_probe);
  ASSERT_TRUE(srv.listen().ok());
  srv.start();
  const std::string input_path = tmp.path() + "/in.xlsx";
  apitest::write_xlsx(input_path, 40000);
  const std::string xlsx = apitest::read_all(input_path);
  ASSERT_GT(xlsx.size(), 300000u) << "larger than what the server keeps in memory";
  ASSERT_LT(xlsx.size(), 2u << 20);
  const std::string mark = tmp.path() + "/core-called";
  setenv("GW_STUB_CORE", "run_sleep_ms=1500", 1);
  setenv("GW_STUB_CORE_MARK", mark.c_str(), 1);

  // While the core runs, the work directory's input is compared with what was sent.
  auto landed_whole = [&](const std::string& head, const std::string& body) {
    fs::remove(mark);
    auto answer = std::async(std::launch::async, [&] { return post(srv.port(), head, body); });
    for (int i = 0; i < 1000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string got;
    for (const auto& dir : fs::directory_iterator(temp)) {
      if (fs::exists(dir.path() / "input.xlsx")) got = apitest::read_all((dir.path() / "input.xlsx").string());
    }
    EXPECT_EQ(answer.get(), 200);
    return got == xlsx;
  };
  const std::string options = R"({"write":{"format":"json"}})";
  EXPECT_TRUE(landed_whole("POST /api/v1/convert HTTP/1.1\r\nHost: h\r\nX-File-Name: in.xlsx\r\nx-job-options: " +
                               options + "\r\nContent-Type: application/octet-stream\r\n",
                           xlsx))
      << "raw body";
  EXPECT_TRUE(landed_whole("POST /api/v1/convert HTTP/1.1\r\nHost: h\r\n"
                           "Content-Type: multipart/form-data; boundary=BOUND\r\n",
                           apitest::multipart_body("BOUND", {{"file", "in.xlsx", xlsx}, {"config", "", options}})))
      << "multipart";

  fs::remove(mark);
  std::string big = xlsx + std::string((2u << 20) - xlsx.size() + 1000, 'x');
  EXPECT_EQ(post(srv.port(),
                 "POST /api/v1/convert HTTP/1.1\r\nHost: h\r\nX-File-Name: in.xlsx\r\nx-job-options: " + options +
                     "\r\n",
                 big),
            413);
  EXPECT_FALSE(fs::exists(mark)) << "an upload over the limit never reaches the core";
  unsetenv("GW_STUB_CORE_MARK");
  EXPECT_TRUE(srv.shutdown(std::chrono::seconds(5)).ok());
}

}  // namespace
