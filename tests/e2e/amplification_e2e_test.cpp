// Files and options a few hundred bytes long that ask for gigabytes of work: a cell of a million
// spaces repeated over thousands of columns, four sheets of repeated rows and cells, a long shared
// string referenced by hundreds of cells (XLSX and XLSB), a plugin that doubles a text at every
// step, and a small CSV whose XML output outgrows the output limit. Each must end as one
// conversion's error naming the limit, with the memory of the converting process bounded, through
// gwconv and through gridwell-api, and the service must still answer afterwards.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"
#include "support/xlsb_fixture.h"
#include "support/xlsx_fixture.h"

namespace {

using namespace e2e;
using nlohmann::json;

// Budgets far below the defaults, so the cases end quickly even under the sanitizers.
const char* kCoreToml = "[limits]\nwork_budget_min_mb = 64\nwork_budget_max_mb = 64\nmax_output_mb = 4\n";
// The memory any of these conversions may leave behind in the converting process (sanitizer builds
// included); the unbounded runs needed gigabytes.
constexpr long kMaxRssKb = 1200 * 1024;

std::string ods(const std::string& tables) {
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
      "<office:body><office:spreadsheet>" + tables + "</office:spreadsheet></office:body></office:document-content>";
  return gw::test::build_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", gw::test::ZipMethod::Stored},
                              {"content.xml", content}});
}

struct Case {
  std::string name;
  std::string file_name;
  std::string bytes;
  std::string options;
  std::string error;  // a part of the run's error text
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"ODS space runs repeated over columns", "spaces.ods",
                 ods("<table:table table:name=\"S\"><table:table-row><table:table-cell table:number-columns-repeated=\"4000\" "
                     "office:value-type=\"string\"><text:p>a<text:s text:c=\"1000000\"/></text:p></table:table-cell>"
                     "</table:table-row></table:table>"),
                 R"({"write":{"format":"csv"}})", "work budget of 64 MiB"});
  std::string sheets;
  for (int s = 0; s < 4; ++s) {
    sheets += "<table:table table:name=\"S" + std::to_string(s) +
              "\"><table:table-row table:number-rows-repeated=\"4000\"><table:table-cell "
              "table:number-columns-repeated=\"16384\" office:value-type=\"float\" office:value=\"1\"/>"
              "</table:table-row></table:table>";
  }
  out.push_back({"ODS sheets of repeated rows and cells", "sheets.ods", ods(sheets),
                 R"({"read":{"sheet_ids":[0,1,2,3]},"write":{"format":"csv"}})", "work budget of 64 MiB"});
  gw::test::XlsxParts parts;
  parts.shared_strings = gw::test::shared_strings_xml({"h", std::string(10 << 20, 'x')});
  std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>";
  for (int r = 2; r <= 601; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>1</v></c></row>";
  }
  parts.sheets = {{"S", gw::test::wrap_sheet(rows)}};
  out.push_back({"XLSX shared string referenced by 600 cells", "shared.xlsx", gw::test::build_xlsx(parts),
                 R"({"write":{"format":"csv"}})", "work budget of 64 MiB"});
  gw::test::XlsbParts binary;
  binary.shared_strings = {"h", std::string(10 << 20, 'x')};
  std::string records = gw::test::xlsb_row(0) + gw::test::xlsb_isst(0, 0);
  for (uint32_t r = 1; r <= 600; ++r) records += gw::test::xlsb_row(r) + gw::test::xlsb_isst(0, 1);
  binary.sheets = {{"S", records, 0, {0, 600, 0, 0}}};
  out.push_back({"XLSB shared string referenced by 600 cells", "shared.xlsb", gw::test::build_xlsb(binary),
                 R"({"write":{"format":"csv"}})", "work budget of 64 MiB"});
  std::string args = "r";
  for (int k = 1; k < 1400; ++k) args += ", r";
  const std::string step = R"J({"transform":{"assign":[{"as":"r","expr":"concat()J" + args + R"J()"}]}})J";
  out.push_back({"plugin steps that multiply a text", "grow.csv", "r\nab\ncd\n",
                 R"({"read":{"format":"csv"},"write":{"format":"csv"},"plugins":[{"name":"transform","steps":[)" + step + "," +
                     step + "," + step + "]}]}",
                 "limits.expression_max_value_bytes"});
  std::string csv = "a,b,c,d,e,f,g,h\n";
  for (int r = 0; r < 60000; ++r) csv += "1,2,3,4,5,6,7,8\n";
  out.push_back({"CSV whose XML output outgrows the output limit", "wide.csv", csv,
                 R"({"read":{"format":"csv"},"write":{"format":"xml"}})", "output limit of 4 MiB"});
  return out;
}

class AmplificationE2E : public ApiTest {
 protected:
  AmplificationE2E() : ApiTest("amplification") {}
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    write_file(dir + "/core.toml", kCoreToml);
  }
};

// gwconv in `dir` (where it finds core.toml): the answer, and the child's peak resident size.
std::pair<std::string, long> run_gwconv(const std::string& dir, const std::string& options, const std::string& input) {
  const std::string out_path = dir + "/gwconv.out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(3);
    FILE* f = std::freopen(out_path.c_str(), "w", stdout);
    if (f == nullptr) ::_exit(3);
    ::execl(GW_GWCONV_BIN, "gwconv", options.c_str(), input.c_str(), (dir + "/out").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage use {};
  ::wait4(pid, &status, 0, &use);
  std::string answer = read_file(out_path);
  if (!WIFEXITED(status)) answer = "<ended by signal " + std::to_string(WTERMSIG(status)) + ">";
  return {answer, use.ru_maxrss};
}

long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(AmplificationE2E, GwconvEndsEachInAnErrorNamingTheLimit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string input = dir + "/" + c.file_name;
    write_file(input, c.bytes);
    const auto [answer, rss_kb] = run_gwconv(dir, c.options, input);
    const json report = json::parse(answer, nullptr, false);
    ASSERT_TRUE(report.is_object()) << answer.substr(0, 2000);
    EXPECT_EQ(report.value("status", ""), "error") << answer.substr(0, 2000);
    EXPECT_NE(answer.find(c.error), std::string::npos) << answer.substr(0, 4000);
    EXPECT_LT(rss_kb, kMaxRssKb);
  }
}

TEST_F(AmplificationE2E, TheServiceFailsEachRunAndKeepsServing) {
  ApiProcess api;
  Env e = env();
  start(api, e);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string boundary = "amplification-boundary";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"x-job-options\"\r\n\r\n" +
                             c.options + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + c.file_name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + c.bytes + "\r\n--" + boundary + "--\r\n";
    const HttpResult r = http_request(port, "POST", "/api/v1/convert",
                                      {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body,
                                      std::chrono::seconds(120));
    ASSERT_NE(r.status, 0) << r.error << api.output();
    EXPECT_NE(r.status, 200) << r.body.substr(0, 2000);
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.status << " " << r.body.substr(0, 2000);
    const HttpResult health = http_request(port, "GET", "/health");
    EXPECT_EQ(health.status, 200) << health.error << api.output();
  }
  EXPECT_TRUE(api.running());
  EXPECT_LT(peak_rss_kb(api.pid()), kMaxRssKb);
  stop(api);
}

}  // namespace
