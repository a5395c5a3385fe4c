// gridwell-api with a job transport on real Redis and RabbitMQ servers and the real gridwell-core
// worker process on the other side: a waiting (sync) conversion of an XLSX workbook made by openpyxl
// and an asynchronous CSV conversion; the archives are read back with Python's zipfile.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "queue_fixture.h"
#include "support.h"
#include "worker_process.h"
#include "testkit/brokers.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using gw::queue::testkit::Broker;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


// Runs a command and returns its standard output (and error); `rc` gets the exit status.
std::string run(const std::string& cmd, int& rc) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The entries of a ZIP archive as Python's zipfile reads them: {name: text}.
json unzip_with_python(const std::string& path) {
  int rc = 0;
  std::string out = run("/usr/bin/python3 -c 'import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                        "print(json.dumps({n: z.read(n).decode(\"utf-8\") for n in z.namelist()}))' " + path, rc);
  EXPECT_EQ(rc, 0) << out;
  return rc == 0 ? json::parse(out) : json();
}

class WorkerE2E : public QueueApiTest {
 protected:
  WorkerE2E() : QueueApiTest("wk") {}

  void write_service_toml() {
    // The gateway's work directories lie under its temporary root, the only place jobs may use.
    WorkerSettings w = worker_settings();
    e2e::write_service_toml(dir + "/service.toml", w);
  }

  bool wait_worker_seen(std::chrono::milliseconds within = 15s) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      auto r = http_request(port, "GET", "/health");
      if (r.status == 200 && json::parse(r.body)["worker"]["state"] == "ok") return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::optional<std::pair<std::string, std::string>> async_row(const std::string& id) {
    sqlite3* db = nullptr;
    std::optional<std::pair<std::string, std::string>> out;
    if (sqlite3_open_v2((dir + "/converter.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT status, COALESCE(output_path,'') FROM async_jobs WHERE job_id = ?", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW)
        out = std::make_pair(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
                             std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

};

TEST_P(WorkerE2E, GatewayAndWorkerConvertSyncAndAsyncJobs) {
  // A workbook written by openpyxl, with Cyrillic text, numbers and a date.
  int rc = 0;
  std::string made = run("/usr/bin/python3 -c 'import sys, datetime, openpyxl; wb = openpyxl.Workbook(); ws = wb.active; "
                         "ws.title = \"Продажи\"; ws.append([\"Товар\", \"Сумма\", \"Дата\"]); "
                         "ws.append([\"Яблоки\", 125.5, datetime.date(2024, 5, 1)]); "
                         "ws.append([\"Груши\", 80, datetime.date(2024, 5, 2)]); wb.save(sys.argv[1])' " +
                             dir + "/book.xlsx",
                         rc);
  ASSERT_EQ(rc, 0) << made;
  write_service_toml();
  WorkerProcess worker;
  ASSERT_TRUE(worker.start(dir));
  ApiProcess api;
  ASSERT_TRUE(api.start(dir, env()));
  ASSERT_TRUE(api.wait_ready(port)) << api.output();
  ASSERT_TRUE(wait_worker_seen()) << api.output() << worker.output();

  // Waiting conversion: the answer is the archive the gateway packed from the worker's files.
  auto r = http_request(port, "POST", "/api/v1/convert",
                        {{"X-File-Name", "book.xlsx"}, {"x-job-options", R"({"write":{"format":"csv"}})"}},
                        read_file(dir + "/book.xlsx"), 60s);
  ASSERT_EQ(r.status, 200) << r.body << worker.output();
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  write_file(dir + "/sync.zip", r.body);
  json sync = unzip_with_python(dir + "/sync.zip");
  ASSERT_TRUE(sync.contains("metadata.json")) << sync.dump();
  EXPECT_EQ(json::parse(sync["metadata.json"].get<std::string>())["status"], "success");
  ASSERT_TRUE(sync.contains("data/sheet_0.csv")) << sync.dump();
  const std::string csv = sync["data/sheet_0.csv"];
  for (const char* part : {"Товар", "Яблоки", "125.5", "Груши", "80", "2024"})
    EXPECT_NE(csv.find(part), std::string::npos) << part << " missing in\n" << csv;

  // Asynchronous conversion: accepted at once, completed by the worker, archived by the gateway.
  r = http_request(port, "POST", "/api/v1/convert",
                   {{"Content-Type", "text/csv"}, {"X-File-Name", "rows.csv"},
                    {"x-job-options", R"({"job":{"mode":"async"},"read":{"format":"csv"},"write":{"format":"json"}})"}},
                   "code,name\n007,Альфа\n042,Бета\n", 30s);
  ASSERT_EQ(r.status, 202) << r.body;
  std::string id = json::parse(r.body)["job_id"];
  std::optional<std::pair<std::string, std::string>> row;
  for (int i = 0; i < 300; ++i) {
    row = async_row(id);
    if (row && row->first == "completed") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(row);
  ASSERT_EQ(row->first, "completed") << api.output() << worker.output();
  json async = unzip_with_python(row->second);
  ASSERT_TRUE(async.contains("data/sheet_0.json")) << async.dump();
  json rows = json::parse(async["data/sheet_0.json"].get<std::string>());
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["code"], "007") << "the leading zero survives";
  EXPECT_EQ(rows[1]["name"], "Бета");

  EXPECT_EQ(worker.stop(), 0) << worker.output();
  // Its log went to a file, not a terminal: plain text without colour codes.
  const std::string log = worker.output();
  EXPECT_NE(log.find("[info]"), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << log.substr(0, 2000);
  api.signal(SIGTERM);
  EXPECT_EQ(api.wait_exit(), std::optional<int>(0)) << api.output();
}

INSTANTIATE_TEST_SUITE_P(Brokers, WorkerE2E, ::testing::Values(Broker::Kind::Redis, Broker::Kind::RabbitMQ),
                         [](const auto& info) { return info.param == Broker::Kind::Redis ? "Redis" : "RabbitMQ"; });

}  // namespace
