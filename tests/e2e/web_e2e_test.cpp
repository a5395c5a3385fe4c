// The web front of the real gridwell-api process: pages, the documentation site, entity tags, the
// OpenAPI document and the demo conversion, and clean refusals of hostile paths, headers and
// uploads (nothing outside the served tree is ever read).
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include "support.h"

namespace {

using namespace e2e;
using nlohmann::json;

// Marker text that lives only in a file outside the served tree. The hostile-path cases search
// each response body for it, so a leak fails the test even when the status is one of the allowed
// ones.
const char* kSecret = "TOP-SECRET-OUTSIDE-THE-TREE";

// Fixture around one gateway process. A test first puts the files it needs into dir, then calls
// start(), and only then sends requests; start() is separate from the constructor so that
// configuration can be written before the process reads it.
class WebE2E : public ApiTest {
 protected:
  WebE2E() : ApiTest("web") {}
  // Ends the process before the base class cleans up. gtest also calls this after a failed ASSERT,
  // so running() guards against a test that stopped before start() or a process that has already
  // exited.
  void TearDown() override {
    if (p.running()) {
      p.signal(SIGTERM);
      p.wait_exit();
    }
    ApiTest::TearDown();
  }
  // Merges extra into the base environment. insert() leaves existing entries as they are, so a key
  // that base_env() already sets is not replaced by the value in extra.
  void start(Env extra = {}) {
    Env e = base_env();
    e.insert(extra.begin(), extra.end());
    // The qualified name is required, because the start() of this class hides the one in the base.
    ApiTest::start(p, e);
  }
  HttpResult get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return http_request(port, "GET", target, h);
  }
  // Builds the request text by hand, so target, Host and header bytes go out exactly as given,
  // malformed ones included. extra_headers must be empty or end with CRLF; otherwise it would run
  // into the Connection line.
  HttpResult raw_get(const std::string& target, const std::string& extra_headers = "",
                     const std::string& host = "127.0.0.1") {
    return http_raw(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra_headers + "Connection: close\r\n\r\n");
  }

  ApiProcess p;
};

// Writes a header row and three data rows, (товар 1, 1.5), (товар 2, 3) and (товар 3, 4.5), and
// returns the bytes of the file. The demo test relies on these names, values and the row count.
std::string makeXlsx(const std::string& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* a = workbook_add_worksheet(wb, "Продажи");
  worksheet_write_string(a, 0, 0, "Товар", nullptr);
  worksheet_write_string(a, 0, 1, "Сумма", nullptr);
  for (int r = 1; r <= 3; ++r) {
    worksheet_write_string(a, r, 0, ("товар " + std::to_string(r)).c_str(), nullptr);
    worksheet_write_number(a, r, 1, r * 1.5, nullptr);
  }
  // libxlsxwriter assembles the file on close and frees the workbook, so reading must come after
  // this and a and wb must not be used again.
  workbook_close(wb);
  return read_file(path);
}

