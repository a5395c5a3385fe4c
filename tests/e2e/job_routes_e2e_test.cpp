// Following an asynchronous job over HTTP against the real gridwell-api process and its SQLite
// database: the status of a job and the download of its archive, each only for its submitter when
// authentication is on (anybody else is told the job does not exist), 409 while there is nothing
// to download, and neither path in the served API description.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using namespace e2e;
using nlohmann::json;
namespace fs = std::filesystem;

std::string sha256_hex(const std::string& text) {
  std::string out;
  FILE* p = popen(("printf %s '" + text + "' | sha256sum").c_str(), "r");
  char buf[128];
  if (p && fgets(buf, sizeof buf, p)) out = std::string(buf).substr(0, 64);
  if (p) pclose(p);
  return out;
}

class JobRoutesE2E : public ApiTest {
 protected:
  JobRoutesE2E() : ApiTest("jobs") {}

  bool sql(const std::string& statement) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/converter.db").c_str(), &db) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    bool ok = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    if (!ok) ADD_FAILURE() << (err ? err : "") << "\n" << statement;
    sqlite3_free(err);
    sqlite3_close(db);
    return ok;
  }

  HttpResult get(const std::string& target, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.push_back({"X-API-Token", token});
    return http_request(port, "GET", target, h);
  }
};

TEST_F(JobRoutesE2E, StatusAndDownloadForTheSubmitterOnly) {
  Env e = env();
  e["APP_TEMP_DIR"] = dir + "/temp";
  e["AUTH_ENABLED"] = "true";
  ApiProcess p;
  start(p, e);
  const std::string archive = dir + "/temp/job-a/result.zip";
  fs::create_directories(dir + "/temp/job-a");
  write_file(archive, "PK\x03\x04 the archive");
  ASSERT_TRUE(sql("INSERT INTO users (username, password_hash, api_token, is_active) VALUES ('ann', 'x', 'sha256:" +
                  sha256_hex("tok-ann") + "', 1), ('bob', 'x', 'sha256:" + sha256_hex("tok-bob") + "', 1)"));
  ASSERT_TRUE(sql("INSERT INTO async_jobs (job_id, status, output_path, error_message) VALUES "
                  "('job-a', 'completed', '" + archive + "', NULL), "
                  "('job-q', 'queued', NULL, NULL), "
                  "('job-f', 'failed', NULL, 'the worker did not answer in time'), "
                  "('job-gone', 'completed', '" + dir + "/temp/gone/result.zip', NULL), "
                  "('job-out', 'completed', '/etc/hostname', NULL)"));
  ASSERT_TRUE(sql("UPDATE async_jobs SET user_id = (SELECT id FROM users WHERE username = 'ann')"));

  struct Case {
    std::string target, token;
    int status;
    std::string body;  // the JSON answer, or the archive's bytes
  } cases[] = {
      {"/api/v1/status/job-a", "tok-ann", 200,
       R"({"download_url":"/api/v1/download/job-a","job_id":"job-a","status":"completed"})"},
      {"/api/v1/status/job-q", "tok-ann", 200,
       R"({"download_url":"/api/v1/download/job-q","job_id":"job-q","status":"queued"})"},
      {"/api/v1/status/job-f", "tok-ann", 200,
       R"({"error":"the worker did not answer in time","job_id":"job-f","status":"failed"})"},
      {"/api/v1/download/job-a", "tok-ann", 200, "PK\x03\x04 the archive"},
      // Not the caller's, or nobody's: the same answer as for a job that does not exist.
      {"/api/v1/status/job-a", "tok-bob", 404, ""},
      {"/api/v1/download/job-a", "tok-bob", 404, ""},
      {"/api/v1/status/job-a", "", 404, ""},
      {"/api/v1/status/nope", "tok-ann", 404, ""},
      {"/api/v1/download/nope", "tok-ann", 404, ""},
      // Nothing to give yet, or ever.
      {"/api/v1/download/job-q", "tok-ann", 409, ""},
      {"/api/v1/download/job-f", "tok-ann", 409, ""},
      // The archive expired, or lies outside the work directories.
      {"/api/v1/download/job-gone", "tok-ann", 404, ""},
      {"/api/v1/download/job-out", "tok-ann", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.target << " as " << c.token << ": " << r.body;
    if (c.body.empty()) continue;
    if (c.status == 200 && c.target.find("/download/") != std::string::npos) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers["content-type"], "application/zip");
      EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"result.zip\"");
    } else {
      EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(c.body)) << c.target;
    }
  }
  auto q = get("/api/v1/download/job-q", "tok-ann");
  EXPECT_EQ(json::parse(q.body, nullptr, false).value("status", ""), "queued") << q.body;

  auto doc = http_request(port, "GET", "/openapi.json");
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body.find("/api/v1/status/"), std::string::npos) << "not in the published description";
  EXPECT_EQ(doc.body.find("/api/v1/download/"), std::string::npos);
  stop(p);

  // Without authentication the job id alone finds the job.
  e.erase("AUTH_ENABLED");
  ApiProcess open;
  start(open, e);
  EXPECT_EQ(get("/api/v1/status/job-a").status, 200);
  EXPECT_EQ(get("/api/v1/download/job-a").status, 200);
  stop(open);
}

}  // namespace
