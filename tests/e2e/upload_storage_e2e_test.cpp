// Uploads on disk against the real gridwell-api process: what a killed process leaves in the
// temporary root (work directories, upload spool files) is gone after the next start while
// everything else there survives, and an upload that cannot be written is answered as a storage
// failure rather than as a form without a file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using namespace e2e;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kCsv = "name,amount\nAlpha,1\nBeta,2\n";

std::string multipart(const std::string& b, const std::string& options, const std::string& file_name,
                      const std::string& content) {
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"x-job-options\"\r\n\r\n" + options + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name + "\"\r\n\r\n" + content +
         "\r\n--" + b + "--\r\n";
}

std::string csv_of_size(size_t at_least) {
  std::string csv = "name,amount\n";
  while (csv.size() < at_least) csv += "row" + std::to_string(csv.size()) + "," + std::to_string(csv.size() % 97) + "\n";
  return csv;
}

// Entry names directly in `dir` (symbolic links included, never followed).
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
    out.insert(it->path().filename().string());
  }
  return out;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

class UploadStorageE2E : public ApiTest {
 protected:
  UploadStorageE2E() : ApiTest("upload-storage") {}
  void SetUp() override {
    ApiTest::SetUp();
    temp = dir + "/temp";
  }
  std::string temp;
};

TEST_F(UploadStorageE2E, LeftoversOfAKilledProcessAreRemovedAtTheNextStart) {
  // A conversion in flight (the stand-in core takes its time) and an upload still arriving when
  // the process is killed. The server holds an arriving body in a file without a name, so that
  // upload leaves nothing behind; the spool file of a form being read is planted further down.
  Env slow = env();
  slow["LD_LIBRARY_PATH"] = stub_core_dir();
  slow["GW_STUB_CORE"] = "run_sleep_ms=60000";
  auto first = std::make_unique<ApiProcess>();
  ASSERT_TRUE(first->start(dir, slow));
  ASSERT_TRUE(first->wait_ready(port)) << first->output();
  auto converting = std::async(std::launch::async, [&] {
    return http_request(port, "POST", "/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=b"}},
                        multipart("b", R"({"read":{"format":"csv"}})", "a.csv", kCsv), std::chrono::seconds(90));
  });
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head = multipart("t", R"({"read":{"format":"csv"}})", "big.csv", std::string(256 * 1024, 'x'));
  head.resize(head.size() - 100);  // the rest never comes
  std::string req = "POST /api/v1/convert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=t\r\n"
                    "Content-Length: " + std::to_string(head.size() + 1000) + "\r\n\r\n" + head;
  ASSERT_EQ(::send(sock, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

  auto isSpool = [](const std::string& n) { return n.rfind(".upload-", 0) == 0; };
  auto hasWorkDir = [&](const std::set<std::string>& names) {
    for (const auto& n : names) {
      if (fs::is_directory(temp + "/" + n + "/out")) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return hasWorkDir(entries(temp)); }, std::chrono::seconds(20)))
      << "in the temporary root: " << entries(temp).size() << " entries\n" << first->output();
  first->signal(SIGKILL);
  first->wait_exit();
  first.reset();
  ::close(sock);
  (void)converting.get();
  std::set<std::string> left = entries(temp);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), isSpool), 0) << "the arriving upload left a named file";

  // Beside them: what the gateway did not create, and links that lead out of the root.
  const std::string outside = dir + "/outside";
  fs::create_directories(outside + "/out");
  write_file(outside + "/precious.txt", "keep");
  write_file(temp + "/notes.txt", "keep");
  fs::create_directories(temp + "/reports/out");
  write_file(temp + "/reports/summary.txt", "keep");  // has `out`, but also a file the gateway never makes
  fs::create_directories(temp + "/plain-dir");
  fs::create_directory_symlink(outside, temp + "/linked-dir");
  fs::create_symlink(outside + "/precious.txt", temp + "/.upload-linked-0");
  write_file(temp + "/.upload-", "not a spool name");
  write_file(temp + "/.upload-planted-0", "part of a form");  // a spool file of the conversion API
  // A planted work directory holding a link out of the root.
  fs::create_directories(temp + "/req-planted/out/data");
  write_file(temp + "/req-planted/input.csv", kCsv);
  fs::create_directory_symlink(outside, temp + "/req-planted/out/data/escape");

  ApiProcess second;
  ASSERT_TRUE(second.start(dir, env()));
  ASSERT_TRUE(second.wait_ready(port)) << second.output();
  std::set<std::string> now = entries(temp);
  for (const auto& n : left) EXPECT_EQ(now.count(n), 0u) << n << " was left by the killed process and is still there";
  EXPECT_EQ(now, (std::set<std::string>{"notes.txt", "reports", "plain-dir", "linked-dir", ".upload-linked-0", ".upload-"}));
  EXPECT_EQ(read_file(outside + "/precious.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(outside + "/out"));
  EXPECT_EQ(read_file(temp + "/reports/summary.txt"), "keep");
  EXPECT_NE(second.output().find("[hk] removed leftovers of an earlier run from ./temp: 2 work directories, 1 upload spool files"),
            std::string::npos)
      << second.output();
  // The service works as usual afterwards.
  auto r = http_request(port, "POST", "/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=b"}},
                        multipart("b", R"({"read":{"format":"csv"},"write":{"format":"json"}})", "a.csv", kCsv));
  EXPECT_EQ(r.status, 200) << r.body;
}