TEST_F(WebE2E, PagesDocsSiteTagsAndTheApiDocument) {
  start();
  struct Page {
    std::string path;
    int status;
    std::string type;
    std::string contains;
  };
  // An empty type skips the content-type check. An empty contains is found at position 0 of any
  // body, so such a row checks only status and type.
  const Page pages[] = {
      {"/", 200, "text/html; charset=utf-8", "Gridwell Converter"},
      {"/docs", 200, "text/html; charset=utf-8", "/static/vendor/swagger-ui/swagger-ui-bundle.js"},
      {"/legal/license", 200, "text/html; charset=utf-8", "Сервис не является продуктом фирмы «1С»."},
      {"/test-page", 200, "text/html; charset=UTF-8", "Демо-конвертация Excel в 1С"},
      {"/docs-site/", 200, "text/html; charset=utf-8", "Gridwell"},
      {"/docs-site/gateway/configuration/", 200, "text/html; charset=utf-8", "app.demo_max_file_size_mb"},
      {"/docs-site/gateway/", 404, "", "file not found"},
      {"/docs-site/search/search_index.json", 200, "application/json", "getting-started/quick-start/"},
      {"/docs-site/sitemap.xml", 200, "text/xml; charset=utf-8", "<urlset"},
      {"/static/common/css/bootstrap-icons.min.css", 200, "text/css; charset=utf-8", "bootstrap-icons"},
      {"/static/common/fonts/Inter-Regular.otf", 200, "font/otf", ""},
      {"/static/", 200, "text/html; charset=utf-8", "__BRAND__"},  // plain file: tokens stay
  };
  for (const auto& pg : pages) {
    auto r = get(pg.path);
    EXPECT_EQ(r.status, pg.status) << pg.path;
    if (!pg.type.empty()) {
      EXPECT_EQ(r.headers["content-type"], pg.type) << pg.path;
    }
    EXPECT_NE(r.body.find(pg.contains), std::string::npos) << pg.path;
  }
  // Token pages: tokens replaced, a CSRF token in the page and its cookie, never an ETag.
  auto home = get("/");
  // A double underscore would mean an unreplaced placeholder such as __BRAND__, which the /static/
  // row above expects to see untouched.
  EXPECT_EQ(home.body.find("__"), std::string::npos);
  EXPECT_TRUE(home.headers["etag"].empty());
  std::smatch m;
  // m keeps iterators into home.body, so that string must stay alive and unchanged until m[1] has
  // been read. ASSERT stops the test here because m[1] is empty without a match.
  ASSERT_TRUE(std::regex_search(home.body, m, std::regex(R"re(name="csrf-token" content="([A-Za-z0-9_-]{43})")re")));
  EXPECT_NE(home.headers["set-cookie"].find("csrf=" + m[1].str()), std::string::npos);
  // One character over the limit: 301 letters go in, and the page must show 300 followed by an
  // ellipsis.
  auto demo = get("/test-page?error=" + std::string(301, 'e'));
  EXPECT_NE(demo.body.find(std::string(300, 'e') + "…"), std::string::npos);
  EXPECT_NE(demo.body.find(R"("@type":"FAQPage")"), std::string::npos);

  auto redirect = get("/docs-site");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers["location"], "/docs-site/");

  auto css = get("/static/common/css/style.css");
  ASSERT_EQ(css.status, 200);
  std::string tag = css.headers["etag"];
  EXPECT_TRUE(std::regex_match(tag, std::regex(R"("[0-9a-f]{32}")"))) << tag;
  // Three ways to name the same tag: exact, with the weak prefix, and as the second item of a list
  // whose first item does not match. Each must give 304 with an empty body. The tag already
  // includes its quotes.
  for (const std::string& inm : {tag, "W/" + tag, "\"x\", " + tag}) {
    auto again = get("/static/common/css/style.css", {{"If-None-Match", inm}});
    EXPECT_EQ(again.status, 304) << inm;
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(again.headers["etag"], tag);
    EXPECT_EQ(again.headers["cache-control"], "no-cache");
  }

  // Sent raw to choose the Host value: the server URL in the document must repeat it, port
  // included.
  auto api = raw_get("/openapi.json", "", "gw.example:8080");
  ASSERT_EQ(api.status, 200);
  json doc = json::parse(api.body);
  // The inner pairs form an object and the outer braces an array, so this demands exactly one
  // server entry.
  EXPECT_EQ(doc["servers"], (json{{{"description", "Current host"}, {"url", "http://gw.example:8080"}}}));
  EXPECT_EQ(doc["info"]["title"], "Gridwell Converter Gateway");
  // On a non-const json, operator[] adds a missing key as null, and contains() on null is false.
  // The operationId check below is what shows that paths is really there.
  EXPECT_FALSE(doc["paths"].contains("/metrics"));
  EXPECT_FALSE(doc["paths"].contains("/ready"));
  EXPECT_EQ(doc["paths"]["/api/v1/demo/convert"]["post"]["operationId"], "demoConvert");
  EXPECT_FALSE(doc["components"]["schemas"].contains("JobStatusResponse"));
  EXPECT_FALSE(doc["components"]["schemas"].contains("ValidateResponse"));
  std::vector<std::string> tags;
  for (const auto& t : doc["tags"]) tags.push_back(t["name"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"System", "Conversion", "Agent"}));
  EXPECT_EQ(api.body.find('<'), std::string::npos);
}

