// POST /api/v1/convert and /api/v1/validate against the real gridwell-api process and the real
// core library: CSV and XLSX files come back as result.zip with the run report first and one file
// per sheet; every refusal has its status, body and request-log row; no work directory outlives
// its request. The slot and core-failure cases use the stand-in core.
#include <signal.h>
#include <sqlite3.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../core/tests/engines/xls/cfb_image.h"
#include "support.h"
#include "support/xlsb_fixture.h"

namespace {

using namespace e2e;
using nlohmann::json;
namespace fs = std::filesystem;

// An independent reader of the archives the gateway sends: central directory and Deflate entries.
std::vector<std::pair<std::string, std::string>> unzip(const std::string& z) {
  // Fields are little-endian. Each byte goes through uint8_t first, because a plain char of 0x80
  // or more may be negative and would smear ones over the upper bits when shifted or combined.
  auto u16 = [&](size_t p) { return static_cast<uint32_t>(uint8_t(z[p]) | (uint8_t(z[p + 1]) << 8)); };
  auto u32 = [&](size_t p) { return u16(p) | (u16(p + 2) << 16); };
  std::vector<std::pair<std::string, std::string>> out;
  // An end-of-directory record without a comment takes 22 bytes, so anything shorter cannot be an
  // archive. Malformed input gives an empty list, which then fails the caller's comparison of
  // names.
  if (z.size() < 22) return out;
  // Searched from the back, since this record closes the archive and the same four bytes may also
  // turn up inside compressed data.
  size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return out;
  size_t n = u16(eocd + 10), p = u32(eocd + 16);
  for (size_t i = 0; i < n; ++i) {
    // A broken entry discards the whole result instead of returning the entries read so far, so a
    // damaged archive cannot pass for a shorter one.
    if (u32(p) != 0x02014b50) return {};
    // CRC and sizes come from the central directory because a streamed archive may leave them zero
    // in the local header and put them after the data.
    uint32_t method = u16(p + 10), crc = u32(p + 16), csize = u32(p + 20), usize = u32(p + 24);
    size_t nlen = u16(p + 28), xlen = u16(p + 30), clen = u16(p + 32), local = u32(p + 42);
    std::string name = z.substr(p + 46, nlen);
    // The local header has name and extra-field lengths of its own, and its extra field may differ
    // from the central one. Both are read again here: 30 fixed bytes, then the two variable parts,
    // then the data.
    size_t data = local + 30 + u16(local + 26) + u16(local + 28);
    // Sized from the declared length, which also serves as a check: if the stream inflates to more
    // than usize bytes, inflate runs out of room and does not return Z_STREAM_END.
    std::string content(usize, '\0');
    if (method == 8) {
      z_stream s{};
      // Negative window bits select raw Deflate; ZIP entries carry no zlib header or trailer.
      inflateInit2(&s, -MAX_WBITS);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + data));
      s.avail_in = csize;
      s.next_out = reinterpret_cast<Bytef*>(content.data());
      s.avail_out = usize;
      int rc = inflate(&s, Z_FINISH);
      inflateEnd(&s);
      if (rc != Z_STREAM_END) return {};
    } else {
      // Every method other than 8 is taken as stored bytes. If the data was in fact packed in
      // another way, the CRC test below is what rejects it.
      content = z.substr(data, csize);
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())) != crc) return {};
    out.emplace_back(name, content);
    // A central directory record is 46 fixed bytes followed by name, extra field and comment;
    // leaving one of them out would put the next signature check in the wrong place.
    p += 46 + nlen + xlen + clen;
  }
  return out;
}

// Keeps archive order and repeated names, so comparing the result with a vector also checks that
// the report comes first and that nothing extra was packed.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> v;
  for (const auto& e : entries) v.push_back(e.first);
  return v;
}

// Builds a form body from (field, filename, content) triples. An empty filename gives a plain
// field, anything else a file part. Content is inserted as is, so the boundary b must not occur in
// it, and the request's Content-Type header must name the same boundary.
std::string multipart(const std::string& b, const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [field, filename, content] : parts) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + b + "--\r\n";
}