// A conversion still running when the stop signal comes is answered; its work directory, which
// would go only after the removal delay, is gone when the process has ended.
TEST_F(UploadStorageE2E, AConversionFinishingDuringShutdownLeavesNothingBehind) {
  write_file(dir + "/config.yaml", "app:\n  cleanup_delay_ms: 600000\n");
  Env slow = env();
  slow["LD_LIBRARY_PATH"] = stub_core_dir();
  slow["GW_STUB_CORE"] = "run_sleep_ms=1500";
  ApiProcess api;
  ASSERT_TRUE(api.start(dir, slow));
  ASSERT_TRUE(api.wait_ready(port)) << api.output();
  auto converting = std::async(std::launch::async, [&] {
    return http_request(port, "POST", "/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=b"}},
                        multipart("b", R"({"read":{"format":"csv"},"write":{"format":"json"}})", "a.csv", kCsv));
  });
  ASSERT_TRUE(waitFor([&] { return !entries(temp).empty(); }, std::chrono::seconds(20))) << api.output();
  api.signal(SIGTERM);
  auto r = converting.get();
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  EXPECT_EQ(api.wait_exit(), std::optional<int>(0)) << api.output();
  EXPECT_EQ(entries(temp), std::set<std::string>{}) << api.output();
  EXPECT_NE(api.output().find("Cleaned up workspace: "), std::string::npos) << api.output();
}

// The server's own file-size limit stands in for a full disk: the spool file of the upload cannot grow.
TEST_F(UploadStorageE2E, AnUploadThatCannotBeStoredIsNotCalledMissing) {
  ApiProcess api;
  ASSERT_TRUE(api.start(dir, env()));
  ASSERT_TRUE(api.wait_ready(port)) << api.output();
  // Only the soft limit: the hard one could not be raised again.
  rlimit before{};
  ASSERT_EQ(::prlimit(api.pid(), RLIMIT_FSIZE, nullptr, &before), 0) << std::strerror(errno);
  rlimit small{256 * 1024, before.rlim_max};
  ASSERT_EQ(::prlimit(api.pid(), RLIMIT_FSIZE, &small, nullptr), 0) << std::strerror(errno);
  std::string csv = "name,amount\n";
  while (csv.size() < (1u << 20)) csv += "row" + std::to_string(csv.size()) + "," + std::to_string(csv.size() % 97) + "\n";
  const std::string body = multipart("b", R"({"read":{"format":"csv"},"write":{"format":"json"}})", "big.csv", csv);
  auto r = http_request(port, "POST", "/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=b"}}, body);
  ASSERT_TRUE(api.running()) << api.output();
  EXPECT_EQ(r.status, 500) << r.error << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", "save error: the upload could not be stored: File too large"}}))
      << r.body;
  EXPECT_EQ(entries(temp), std::set<std::string>{}) << "the partial spool file is removed";

  // The demo page's upload (the raw body) says the same.
  auto demo = http_request(port, "POST", "/api/v1/demo/convert",
                           {{"X-File-Name", "big.csv"}, {"x-job-options", R"({"read":{"format":"csv"}})"}}, csv.substr(0, 600 * 1024));
  EXPECT_EQ(demo.status, 500) << demo.body;
  EXPECT_NE(demo.body.find("save error: "), std::string::npos) << demo.body;
  EXPECT_NE(demo.body.find(std::strerror(EFBIG)), std::string::npos) << demo.body;

  // Once the disk takes the file again, the same upload converts.
  ASSERT_EQ(::prlimit(api.pid(), RLIMIT_FSIZE, &before, nullptr), 0);
  auto ok = http_request(port, "POST", "/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=b"}}, body);
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 300);
}

