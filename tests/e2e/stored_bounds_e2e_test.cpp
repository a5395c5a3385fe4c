// What the real gridwell-api process stores and logs stays small and well-formed whatever a client
// sends: a file whose header cell is megabytes long makes a run report of megabytes, and a client's
// file name may be nearly a megabyte of bytes that are not UTF-8. Request-log rows keep at most
// their column's bound, cut with a visible marker, and valid UTF-8; no log line is longer than the
// logger's bound.
#include <sqlite3.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using namespace e2e;
using nlohmann::json;

constexpr size_t kReportBound = 256 * 1024;  // logs.message
constexpr size_t kNameBound = 255;           // logs.file_name
constexpr size_t kLineBound = 16384;         // one log line (plus its date prefix)
const std::string kCutMarker = "… [обрезано при сохранении: всего ";

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

struct Row {
  std::string status, message, file_name, request_config;
};

class StoredBoundsE2E : public ApiTest {
 protected:
  StoredBoundsE2E() : ApiTest("stored-bounds") {}

  // The request-log row of a request, once the background writer has stored it.
  std::optional<Row> row_of(const std::string& request_id) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sqlite3* db = nullptr;
      if (sqlite3_open_v2((dir + "/converter.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        continue;
      }
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT status, message, file_name, request_config FROM logs WHERE request_id = ?", -1, &st,
                         nullptr);
      sqlite3_bind_text(st, 1, request_id.c_str(), -1, SQLITE_TRANSIENT);
      std::optional<Row> row;
      if (sqlite3_step(st) == SQLITE_ROW) {
        auto text = [&](int i) {
          const void* b = sqlite3_column_blob(st, i);
          return b ? std::string(static_cast<const char*>(b), sqlite3_column_bytes(st, i)) : std::string();
        };
        row = Row{text(0), text(1), text(2), text(3)};
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
      if (row) return row;
    }
    return std::nullopt;
  }
};

TEST_F(StoredBoundsE2E, HugeHeaderCellsAndFileNamesAreStoredCutAndValid) {
  ApiProcess api;
  start(api, env());

  // A header cell of 3 MB: the core's report repeats the name in its log lines.
  const std::string long_name(3 * 1024 * 1024, 'h');
  const std::string csv = long_name + ",amount\nAlpha,1\nBeta,2\n";
  auto conv = http_request(port, "POST", "/api/v1/convert",
                           {{"X-File-Name", "wide.csv"}, {"x-job-options", R"({"write":{"format":"csv"}})"}}, csv,
                           std::chrono::seconds(120));
  ASSERT_EQ(conv.status, 200) << conv.body.substr(0, 500);
  auto conv_row = row_of(conv.headers["x-request-id"]);
  ASSERT_TRUE(conv_row) << api.output().substr(0, 2000);
  EXPECT_EQ(conv_row->status, "completed");
  EXPECT_LE(conv_row->message.size(), kReportBound);
  EXPECT_NE(conv_row->message.find(kCutMarker), std::string::npos) << "a cut report says so";
  EXPECT_TRUE(valid_utf8(conv_row->message));

  // A file name of nearly a megabyte with bytes that are not UTF-8, on a route that stores it.
  std::string wild_name = "\xff\xfe";
  while (wild_name.size() < 900 * 1024) wild_name += "имя\xc3";
  wild_name += ".csv";
  auto analysis = http_request(port, "POST", "/api/v1/analyze", {{"X-File-Name", wild_name}}, "a,b\n1,2\n3,4\n",
                               std::chrono::seconds(120));
  ASSERT_EQ(analysis.status, 200) << analysis.body.substr(0, 500);
  auto an_row = row_of(analysis.headers["x-request-id"]);
  ASSERT_TRUE(an_row);
  EXPECT_EQ(an_row->status, "analyze");
  EXPECT_LE(an_row->file_name.size(), kNameBound);
  EXPECT_TRUE(valid_utf8(an_row->file_name));
  EXPECT_EQ(an_row->file_name.rfind("\xef\xbf\xbd", 0), 0u) << "ill-formed bytes become U+FFFD";
  EXPECT_NE(an_row->file_name.find("… [обрезано при сохранении"), std::string::npos);

  // A name that passes the options' length check but is not UTF-8, sent with a file of the wrong
  // type: the rejection row stores it repaired.
  std::string bad_name = std::string(200, 'n') + "\xff\xfe.xlsx";
  auto refused = http_request(port, "POST", "/api/v1/convert", {{"X-File-Name", bad_name}, {"x-job-options", R"({"write":{"format":"json"}})"}},
                              "not a workbook",
                              std::chrono::seconds(60));
  ASSERT_GE(refused.status, 400);
  auto rej_row = row_of(refused.headers["x-request-id"]);
  ASSERT_TRUE(rej_row) << refused.status << " " << refused.body.substr(0, 300);
  EXPECT_EQ(rej_row->status, "rejected");
  EXPECT_TRUE(valid_utf8(rej_row->file_name)) << rej_row->file_name;
  EXPECT_EQ(rej_row->file_name, std::string(200, 'n') + "\xef\xbf\xbd\xef\xbf\xbd.xlsx");

  stop(api);
  // No line of the gateway's own log grows with what the client sent.
  const std::string out = api.output();
  size_t start_of_line = 0, longest = 0;
  while (start_of_line < out.size()) {
    size_t end = out.find('\n', start_of_line);
    if (end == std::string::npos) end = out.size();
    longest = std::max(longest, end - start_of_line);
    start_of_line = end + 1;
  }
  EXPECT_LE(longest, kLineBound + 64);
}

}  // namespace