// Two sheets: sales (name, amount) with `rows` rows, and five cities with their population.
std::string makeXlsx(const std::string& path, int rows) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* a = workbook_add_worksheet(wb, "Продажи");
  worksheet_write_string(a, 0, 0, "name", nullptr);
  worksheet_write_string(a, 0, 1, "amount", nullptr);
  for (int r = 1; r <= rows; ++r) {
    worksheet_write_string(a, r, 0, ("item " + std::to_string(r)).c_str(), nullptr);
    // Row 0 holds the headings, so data row r lands at index r - 1 in the JSON output. With 40
    // rows the last one is "item 40" with 40 * 1.5 = 60, found at index 39.
    worksheet_write_number(a, r, 1, r * 1.5, nullptr);
  }
  lxw_worksheet* b = workbook_add_worksheet(wb, "Cities");
  worksheet_write_string(b, 0, 0, "city", nullptr);
  worksheet_write_string(b, 0, 1, "population", nullptr);
  const char* cities[] = {"Москва", "Казань", "Тверь", "Омск", "Пермь"};
  for (int r = 0; r < 5; ++r) {
    worksheet_write_string(b, r + 1, 0, cities[r], nullptr);
    // Gives 1000 for the first city up to 5000 for the fifth.
    worksheet_write_number(b, r + 1, 1, 1000 * (r + 1), nullptr);
  }
  // libxlsxwriter writes the file on close and frees the workbook with it, so the bytes can be
  // read only after this call.
  workbook_close(wb);
  return read_file(path);
}

// One row of the gateway's logs table. A NULL stage, file name or message arrives here as an empty
// string.
struct LogRow {
  std::string status, stage, file_name, message;
};