// Past the upload itself: the analysis routes (a body held in memory and written by the analysis,
// and one the server's spool cannot hold), the unpacking of a small gzip into a large file, and an
// MCP request the spool cannot hold. Each is a server fault naming the cause, never a refusal of
// the client's file (413, 422, 400).
TEST_F(UploadStorageE2E, EveryRouteNamesAFullDiskAsASaveError) {
  ApiProcess api;
  Env with_mcp = env();
  with_mcp["MCP_ENABLED"] = "true";
  ASSERT_TRUE(api.start(dir, with_mcp));
  ASSERT_TRUE(api.wait_ready(port)) << api.output();
  rlimit before{};
  ASSERT_EQ(::prlimit(api.pid(), RLIMIT_FSIZE, nullptr, &before), 0) << std::strerror(errno);
  rlimit small{64 * 1024, before.rlim_max};
  ASSERT_EQ(::prlimit(api.pid(), RLIMIT_FSIZE, &small, nullptr), 0) << std::strerror(errno);
  const std::string in_memory = csv_of_size(200 * 1024);  // below the server's in-memory body size
  const std::string spooled = csv_of_size(600 * 1024);
  const std::string csv_options = R"({"read":{"format":"csv"}})";
  const std::string gz_options = R"({"read":{"format":"csv"},"input":{"compression":"gzip"},"write":{"format":"json"}})";
  std::string repetitive = "name,amount\n";
  while (repetitive.size() < (1u << 20)) repetitive += "Alpha,1\n";
  const std::string big_gz = gzip(repetitive);
  ASSERT_LT(big_gz.size(), 64u * 1024) << "the archive itself must fit under the limit";
  std::string mcp_body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"upload_file","arguments":{"data":")" +
                         std::string(600 * 1024, 'A') + R"("}}})";
  struct Case {
    const char* name;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"analyze, body in memory", "/api/v1/analyze", {{"X-File-Name", "big.csv"}}, in_memory},
      {"analyze, spooled body", "/api/v1/analyze", {{"X-File-Name", "big.csv"}}, spooled},
      {"demo analyze", "/api/v1/demo/analyze", {{"X-File-Name", "big.csv"}}, in_memory},
      {"demo analyze, spooled body", "/api/v1/demo/analyze", {{"X-File-Name", "big.csv"}}, spooled},
      {"sample", "/api/v1/sample", {{"X-File-Name", "big.csv"}, {"x-job-options", csv_options}}, in_memory},
      {"sample, spooled body", "/api/v1/sample", {{"X-File-Name", "big.csv"}, {"x-job-options", csv_options}}, spooled},
      {"convert, gzip unpacked", "/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=b"}},
       multipart("b", gz_options, "big.csv.gz", big_gz)},
      {"convert, raw gzip unpacked", "/api/v1/convert", {{"x-job-options", gz_options}, {"X-File-Name", "big.csv.gz"}}, big_gz},
      {"demo convert, gzip unpacked", "/api/v1/demo/convert", {{"x-job-options", gz_options}, {"X-File-Name", "big.csv.gz"}}, big_gz},
      {"mcp, spooled request", "/mcp", {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}}, mcp_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(port, "POST", c.target, c.headers, c.body);
    ASSERT_TRUE(api.running()) << api.output();
    EXPECT_EQ(r.status, 500) << r.error << r.body.substr(0, 400);
    json j = json::parse(r.body, nullptr, false);
    const json* text = j.contains("error") && j["error"].is_string() ? &j["error"]
                       : j.contains("error") && j["error"].is_object() ? &j["error"]["message"]
                                                                       : nullptr;
    ASSERT_TRUE(text && text->is_string()) << r.body.substr(0, 400);
    EXPECT_EQ(text->get<std::string>().rfind("save error: ", 0), 0u) << *text;
    EXPECT_NE(text->get<std::string>().find(std::strerror(EFBIG)), std::string::npos) << *text;
  }

  // Once the disk takes files again, the same requests are served.
  ASSERT_EQ(::prlimit(api.pid(), RLIMIT_FSIZE, &before, nullptr), 0);
  EXPECT_EQ(http_request(port, "POST", "/api/v1/analyze", {{"X-File-Name", "big.csv"}}, in_memory).status, 200);
  EXPECT_EQ(http_request(port, "POST", "/api/v1/convert", cases[6].headers, cases[6].body).status, 200);
}

}  // namespace