TEST_F(WebE2E, HostileRequestsAreRefusedCleanly) {
  // An operator directory with a link that points outside it.
  std::string outside = dir + "/outside";
  std::string tree = dir + "/site";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(tree);
  write_file(outside + "/secret.txt", kSecret);
  write_file(tree + "/index.html", "<p>operator page __BRAND__</p>");
  write_file(tree + "/openapi.json", read_file(source_dir() + "/web/pages/openapi.json"));
  // Two kinds of link: one is itself the requested file, the other is a directory on the way to
  // it. In the second case the last path component is a regular file, so looking at that component
  // alone would not notice the link. ASSERT matters because without the links a 404 would prove
  // nothing.
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (tree + "/leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/leakdir").c_str()), 0);
  // app.static_dir has no environment binding: it comes from config.yaml.
  write_file(dir + "/config.yaml", "app:\n  static_dir: " + tree + "\n");
  start();
  // Shows that the operator directory is in use. Otherwise the 404 answers for the links could
  // simply come from pages that never contained them.
  EXPECT_NE(p.output().find("[server] static: using disk dir " + tree + " (override)"), std::string::npos);
  EXPECT_NE(get("/").body.find("operator page Gridwell Converter"), std::string::npos);
  EXPECT_EQ(get("/docs-site/").status, 200) << "the built-in docs site stays when the directory has none";

  // allowed lists every status that counts as a refusal or a harmless answer for the target;
  // headers follows the CRLF rule of raw_get().
  struct Case {
    std::string target;
    std::string headers;
    std::vector<int> allowed;
  };
  // The encoded forms check that dots and slashes are judged after decoding: %2e%2e is "..", and
  // %2f is a slash that splitting the raw target would miss. The last two rows ask for an existing
  // page and put the hostile bytes in If-None-Match instead.
  const Case cases[] = {
      {"/static/../../../etc/passwd", "", {403, 404}},
      {"/static/%2e%2e/%2e%2e/etc/passwd", "", {403}},
      {"/static/..%2f..%2foutside%2fsecret.txt", "", {403}},
      {"/static/leak.txt", "", {404}},
      {"/static/leakdir/secret.txt", "", {404}},
      {"/static/leakdir%2fsecret.txt", "", {404}},
      {"/static/index.html%00.txt", "", {404, 400}},
      {"/static/" + std::string(6000, 'a'), "", {404, 414, 431}},
      {"/docs-site/%2e%2e/%2e%2e/openapi.json", "", {403}},
      {"/static/index.html", "If-None-Match: \"\x01\x7f garbage, W/\r\n", {200, 400}},
      {"/static/index.html", "If-None-Match: " + std::string(4000, '"') + "\r\n", {200}},
  };
  for (const auto& c : cases) {
    auto r = raw_get(c.target, c.headers);
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), r.status), c.allowed.end())
        << c.target.substr(0, 80) << " → " << r.status << " " << r.error;
    // Checked apart from the status, and the target is cut to 80 characters to keep the
    // 6000-character case readable in a failure message.
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << c.target.substr(0, 80);
  }
  EXPECT_TRUE(p.running());

  // Hostile host headers reach neither the API document nor the page links.
  for (const std::string host : {"evil.test/<script>", "a\"onmouseover=x", "x.test@evil"}) {
    auto doc = json::parse(raw_get("/openapi.json", "", host).body);
    // A Host that is not a plain host name is dropped as a whole in favour of the default address,
    // not trimmed to its valid part.
    EXPECT_EQ(doc["servers"][0]["url"], "http://localhost:11878") << host;
  }
  // With a well-formed Host, the forwarded name must be ignored, so the URL keeps good.test.
  auto fwd = raw_get("/openapi.json", "X-Forwarded-Host: evil.test\r\n", "good.test");
  EXPECT_EQ(json::parse(fwd.body)["servers"][0]["url"], "http://good.test");
  auto page = raw_get("/test-page", "X-Forwarded-Host: evil.test\r\n", "x\"><script>alert(1)</script>");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(page.body.find("evil.test"), std::string::npos);
}