// Shared helpers for the conversion tests. A test starts the process first, posts to it, and then
// looks at what the request left in the temporary root and in the log database under the test's
// own directory.
class ConvertE2E : public ApiTest {
 protected:
  ConvertE2E() : ApiTest("convert") {}
  HttpResult post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
    return http_request(port, "POST", target, headers, body, std::chrono::seconds(120));
  }
  // Entries of the temporary root once pending removals had time to run.
  size_t leftovers(std::chrono::milliseconds within = std::chrono::milliseconds(4000)) {
    // Polls every 50 ms until the root is empty or the time is up, then returns the last count.
    // The body runs before the clock is checked, so a limit of zero still takes one look, though a
    // nonempty root costs one 50 ms pause.
    auto until = std::chrono::steady_clock::now() + within;
    size_t n = 0;
    do {
      n = 0;
      std::error_code ec;
      // The error code overload keeps a missing root from throwing; it counts as empty.
      for (auto it = fs::directory_iterator(dir + "/temp", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
      if (n == 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return n;
  }
  std::vector<LogRow> rows(const std::string& request_id) {
    std::vector<LogRow> out;
    // The row may appear later than the response, so the lookup is tried up to 40 times with 50 ms
    // pauses, about two seconds in all. It stops at the first attempt that finds something; an
    // empty result means that no row turned up in that time.
    for (int attempt = 0; attempt < 40 && out.empty(); ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sqlite3* db = nullptr;
      if (sqlite3_open_v2((dir + "/converter.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) continue;
      // The gateway may be writing to the same database; this waits up to two seconds for a lock
      // instead of failing at once.
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      // COALESCE matters because sqlite3_column_text returns a null pointer for SQL NULL, and
      // std::string must not be built from one.
      sqlite3_prepare_v2(db, "SELECT status, COALESCE(reject_stage,''), COALESCE(file_name,''), COALESCE(message,'') FROM logs WHERE request_id = ?",
                         -1, &st, nullptr);
      sqlite3_bind_text(st, 1, request_id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto col = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
        out.push_back({col(0), col(1), col(2), col(3)});
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
    return out;
  }
};

// Three data rows, one with a Cyrillic name to exercise UTF-8. Tests rely on the row count and on
// the amounts 10.5, 20 and 3.25, so a change here reaches many assertions below.
const std::string kCsv = "name,amount,day\nAlpha,10.5,2024-01-02\nBeta,20,2024-02-03\nГамма,3.25,2024-03-04\n";

TEST_F(ConvertE2E, CsvBodyBecomesAJsonSheetInResultZip) {
  ApiProcess p;
  start(p, env());
  auto r = post("/api/v1/convert",
                {{"Content-Type", "text/csv"}, {"X-File-Name", "продажи.csv"},
                 {"x-job-options", R"({"read":{"format":"csv"},"write":{"format":"json"}})"}},
                kCsv);
  ASSERT_EQ(r.status, 200) << r.error << r.body << p.output();
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"result.zip\"");
  auto entries = unzip(r.body);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"metadata.json", "data/sheet_0.json"}));
  auto report = nlohmann::ordered_json::parse(entries[0].second);
  EXPECT_EQ(report["status"], "success") << entries[0].second;
  // ordered_json keeps the keys as they were sent. Plain json sorts them, so begin() would say
  // nothing about the original order.
  EXPECT_EQ(report.begin().key(), "start_time") << "the report is stored unaltered";
  json sheet = json::parse(entries[1].second);
  ASSERT_EQ(sheet.size(), 3u) << entries[1].second;
  EXPECT_EQ(sheet[0]["name"], "Alpha");
  EXPECT_DOUBLE_EQ(sheet[0]["amount"].get<double>(), 10.5);
  EXPECT_EQ(sheet[2]["name"], "Гамма");
  EXPECT_DOUBLE_EQ(sheet[1]["amount"].get<double>(), 20);

  std::string rid = r.headers["x-request-id"];
  auto log = rows(rid);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, "completed");
  EXPECT_EQ(log[0].file_name, "продажи.csv");
  EXPECT_EQ(json::parse(log[0].message)["status"], "success");
  EXPECT_EQ(leftovers(), 0u) << "the work directory is removed about a second after the download";
  // Checked after leftovers() has waited, because the removal happens some time after the response
  // and the line would not be there yet.
  EXPECT_NE(p.output().find("[" + rid + "] Cleaned up workspace: ./temp/" + rid), std::string::npos) << p.output();
  // An orderly stop (in sanitizer builds it also reports leaks through the exit status).
  p.signal(SIGTERM);
  // Exit status 0 means that the process handled SIGTERM and ended by itself; a process killed by
  // the signal would have no such status.
  EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.output();
}

TEST_F(ConvertE2E, JsonJsonLinesAndValueTableUploads) {
  ApiProcess p;
  start(p, env());
  // The same two rows as in the other two uploads, Альфа with 10.5 and Beta with 20, under the
  // columns name and amount.
  const std::string vt =
      R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{2,{0,"name",{"Pattern",{"S",1024,1}},"",0},)"
      R"({1,"amount",{"Pattern",{"N"}},"",0}}, {2,2,0,0,1, 1, {1,2, {2,0,2,{"S","Альфа"},{"N",10.5},0},)"
      R"({2,1,2,{"S","Beta"},{"N",20},0}}, 1,1 },{0,0}}} )";
  // The three inputs describe the same table in different formats, so one set of assertions serves
  // them all. The JSON document starts with a UTF-8 byte order mark, which the reader has to skip,
  // and it alone has a nested object.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      // A multipart upload of a JSON document with a nested object.
      {"json",
       {{"Content-Type", "multipart/form-data; boundary=gw-json"}},
       multipart("gw-json", {{"file", "data.json",
                              "\xEF\xBB\xBF" R"([{"name": "Альфа", "amount": 10.5, "meta": {"k": 1}}, {"name": "Beta", "amount": 20}])"},
                             {"config", "", R"({"read":{"format":"json"},"write":{"format":"json"}})"}})},
      {"jsonl",
       {{"X-File-Name", "rows.ndjson"}, {"x-job-options", R"({"read":{"format":"jsonl"},"write":{"format":"json"}})"}},
       "{\"name\": \"Альфа\", \"amount\": 10.5}\n{\"name\": \"Beta\", \"amount\": 20}\n"},
      {"vt",
       {{"X-File-Name", "table.1c_vt"}, {"x-job-options", R"({"read":{"format":"1c_vt"},"write":{"format":"json"}})"}},
       vt},
  };
  for (const Case& c : cases) {
    auto r = post("/api/v1/convert", c.headers, c.body);
    ASSERT_EQ(r.status, 200) << c.label << ": " << r.error << r.body << p.output();
    auto entries = unzip(r.body);
    ASSERT_EQ(names(entries), (std::vector<std::string>{"metadata.json", "data/sheet_0.json"})) << c.label;
    json sheet = json::parse(entries[1].second);
    ASSERT_EQ(sheet.size(), 2u) << c.label << ": " << entries[1].second;
    EXPECT_EQ(sheet[0]["name"], "Альфа") << c.label;
    EXPECT_DOUBLE_EQ(sheet[0]["amount"].get<double>(), 10.5) << c.label;
    EXPECT_DOUBLE_EQ(sheet[1]["amount"].get<double>(), 20) << c.label;
    // Only the JSON input has meta, and only in its first row; it must come back as an object and
    // not as text.
    if (c.label == "json") {
      EXPECT_EQ(sheet[0]["meta"]["k"], 1) << entries[1].second;
    }
  }
}

TEST_F(ConvertE2E, ParquetOutputAndParquetUploads) {
  ApiProcess p;
  start(p, env());
  // CSV in, Parquet out.
  auto out = post("/api/v1/convert",
                  {{"Content-Type", "text/csv"}, {"X-File-Name", "s.csv"},
                   {"x-job-options", R"({"read":{"format":"csv"},"write":{"format":"parquet"}})"}},
                  kCsv);
  ASSERT_EQ(out.status, 200) << out.error << out.body << p.output();
  auto entries = unzip(out.body);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"metadata.json", "data/sheet_0.parquet"}));
  const std::string parquet = entries[1].second;
  // Parquet files begin with these four magic bytes. A failure here stops the test before a bad
  // file is uploaded again below.
  ASSERT_EQ(parquet.substr(0, 4), "PAR1");

  // That file uploaded as Parquet passes the content check and converts to JSON.
  auto back = post("/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=gw-pq"}},
                   multipart("gw-pq", {{"file", "s.parquet", parquet},
                                       {"config", "", R"({"read":{"format":"parquet"},"write":{"format":"json"}})"}}));
  ASSERT_EQ(back.status, 200) << back.error << back.body << p.output();
  auto back_entries = unzip(back.body);
  ASSERT_EQ(names(back_entries), (std::vector<std::string>{"metadata.json", "data/sheet_0.json"}));
  json sheet = json::parse(back_entries[1].second);
  ASSERT_EQ(sheet.size(), 3u) << back_entries[1].second;
  EXPECT_EQ(sheet[2]["name"], "Гамма");
  EXPECT_DOUBLE_EQ(sheet[2]["amount"].get<double>(), 3.25);

  // A file DuckDB wrote (nested lists, structs and maps) as a raw body.
  const std::string fixtures = dir + "/pq";
  // The peer script fills the directory with sample files written by other Parquet
  // implementations, so the reader is not tested only on our own output. It needs node and the
  // installed npm packages; the quotes keep paths with spaces whole.
  const std::string cmd = "node '" + std::string(GW_SOURCE_DIR) + "/tests/peers/parquet_peer.mjs' fixtures '" + fixtures + "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "the npm peer failed; run `npm ci` in tests/peers";
  std::ifstream in(fixtures + "/duckdb_nested_snappy_v1.parquet", std::ios::binary);
  const std::string nested((std::istreambuf_iterator<char>(in)), {});
  auto r = post("/api/v1/convert",
                {{"X-File-Name", "nested.parquet"},
                 {"x-job-options", R"({"read":{"format":"parquet"},"write":{"format":"json"}})"}},
                nested);
  ASSERT_EQ(r.status, 200) << r.error << r.body << p.output();
  auto nested_entries = unzip(r.body);
  ASSERT_EQ(names(nested_entries), (std::vector<std::string>{"metadata.json", "data/sheet_0.json"}));
  json rows = json::parse(nested_entries[1].second);
  ASSERT_EQ(rows.size(), 700u);
  // A null inside a list must stay an element of it, whereas row 0 below has a null in place of
  // the whole list. The two cases must not be confused, nor may the null list become an empty one.
  EXPECT_EQ(rows[1]["int_list"], json::parse("[1, 2, null]")) << rows[1].dump();
  EXPECT_EQ(rows[1]["st"]["y"], "v1") << rows[1].dump();
  EXPECT_EQ(rows[0]["int_list"], nullptr) << rows[0].dump();
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConvertE2E, XlsxUploadGivesOneFilePerSheet) {
  ApiProcess p;
  start(p, env());
  // 40 sales rows on the first sheet and five cities on the second. The options in the first
  // request name no read format, so the gateway has to settle on it without their help.
  std::string xlsx = makeXlsx(dir + "/book.xlsx", 40);
  auto r = post("/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=gw-e2e"}},
                multipart("gw-e2e", {{"file", "book.xlsx", xlsx}, {"config", "", R"({"write":{"format":"json"}})"}}));
  ASSERT_EQ(r.status, 200) << r.error << r.body << p.output();
  auto entries = unzip(r.body);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"metadata.json", "data/sheet_0.json", "data/sheet_1.json"}))
      << (entries.empty() ? r.body.substr(0, 300) : entries[0].second);
  json report = json::parse(entries[0].second);
  EXPECT_EQ(report["status"], "success") << entries[0].second;
  json sales = json::parse(entries[1].second);
  ASSERT_EQ(sales.size(), 40u);
  EXPECT_EQ(sales[0]["name"], "item 1");
  EXPECT_DOUBLE_EQ(sales[39]["amount"].get<double>(), 60.0);
  json cities = json::parse(entries[2].second);
  ASSERT_EQ(cities.size(), 5u) << entries[2].second;
  EXPECT_EQ(cities[1]["city"], "Казань");
  EXPECT_DOUBLE_EQ(cities[4]["population"].get<double>(), 5000);
  // at(0) throws when no row was found, which fails the test; indexing an empty vector would be
  // undefined behaviour.
  EXPECT_EQ(rows(r.headers["x-request-id"]).at(0).file_name, "book.xlsx");

  // Only the sheets asked for; the value-table format names the files.
  auto one = post("/api/v1/convert",
                  {{"X-File-Name", "book.xlsx"}, {"x-job-options", R"({"read":{"sheet_ids":[1]},"write":{"format":"1c_vt"}})"}},
                  xlsx);
  ASSERT_EQ(one.status, 200) << one.body;
  auto e1 = unzip(one.body);
  // Sheet ids count from zero, so 1 selects Cities. The output keeps the sheet's number in the
  // workbook: the single file is sheet_1, not sheet_0.
  ASSERT_EQ(names(e1), (std::vector<std::string>{"metadata.json", "data/sheet_1.1c_VT"}));
  EXPECT_NE(e1[1].second.find("Казань"), std::string::npos);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConvertE2E, XlsbAndOdsUploadsConvert) {
  ApiProcess p;
  start(p, env());
  using namespace gw::test;
  XlsbParts parts;
  parts.shared_strings = {"Счёт", "Сумма"};
  // Row 0 takes its two headings from the shared string table by index, 0 and 1, so this also
  // covers shared string lookup.
  std::string recs = xlsb_row(0) + xlsb_isst(0, 0) + xlsb_isst(1, 1);
  // Rows 1 to 3 hold an integer, 6001 to 6003, and a real number, 10.5, 21 and 31.5. The expected
  // text "31.5" below is therefore the last cell, and finding it shows that the sheet was read to
  // its end.
  for (int r = 1; r <= 3; ++r) recs += xlsb_row(r) + xlsb_rk_int(0, 6000 + r) + xlsb_real(1, r * 10.5);
  parts.sheets.push_back({"Проводки", recs});
  struct Upload {
    std::string name, bytes, expect;
  };
  const std::vector<Upload> uploads = {
      {"ledger.xlsb", build_xlsb(parts), "31.5"},
      {"parity.ods", read_file(source_dir() + "/core/tests/fixtures/ods/parity_ssconvert.ods"), "Товар №12"},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    auto r = post("/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=gw-e2e"}},
                  multipart("gw-e2e", {{"file", u.name, u.bytes}, {"config", "", R"({"write":{"format":"json"}})"}}));
    ASSERT_EQ(r.status, 200) << r.error << r.body << p.output();
    auto entries = unzip(r.body);
    // Only a lower bound, as the two files need not have the same number of sheets. It has to stop
    // the test here because entries 0 and 1 are indexed next.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[1].first, "data/sheet_0.json");
    EXPECT_EQ(json::parse(entries[0].second)["status"], "success") << entries[0].second;
    EXPECT_NE(entries[1].second.find(u.expect), std::string::npos) << entries[1].second;
  }
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConvertE2E, XlsUploadPassesTheContentCheckAndConverts) {
  ApiProcess p;
  start(p, env());
  std::ifstream in(std::string(GW_SOURCE_DIR) + "/core/tests/fixtures/xls/book.xls", std::ios::binary);
  const std::string xls((std::istreambuf_iterator<char>(in)), {});
  // A file that failed to open reads as an empty string; stopping here keeps a missing fixture
  // from looking like a refused upload.
  ASSERT_FALSE(xls.empty());
  auto r = post("/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=gw-e2e"}},
                multipart("gw-e2e", {{"file", "book.xls", xls}, {"config", "", R"({"write":{"format":"json"}})"}}));
  ASSERT_EQ(r.status, 200) << r.error << r.body << p.output();
  auto entries = unzip(r.body);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"metadata.json", "data/sheet_0.json", "data/sheet_1.json",
                                                      "data/sheet_2.json", "data/sheet_3.json"}))
      << (entries.empty() ? r.body.substr(0, 300) : entries[0].second);
  EXPECT_EQ(json::parse(entries[0].second)["status"], "success") << entries[0].second;
  json data = json::parse(entries[1].second);
  ASSERT_GE(data.size(), 5u) << entries[1].second;
  EXPECT_EQ(data[0]["Name"], "Иванов") << entries[1].second;
  EXPECT_EQ(data[1]["Count"], 100000) << entries[1].second;

  // A raw body named .xls that is not a compound document is refused by the content check.
  auto fake = post("/api/v1/convert", {{"X-File-Name", "fake.xls"}, {"x-job-options", "{}"}},
                   std::string("not a workbook at all"));
  EXPECT_GE(fake.status, 400) << fake.body;
  EXPECT_NE(fake.body.find("файл не является xls"), std::string::npos) << fake.body;

  // An encrypted workbook passes the content check (it is a compound document) and the core refuses it.
  const auto enc = gw::xlstest::build_cfb({{"EncryptionInfo", std::vector<uint8_t>(200, 1)},
                                           {"EncryptedPackage", std::vector<uint8_t>(5000, 2)}});
  auto secret = post("/api/v1/convert", {{"X-File-Name", "secret.xls"}, {"x-job-options", "{}"}},
                     std::string(enc.bytes.begin(), enc.bytes.end()));
  EXPECT_EQ(secret.status, 400) << secret.body;
  EXPECT_NE(secret.body.find("password-protected"), std::string::npos) << secret.body;
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConvertE2E, PackedAndEncodedUploadsArriveWhole) {
  ApiProcess p;
  start(p, env());
  const std::string json_out = R"({"write":{"format":"json"}})";
  // curl -d: a URL-encoded raw body is the file itself.
  auto form = post("/api/v1/convert",
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"x-job-options", R"({"read":{"format":"csv"},"write":{"format":"json"}})"}},
                   kCsv);
  ASSERT_EQ(form.status, 200) << form.body;
  // Three rows show that the body was taken as CSV and not parsed as form fields. at(1) fails the
  // test by throwing if the sheet is missing.
  EXPECT_EQ(json::parse(unzip(form.body).at(1).second).size(), 3u);

  // A ZIP holding a workbook, without any format named: the entry decides.
  std::string xlsx = makeXlsx(dir + "/inner.xlsx", 5);
  std::string zip_path = dir + "/packed.zip";
  // Run from inside the directory so that the archive stores the bare name inner.xlsx without a
  // path.
  std::string cmd = "cd " + dir + " && zip -q packed.zip inner.xlsx";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto zipped = post("/api/v1/convert", {{"X-File-Name", "packed.zip"}, {"x-job-options", json_out}}, read_file(zip_path));
  ASSERT_EQ(zipped.status, 200) << zipped.body;
  EXPECT_EQ(names(unzip(zipped.body)), (std::vector<std::string>{"metadata.json", "data/sheet_0.json", "data/sheet_1.json"}));

  // gzip named by the file, options Base64-encoded with zlib.
  write_file(dir + "/data.csv", kCsv);
  // -k keeps data.csv and -f overwrites an earlier result; the output is data.csv.gz.
  ASSERT_EQ(std::system(("gzip -kf " + dir + "/data.csv").c_str()), 0);
  auto gz = post("/api/v1/convert", {{"X-File-Name", "data.csv.gz"}, {"x-job-options", json_out}}, read_file(dir + "/data.csv.gz"));
  ASSERT_EQ(gz.status, 200) << gz.body;
  EXPECT_EQ(json::parse(unzip(gz.body).at(1).second).size(), 3u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConvertE2E, RefusalsAnswerAndLeaveNothingBehind) {
  ApiProcess p;
  start(p, env());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    json want;          // the whole body, when not null
    std::string stage;  // the rejection row's stage; empty: no row
  };
  const std::string csv_opts = R"({"read":{"format":"csv"},"write":{"format":"json"}})";
  // Built once and run on the spot. The order of the arguments matters: the expected error lists
  // "a.csv, b.csv" in that order.
  std::string zip_two = [&] {
    write_file(dir + "/a.csv", "1");
    write_file(dir + "/b.csv", "2");
    std::system(("cd " + dir + " && zip -q two.zip a.csv b.csv").c_str());
    return read_file(dir + "/two.zip");
  }();
  // Each case should fail for one reason only. The 70000 spaces stand inside braces, so those
  // options are still valid JSON and only their size is wrong. The executable sample is given an
  // explicit length of 5 because it contains a zero byte, where a plain literal would end.
  std::vector<Case> cases = {
      {{{"x-job-options", R"({"read":{"format":"csv","max_read_rows":-1}})"}}, kCsv, 422,
       {{"error", "read.max_read_rows must be >= 0 (0 = все строки), got -1"}}, ""},
      {{{"x-job-options", R"({"write":{"format":"pdf"}})"}, {"X-File-Name", "a.csv"}}, kCsv, 415, nullptr, "type"},
      {{{"x-job-options", R"({"read":{"format":"xlsx"}})"}, {"X-File-Name", "fake.xlsx"}}, kCsv, 415,
       {{"error", "неподдерживаемый тип файла: text/plain; charset=utf-8"},
        {"details", {{"detected", "text/plain; charset=utf-8"}, {"expected", {"xlsx", "xlsm", "xlsb", "xls", "ods"}}}}}, "type"},
      {{{"x-job-options", R"({"read":{"format":"csv"}})"}}, std::string("MZ\x90\x00\x03", 5), 400,
       {{"error", "executable file signature detected"}}, "unknown"},
      {{{"x-job-options", R"({"read":{"format":"xls"}})"}}, kCsv, 400,
       {{"error", "файл не является xls — ожидается бинарный формат MS Excel (определён как text/plain; charset=utf-8)"}}, "type"},
      {{{"x-job-options", "{" + std::string(70000, ' ') + "}"}}, kCsv, 431, {{"error", "x-job-options/config exceeds maximum size"}}, ""},
      {{}, kCsv, 400, {{"error", "x-job-options header is missing"}}, ""},
      {{{"x-job-options", R"({"job":{"mode":"async"},"read":{"format":"csv"}})"}}, kCsv, 503,
       {{"error", "async requires a job transport (Redis or RabbitMQ)"}}, ""},
      {{{"x-job-options", csv_opts}, {"X-File-Name", "two.zip"}}, zip_two, 400,
       {{"error", "zip archive must contain exactly one file, found 2: a.csv, b.csv"}}, ""},
      {{{"x-job-options", R"({"read":{"format":"csv"},"input":{"compression":"gzip"}})"}}, kCsv, 400,
       {{"error", "input.compression=gzip, но файл не является gzip-архивом: gzip: invalid header"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = post("/api/v1/convert", c.headers, c.body);
    ASSERT_EQ(r.status, c.status) << r.body << " " << r.error;
    // The pdf case leaves the body null, so only its status and log stage are compared.
    if (!c.want.is_null()) {
      EXPECT_EQ(json::parse(r.body), c.want);
    }
    std::string rid = r.headers["x-request-id"];
    // An empty stage skips the lookup, which would otherwise poll for about two seconds for a row
    // that is not expected.
    if (!c.stage.empty()) {
      auto log = rows(rid);
      ASSERT_EQ(log.size(), 1u) << r.body;
      EXPECT_EQ(log[0].status, "rejected");
      EXPECT_EQ(log[0].stage, c.stage) << r.body;
    }
    // No waiting here, unlike after a successful download: a refused request must have removed its
    // directory by the time the answer arrives. The root is shared by all cases, so checking after
    // each one ties a leftover to the request that caused it.
    EXPECT_EQ(leftovers(std::chrono::milliseconds(0)), 0u) << "left behind by: " << r.body;
  }
  // The raw body's declared length is checked before anything is stored (5 MB by default).
  std::string big(5 * 1048576 + 1, 'a');
  auto early = post("/api/v1/convert", {{"x-job-options", csv_opts}}, big);
  ASSERT_EQ(early.status, 413) << early.error;
  EXPECT_EQ(json::parse(early.body)["limit_size_bytes"], 5 * 1048576);

  // The options travel in the header and the body is empty, so validation needs no file. The short
  // name VT has to be accepted as a read format.
  auto valid = post("/api/v1/validate", {{"x-job-options", R"({"read":{"format":"VT"}})"}}, "");
  EXPECT_EQ(json::parse(valid.body), (json{{"valid", true}}));
  auto invalid = post("/api/v1/validate", {{"x-job-options", R"({"read":{"format":"csv","engine":"excelstream"}})"}}, "");
  // Bad options are still a successful validation request: the status stays 200 and the verdict is
  // in the body.
  EXPECT_EQ(invalid.status, 200);
  EXPECT_EQ(json::parse(invalid.body)["valid"], false);
  EXPECT_EQ(leftovers(std::chrono::milliseconds(0)), 0u);
}

TEST_F(ConvertE2E, MultipartUploadOverItsBound) {
  // Must be written before start() so that the process finds it. The 6 MB file sent below is over
  // the 1 MB limit but under the 10 MB one, and the error text shows which of the two was applied.
  write_file(dir + "/config.yaml", "app:\n  max_file_size_mb: 1\n  free_max_file_size_mb: 10\n");
  ApiProcess p;
  start(p, env());
  // The options part comes before the file, so the read format is already known when the oversized
  // part arrives.
  std::string body = multipart("b0", {{"x-job-options", "", R"({"read":{"format":"csv"}})"}, {"file", "big.csv", std::string(6 * 1048576, 'a')}});
  auto r = post("/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=b0"}}, body);
  ASSERT_EQ(r.status, 413) << r.error << p.output();
  EXPECT_EQ(json::parse(r.body), (json{{"error", "file size exceeds limit 1 MB"}}));
  auto log = rows(r.headers["x-request-id"]);
  // Unlike some refusals in the table above, an oversized multipart upload leaves a rejection row,
  // with the stage "size".
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].stage, "size");
  EXPECT_EQ(leftovers(std::chrono::milliseconds(0)), 0u);
}