TEST_F(WebE2E, DemoConvertAndItsRefusals) {
  start();
  std::string xlsx = makeXlsx(dir + "/book.xlsx");
  auto demo = [&](std::vector<std::pair<std::string, std::string>> h, const std::string& body) {
    return http_request(port, "POST", "/api/v1/demo/convert", h, body);
  };
  auto ok = demo({{"X-File-Name", "book.xlsx"},
                  {"x-job-options", R"({"job":{"mode":"demo"},"read":{"format":"xlsx","sheet_ids":[0],"max_read_rows":101},"write":{"format":"demo"}})"}},
                 xlsx);
  ASSERT_EQ(ok.status, 200) << ok.body;
  json j = json::parse(ok.body);
  std::vector<std::string> formats;
  for (auto it = j["formats"].begin(); it != j["formats"].end(); ++it) formats.push_back(it.key());
  // nlohmann::json keeps object keys sorted, so this list is alphabetical whatever order the
  // server sent.
  EXPECT_EQ(formats, (std::vector<std::string>{"1c_VT", "csv", "json", "json1c", "xml", "xml1c"}));
  ASSERT_EQ(j["preview"].size(), 3u);
  EXPECT_EQ(j["preview"][0]["Товар"], "товар 1");
  // Searches the raw text because parsing loses key order: a parsed row would list Сумма before
  // Товар, while the answer must keep the column order of the workbook.
  EXPECT_NE(ok.body.find(R"("preview":[{"Товар":"товар 1","Сумма":1.5})"), std::string::npos) << "the core's order";
  EXPECT_EQ(j["column_types"], (json{{"Сумма", "число"}, {"Товар", "текст"}}));
  EXPECT_EQ(j["status"], "success");
  EXPECT_EQ(j["request_id"], ok.headers["x-request-id"]);
  EXPECT_EQ(j["meta"]["rows_processed"], 3);

  auto narrowed = demo({{"X-File-Name", "book.xlsx"}, {"x-job-options", R"({"write":{"format":"csv"}})"}}, xlsx);
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  EXPECT_EQ(json::parse(narrowed.body)["formats"].size(), 1u);
  auto builtin = demo({}, xlsx);  // no name: demo.xlsx under the built-in configuration
  ASSERT_EQ(builtin.status, 200) << builtin.body;
  EXPECT_TRUE(json::parse(builtin.body)["formats"].contains("json"));

  // key names the JSON field that carries the message, since the size refusal uses "message" and
  // the others "error". An empty text leaves the wording unchecked.
  struct Refusal {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string key, text;
  };
  // In a.csv/evil the part after the slash has no extension, so the .csv before it must not count.
  // The 413 row sends 1048577 bytes, one more than 1 MB (1024 * 1024 = 1048576).
  const Refusal refusals[] = {
      {{{"X-File-Name", "tool.exe"}}, "MZ", 400, "error", "unsupported file format: .exe"},
      {{{"X-File-Name", "noext"}}, "x", 400, "error", "unsupported file format: "},
      {{{"X-File-Name", "a.csv/evil"}}, "x", 400, "error", "unsupported file format: "},
      {{{"X-File-Name", "book.xlsx"}}, "just text, not a workbook", 400, "error", ""},
      {{{"X-File-Name", "book.xlsx"}}, std::string(1048577, 'a'), 413, "message", "file size exceeds limit 1 MB"},
      {{{"X-File-Name", "book.xlsx"}, {"x-job-options", R"({"read":{"max_read_rows":-1}})"}}, xlsx, 400, "error", ""},
  };
  for (const auto& r : refusals) {
    auto res = demo(r.headers, r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    // With exceptions off, a body that is not JSON gives a discarded value; the next check then
    // fails and prints the body instead of throwing.
    json e = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(e.is_object()) << res.body;
    ASSERT_TRUE(e.contains(r.key)) << res.body;
    if (!r.text.empty()) {
      EXPECT_EQ(e[r.key], r.text);
    }
  }
  // A body without a declared length, over the limit: refused after reading at most the limit.
  std::string chunk(1 << 20, 'b');
  std::string raw = "POST /api/v1/demo/convert HTTP/1.1\r\nHost: x\r\nX-File-Name: big.xlsx\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n";
  // Chunk sizes are hexadecimal: 100000 is 1048576, the length of chunk. The first chunk fills the
  // limit exactly and the second goes over it.
  for (int i = 0; i < 2; ++i) raw += "100000\r\n" + chunk + "\r\n";
  raw += "0\r\n\r\n";
  auto chunked = http_raw(port, raw);
  EXPECT_EQ(chunked.status, 413) << chunked.body;
  // Work directories of demo requests never stay behind.
  std::error_code ec;
  size_t left = 0;
  // If the temp directory cannot be opened, ec is set, the loop does not run and left stays 0.
  for (auto it = std::filesystem::directory_iterator(dir + "/temp", ec); !ec && it != std::filesystem::directory_iterator(); ++it) {
    if (it->is_directory()) ++left;
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(WebE2E, DemoLimiterAndCsrfFromMultipartFields) {
  // A limit of two makes the third request the first one over it.
  start({{"DEMO_MAX_ATTEMPTS_PER_MINUTE", "2"}, {"SESSION_SECRET", "web-e2e-secret"}});
  // Refused uploads use up attempts too: both get 400 for the file type, and the same request then
  // gets 429, so the limiter answers before the file name is judged.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(http_request(port, "POST", "/api/v1/demo/convert", {{"X-File-Name", "a.exe"}}, "x").status, 400);
  }
  auto limited = http_request(port, "POST", "/api/v1/demo/convert", {{"X-File-Name", "a.exe"}}, "x");
  EXPECT_EQ(limited.status, 429);
  json j = json::parse(limited.body);
  EXPECT_EQ(j["error"], "demo rate limit exceeded");
  EXPECT_GE(j["retry_after"].get<int>(), 1);
  // The header and the JSON field must give the same number of seconds, at least 1.
  EXPECT_EQ(limited.headers["retry-after"], std::to_string(j["retry_after"].get<int>()));

  // With a session cookie the API checks the CSRF token; a multipart form carries it as a field.
  auto form = [](const std::string& token) {
    // The boundary b0 must match the Content-Type header in h.
    return "--b0\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + token +
           "\r\n--b0\r\nContent-Disposition: form-data; name=\"x-job-options\"\r\n\r\n"
           R"({"job":{"mode":"sync"},"read":{"format":"csv"},"write":{"format":"json"}})"
           "\r\n--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\na;b\r\n--b0--\r\n";
  };
  std::vector<std::pair<std::string, std::string>> h = {{"Cookie", "gridwell-session=x; csrf=tok-123"},
                                                        {"Content-Type", "multipart/form-data; boundary=b0"}};
  auto good = http_request(port, "POST", "/api/v1/validate", h, form("tok-123"));
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(json::parse(good.body)["valid"], true) << "the handler still reads the whole form";
  // Only the token differs from the accepted request, so the 403 can come only from its mismatch
  // with the csrf cookie.
  auto bad = http_request(port, "POST", "/api/v1/validate", h, form("other"));
  EXPECT_EQ(bad.status, 403) << bad.body;
}

}  // namespace