// With one slot and a core that takes its time, a second request waits its second and gets 429.
TEST_F(ConvertE2E, SlotsAndCoreFailuresWithTheStandInCore) {
  Env e = env();
  e["LD_LIBRARY_PATH"] = stub_core_dir();
  // The sleep must outlast the queue wait. The second request gives up after 1 s while the first
  // holds the slot for 2.5 s, which leaves about 1.5 s of margin for a slow machine.
  e["GW_STUB_CORE"] = "run_sleep_ms=2500";
  e["APP_MAX_PARALLEL_JOBS"] = "1";
  e["APP_QUEUE_WAIT_SECONDS"] = "1";
  e["GW_STUB_CORE_MARK"] = dir + "/core-calls";
  ApiProcess p;
  start(p, e);
  const std::vector<std::pair<std::string, std::string>> h = {{"x-job-options", R"({"read":{"format":"csv"}})"}};
  // post() blocks until it is answered, so the first request needs a thread of its own. The future
  // is declared after h and p, and its destructor waits for that thread, so a failed assertion
  // cannot destroy them while they are in use.
  auto first = std::async(std::launch::async, [&] { return post("/api/v1/convert", h, kCsv); });
  // Waits for the core's mark file to show that the conversion has begun. Without this the second
  // request could take the slot first and the roles would be swapped.
  ASSERT_TRUE(wait_for_text(dir + "/core-calls", "run_conversion")) << "the first conversion holds the slot";
  auto second = post("/api/v1/convert", h, kCsv);
  ASSERT_EQ(second.status, 429) << second.body;
  EXPECT_EQ(second.headers["retry-after"], "1");
  EXPECT_EQ(json::parse(second.body), (json{{"error", "все слоты конвертации заняты, повторите позже"}, {"retry_after", 1}}));
  auto done = first.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(names(unzip(done.body)), (std::vector<std::string>{"metadata.json"}));
  EXPECT_EQ(leftovers(), 0u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.output();
}

TEST_F(ConvertE2E, CoreErrorWithoutOutputIsTheAnswer) {
  Env e = env();
  e["LD_LIBRARY_PATH"] = stub_core_dir();
  // Makes the conversion fail without writing anything. With no report to pack, the core's own
  // message becomes the JSON error body, with status 400.
  e["GW_STUB_CORE"] = "run_error";
  ApiProcess p;
  start(p, e);
  auto r = post("/api/v1/convert", {{"x-job-options", R"({"read":{"format":"csv"}})"}}, kCsv);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), (json{{"error", "stub core failure"}}));
  EXPECT_EQ(leftovers(std::chrono::milliseconds(0)), 0u);
}

// Without write.format the core writes its default, 1C value-table text.
TEST_F(ConvertE2E, DefaultOutputFormatIsTheValueTable) {
  ApiProcess p;
  start(p, env());
  // The options hold only the job mode. The read format has to come from elsewhere, as with the
  // .csv name here, and the write format is left to the default.
  auto r = post("/api/v1/convert", {{"X-File-Name", "data.csv"}, {"x-job-options", R"({"job":{"mode":"sync"}})"}}, kCsv);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(names(unzip(r.body)), (std::vector<std::string>{"metadata.json", "data/sheet_0.1c_VT"}));
}

}  // namespace
