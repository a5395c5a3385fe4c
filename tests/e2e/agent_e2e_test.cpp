// The analysis agent and the MCP endpoint against the real gridwell-api process and the real core:
// a messy two-sheet workbook analysed into a job configuration that /api/v1/convert then converts
// correctly, a sample run of the caller's configuration, the configuration reference, the public
// demo analysis of a gzipped sample, every MCP method and tool (a chunked upload and a small full
// conversion included) with the JSON-RPC errors of bad requests, and the switches and limiters.
#include <signal.h>
#include <sqlite3.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"
#include "support/xlsx_fixture.h"

namespace {

using namespace e2e;
using nlohmann::json;
namespace fs = std::filesystem;

// The workbook a supplier sends: a small notes sheet, then the order whose header sits on row 4
// under a title and a date line.
std::string messy_xlsx(const std::string& path) {
  // Rows and columns in this library count from zero, while the configurations in the tests count
  // data rows from one. The notes sheet is added first and so takes index 0, which leaves index 1
  // for the order.
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* info = workbook_add_worksheet(wb, "Инфо");
  worksheet_write_string(info, 0, 0, "Справка", nullptr);
  worksheet_write_string(info, 1, 0, "см. лист Заказ", nullptr);
  lxw_worksheet* order = workbook_add_worksheet(wb, "Заказ");
  worksheet_write_string(order, 0, 0, "ООО Ромашка — заказ поставщику", nullptr);
  worksheet_write_string(order, 1, 0, "Дата: 01.02.2024", nullptr);
  const char* head[] = {"Артикул", "Наименование", "Количество", "Цена"};
  // Zero-based row 3 is the fourth row of the sheet. Row 2 stays empty, so the header is separated
  // from the title and date lines by a gap.
  for (int c = 0; c < 4; ++c) worksheet_write_string(order, 3, c, head[c], nullptr);
  // Starting at 1 puts the first data row directly under the header: r = 1 goes to zero-based row
  // 4 as A-101, quantity 1, price 10.5, and r = 30 ends the sheet with A-130 and 315.
  // expect_order_rows repeats this arithmetic, so the two must change together.
  for (int r = 1; r <= 30; ++r) {
    worksheet_write_string(order, 3 + r, 0, ("A-" + std::to_string(100 + r)).c_str(), nullptr);
    worksheet_write_string(order, 3 + r, 1, ("Товар " + std::to_string(r)).c_str(), nullptr);
    worksheet_write_number(order, 3 + r, 2, r, nullptr);
    worksheet_write_number(order, 3 + r, 3, r * 10.5, nullptr);
  }
  // Closing is what writes the file, so the bytes can be read back only after it.
  workbook_close(wb);
  return read_file(path);
}

// Standard Base64 with padding. Full groups of three bytes give four characters, and a remainder
// of one or two bytes is padded with "=".
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t stop bytes above 0x7F from being sign-extended and spilling ones into
    // the neighbouring bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  // One or two bytes are left. For the single byte "A" (0x41) v is 0x410000, both six-bit groups
  // are 16, and the result is "QQ=="; with two bytes the third character carries data and one "="
  // follows.
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte as soon as eight are there. For "QQ==" the two
// letters give 12 bits, 0x410; the upper eight are 0x41, "A", and the four left over are dropped.
std::string unbase64(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
    // Padding, line breaks and other characters outside the alphabet are skipped rather than
    // reported.
    if (v < 0) continue;
    // Old bits fall off the top of the unsigned accumulator. That does no harm, because fewer than
    // eight unread bits remain from one round to the next.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Entries of a ZIP archive (stored or Deflate), read independently of the gateway's writer.
std::map<std::string, std::string> unzip(const std::string& z) {
  // ZIP numbers are little-endian. They are put together byte by byte, so neither alignment nor
  // the byte order of the host matters.
  auto u16 = [&](size_t p) { return static_cast<uint32_t>(uint8_t(z[p]) | (uint8_t(z[p + 1]) << 8)); };
  auto u32 = [&](size_t p) { return u16(p) | (u16(p + 2) << 16); };
  std::map<std::string, std::string> out;
  // The end record sits at the tail of the archive, possibly followed by a comment, so the search
  // runs backwards.
  size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  // The end record alone takes 22 bytes. Input without one yields an empty map, which makes the
  // callers' checks for expected entries fail.
  if (z.size() < 22 || eocd == std::string::npos) return out;
  size_t n = u16(eocd + 10), p = u32(eocd + 16);
  for (size_t i = 0; i < n; ++i) {
    // Sizes come from the central directory, because a writer that streams its output may leave
    // them zero in the local header and put them after the data.
    uint32_t method = u16(p + 10), csize = u32(p + 20), usize = u32(p + 24);
    size_t nlen = u16(p + 28), xlen = u16(p + 30), clen = u16(p + 32), local = u32(p + 42);
    // The local header has 30 fixed bytes and its own name and extra lengths. The extra field may
    // differ in length from the central one, so xlen cannot be used here.
    size_t data = local + 30 + u16(local + 26) + u16(local + 28);
    std::string content(usize, '\0');
    if (method == 8) {
      z_stream s{};
      // A negative window size selects raw Deflate: ZIP members carry no zlib header or checksum
      // trailer.
      inflateInit2(&s, -MAX_WBITS);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + data));
      s.avail_in = csize;
      s.next_out = reinterpret_cast<Bytef*>(content.data());
      s.avail_out = usize;
      // A single call with Z_FINISH is enough because the output buffer already has the full
      // uncompressed size.
      inflate(&s, Z_FINISH);
      inflateEnd(&s);
    } else {
      content = z.substr(data, csize);
    }
    out[z.substr(p + 46, nlen)] = content;
    // A central record is 46 fixed bytes followed by name, extra field and comment; all three
    // lengths are needed to land on the next record.
    p += 46 + nlen + xlen + clen;
  }
  return out;
}

// The order sheet as the core must deliver it, from the values the fixture wrote.
void expect_order_rows(const json& rows) {
  ASSERT_TRUE(rows.is_array());
  // The size is checked before the loop because indexing a const JSON array past its end is
  // undefined. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(rows.size(), 30u) << rows.dump().substr(0, 400);
  for (int r = 1; r <= 30; ++r) {
    const json& row = rows[r - 1];
    EXPECT_EQ(row["Артикул"], "A-" + std::to_string(100 + r));
    EXPECT_EQ(row["Наименование"], "Товар " + std::to_string(r));
    // Reading as double lets the comparison hold whether the writer produced 1 or 1.0.
    EXPECT_DOUBLE_EQ(row["Количество"].get<double>(), r);
    EXPECT_DOUBLE_EQ(row["Цена"].get<double>(), r * 10.5);
  }
}

// URL-query escaping: a blank becomes "+", other bytes outside [A-Za-z0-9._-] "%XY".
std::string query_escape(const std::string& s) {
  static const char* h = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned, so bytes of UTF-8 text are valid arguments to isalnum and valid
  // indexes into the digit table. The letter "И", bytes D0 98, becomes "%D0%98".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += std::string{'%', h[c >> 4], h[c & 15]};
  }
  return out;
}

// Fixture of the tests below. It builds the workbook once per test, sends requests to the gateway
// the test has started, and looks at the gateway's database and temp directory from outside the
// process.
class AgentE2E : public ApiTest {
 protected:
  AgentE2E() : ApiTest("agent") {}
  // The base set-up runs first, since the workbook is written into the test directory.
  void SetUp() override {
    ApiTest::SetUp();
    xlsx = messy_xlsx(dir + "/messy.xlsx");
  }
  // An extra entry replaces one of the same name in the base environment, so a test can override a
  // default as well as add a switch.
  Env env_with(const Env& extra) const {
    Env e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // The two-minute timeout leaves room for real core runs and for requests that queue behind a
  // deliberately slow one.
  HttpResult post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
    return http_request(port, "POST", target, headers, body, std::chrono::seconds(120));
  }
  // A wrong status is recorded without ending the test. A body that is not JSON comes back as a
  // discarded value instead of an exception, so the status message is still printed.
  json rpc(const json& request, int want_status = 200) {
    auto r = post("/mcp", {{"Content-Type", "application/json"}}, request.dump());
    EXPECT_EQ(r.status, want_status) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A tool call's one content item: (isError, decoded text or the text itself).
  std::pair<bool, json> call(const std::string& tool, const json& args) {
    json r = rpc({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
    const json& res = r["result"];
    EXPECT_EQ(res["content"].size(), 1u) << r.dump();
    std::string text = res["content"][0]["text"];
    // Tools answer with JSON on success and often with a plain sentence on failure. Text that does
    // not parse is kept as a JSON string, so callers can compare either form with ==.
    json parsed = json::parse(text, nullptr, false);
    return {res["isError"].get<bool>(), parsed.is_discarded() ? json(text) : parsed};
  }
  // A temp directory that does not exist counts as empty: the error code stops the loop before its
  // first step.
  size_t temp_entries() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir + "/temp", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // Changes the gateway's database directly while the gateway is running, hence the five-second
  // busy timeout for a lock held by the other process. The result is true only if the statement
  // succeeded.
  bool sql(const std::string& statement) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/converter.db").c_str(), &db) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, 5000);
    bool ok = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }
  // Returns "status|file_name" for the rows of one request. The row may appear a little after the
  // response, so an empty result is retried up to 20 times, 50 ms apart; expecting no row
  // therefore costs about one second.
  std::vector<std::string> log_statuses(const std::string& request_id) {
    std::vector<std::string> out;
    for (int attempt = 0; attempt < 20 && out.empty(); ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sqlite3* db = nullptr;
      // Opened read-only, so polling cannot create an empty database if the file is not there yet.
      if (sqlite3_open_v2((dir + "/converter.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) continue;
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT status || '|' || file_name FROM logs WHERE request_id = ?", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, request_id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
    return out;
  }

  // The bytes of the workbook from messy_xlsx, used as the request body.
  std::string xlsx;
};

TEST_F(AgentE2E, AnalysisOfAMessyWorkbookProposesAConfigurationThatConverts) {
  ApiProcess p;
  start(p, env());
  // The hints cover several cases at once: a format with blanks and capitals, a column differing
  // only in case, an exact one, one the sheet lacks, and one that is merely the beginning of a
  // header.
  json hints = {{"write_format", " JSON "}, {"expected_columns", {"артикул", "Цена", "ИНН", "Наимен"}}, {"max_preview_rows", 3}};
  // The hints are escaped because they hold Cyrillic text, while the file name goes out as plain
  // UTF-8.
  auto r = post("/api/v1/analyze", {{"X-File-Name", "Заказ поставщика.xlsx"}, {"x-analyze-hints", query_escape(hints.dump())}},
                xlsx);
  ASSERT_EQ(r.status, 200) << r.body << p.output();
  json a = json::parse(r.body);
  EXPECT_EQ(a["status"], "success");
  EXPECT_EQ(a["request_id"], r.headers["x-request-id"]);
  // Sheets are numbered from zero, so 1 is the order sheet and the notes sheet in front of it was
  // passed over.
  EXPECT_EQ(a["detection"]["selected_sheet"], 1);
  EXPECT_EQ(a["detection"]["sheets"].size(), 2u);
  EXPECT_NE(a["detection"]["rationale"].get<std::string>().find("sheet_1 (Заказ): 30 строк × 4 колонок"), std::string::npos)
      << a["detection"].dump();
  const json& sel = a["selected_sheet"];
  EXPECT_EQ(sel["name"], "Заказ");
  // This index is zero-based and data_start_row below is one-based. The header in zero-based row 3
  // is the sheet's fourth row, so the data begin in row 5.
  EXPECT_EQ(sel["header_row_index"], 3);
  EXPECT_EQ(sel["column_names"], json({"Артикул", "Наименование", "Количество", "Цена"}));
  // The two columns written as strings share one code, and the two written as numbers share
  // another.
  EXPECT_EQ(sel["column_types"], json({1, 1, 2, 2}));
  const json& cfg = a["recommended_config"];
  EXPECT_EQ(cfg["read"]["sheet_ids"], json({1}));
  EXPECT_EQ(cfg["read"]["data_start_row"], 5);
  // The hint " JSON " must come back trimmed and in lower case.
  EXPECT_EQ(cfg["write"]["format"], "json");
  // The hint limits the preview alone: three rows are shown, yet the 30 data rows were processed
  // under a limit of 200.
  EXPECT_EQ(a["preview"].size(), 3u);
  EXPECT_EQ(a["meta"]["preview_rows"], 3);
  EXPECT_EQ(a["meta"]["max_rows"], 200);
  EXPECT_EQ(a["meta"]["rows_processed"], 30);
  const json& ec = a["expected_columns"];
  // Matching ignores case. "expected" keeps the caller's spelling and "matched" gives the sheet's,
  // as the pair "артикул" and "Артикул" shows.
  EXPECT_EQ(ec["found"], json::parse(R"([{"expected":"артикул","matched":"Артикул"},{"expected":"Цена","matched":"Цена"}])"));
  // "Наимен" equals no header but is contained in "Наименование", so it is offered as a
  // possibility and counted neither as found nor as missing.
  EXPECT_EQ(ec["possible"], json::parse(R"([{"expected":"Наимен","matched":"Наименование"}])"));
  EXPECT_EQ(ec["missing"], json({"ИНН"}));
  // The members come in the record's order.
  std::vector<std::string> keys;
  // The default json type sorts its keys, so the order of members can be seen only through
  // ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(r.body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "status", "recommended_config", "detection", "selected_sheet",
                                            "expected_columns", "formats", "preview", "warnings", "meta"}));
  EXPECT_EQ(log_statuses(a["request_id"]), std::vector<std::string>{"analyze|Заказ поставщика.xlsx"});
  EXPECT_EQ(temp_entries(), 0u) << "the analysis removes its work directory";

  // A saved configuration compared on the same sample: one it names is gone from the file (its run
  // fails, the static difference still answers); one without select steps is compared with what it produced.
  json drifted = {{"compare_config",
                   {{"read", {{"sheet_ids", {1}}, {"data_start_row", 5}}},
                    {"plugins", {{{"name", "transform"}, {"steps", {{{"select", {{"columns", {"Артикул", "Скидка"}}}}}}}}}}}}};
  auto d = post("/api/v1/analyze", {{"X-File-Name", "z.xlsx"}, {"x-analyze-hints", query_escape(drifted.dump())}}, xlsx);
  ASSERT_EQ(d.status, 200) << d.body;
  json cmp = json::parse(d.body)["compare"];
  EXPECT_EQ(cmp["status"], "ok") << cmp.dump();
  // These names come from the select step. "Артикул" is in both the configuration and the file and
  // so appears in neither difference list.
  EXPECT_EQ(cmp["columns_in_config"], json({"Артикул", "Скидка"}));
  // "Removed" means named by the configuration but absent from the file; "added" means present in
  // the file but not named, in the order of the sheet.
  EXPECT_EQ(cmp["removed"], json({"Скидка"}));
  EXPECT_EQ(cmp["added"], json({"Наименование", "Количество", "Цена"}));
  // The saved configuration had no write section; the comparison run supplies its own format.
  EXPECT_EQ(cmp["config_used"]["write"]["format"], "demo");
  // With no select step there are no names to read from the configuration, so they must come from
  // running it. It points at sheet 0, whose first cell "Справка" becomes the one column.
  json plain = {{"compare_config", {{"read", {{"sheet_ids", {0}}}}}}};
  auto q = post("/api/v1/analyze", {{"X-File-Name", "z.xlsx"}, {"x-analyze-hints", query_escape(plain.dump())}}, xlsx);
  ASSERT_EQ(q.status, 200) << q.body;
  cmp = json::parse(q.body)["compare"];
  EXPECT_EQ(cmp["status"], "ok") << cmp.dump();
  EXPECT_EQ(cmp["columns_in_config"], json({"Справка"})) << "the other sheet's columns, as its run produced them";
  EXPECT_EQ(cmp["removed"], json({"Справка"}));
  // The notes sheet and the order sheet share no column, so the four headers of the order count as
  // added.
  EXPECT_EQ(cmp["added"].size(), 4u);
  EXPECT_FALSE(cmp["preview"].empty());

  // The proposal, sent as it is, converts the order sheet with its header found.
  auto c = post("/api/v1/convert", {{"X-File-Name", "Заказ поставщика.xlsx"}, {"x-job-options", cfg.dump()}}, xlsx);
  ASSERT_EQ(c.status, 200) << c.body;
  auto entries = unzip(c.body);
  ASSERT_TRUE(entries.count("data/sheet_1.json")) << c.body.size();
  // One entry is the sheet's data; the MCP test below shows metadata.json beside it. A third entry
  // would mean that the notes sheet had been converted too.
  EXPECT_EQ(entries.size(), 2u) << "only the chosen sheet is converted";
  expect_order_rows(json::parse(entries["data/sheet_1.json"]));
}

// A workbook of which one sheet is damaged: the core's run fails in that sheet's section, and the
// analysis answers with the sheet's own refusal (part, cell, byte, reason), not a bare "error".
TEST_F(AgentE2E, AnalysisOfAWorkbookWithADamagedSheetNamesItsFault) {
  ApiProcess p;
  start(p, env());
  gw::test::XlsxParts parts;
  // Strings are stored inline in the cells, so the sheet XML is self-contained.
  std::string rows = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Код</t></is></c><c r="B1" t="inlineStr"><is><t>Сумма</t></is></c></row>)";
  // Gives the good sheet five data rows, from K2 with 20 to K6 with 60, so that the fault can lie
  // only in the other sheet.
  for (int r = 2; r <= 6; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>K" +
            std::to_string(r) + "</t></is></c><c r=\"B" + std::to_string(r) + "\"><v>" + std::to_string(r * 10) +
            "</v></c></row>";
  }
  // In the second sheet the t element is never closed before its parent ends, which makes the XML
  // malformed inside cell A1. One such sheet is enough for the whole analysis to answer 422.
  parts.sheets = {{"Good", gw::test::wrap_sheet(rows)},
                  {"Bad", gw::test::wrap_sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>x</is></c></row>)")}};
  auto r = post("/api/v1/analyze", {{"X-File-Name", "book.xlsx"}}, gw::test::build_xlsx(parts));
  ASSERT_EQ(r.status, 422) << r.body << p.output();
  const std::string error = json::parse(r.body).value("error", "");
  // rfind with position 0 works as a "starts with" test. The parser's own wording after the cell
  // reference is left open.
  EXPECT_EQ(error.rfind("core: [CALAMINE] ❌ Failed to read sheet 'Bad': xl/worksheets/sheet2.xml: cell A1: ", 0), 0u)
      << error;
  // The message must give a byte position, but its value is not pinned down here.
  EXPECT_NE(error.find("(at byte "), std::string::npos) << error;
}

TEST_F(AgentE2E, SampleRunsTheCallersConfigurationAndAnalysisRefusals) {
  ApiProcess p;
  start(p, env());
  // No X-File-Name: the configuration's own file name says what the upload is.
  json cfg = {{"input", {{"file_name", "order.xlsx"}}},
              {"read", {{"sheet_ids", {1}}, {"data_start_row", 5}, {"max_read_rows", 20}}},
              {"write", {{"format", "csv"}}}};
  // The data start in row 5 and at most 20 rows are read, so the sample must end with A-120.
  auto r = post("/api/v1/sample", {{"x-job-options", cfg.dump()}}, xlsx);
  ASSERT_EQ(r.status, 200) << r.body << p.output();
  json s = json::parse(r.body);
  EXPECT_EQ(s["status"], "success");
  ASSERT_EQ(s["formats"].size(), 1u) << s["formats"].dump();
  std::string csv = s["formats"]["csv"];
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "Артикул;Наименование;Количество;Цена");
  EXPECT_NE(csv.find("A-120;Товар 20;"), std::string::npos);
  EXPECT_EQ(csv.find("A-121"), std::string::npos) << "at most the configured 20 rows are read";
  EXPECT_EQ(s["meta"]["max_rows"], 20);
  // The preview is shorter than the sample: 10 rows of the 20 that were read.
  EXPECT_EQ(s["preview"].size(), 10u);
  EXPECT_EQ(s["preview"][0]["Артикул"], "A-101");
  // The caller's configuration has no job section and no is_demo. The sample run adds both, while
  // the caller's row limit and start row stay as given.
  EXPECT_EQ(s["config_used"]["job"]["mode"], "demo");
  EXPECT_EQ(s["config_used"]["read"]["is_demo"], true);
  EXPECT_EQ(s["config_used"]["read"]["max_read_rows"], 20);
  EXPECT_EQ(s["config_used"]["read"]["data_start_row"], 5);
  EXPECT_EQ(log_statuses(s["request_id"]), std::vector<std::string>{"sample|order.xlsx"});

  // One refused request. "member" is the key that carries the message, since some refusals use
  // "error" and others "message"; an empty "text" asks merely for a string there.
  struct Refusal {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string member, text;
  };
  // Two cases sit just past a size boundary: the options header is 6 + 65530 + 2 = 65538 bytes,
  // two over 64 KiB, and the body of 1048577 bytes is one over 1 MiB. The a.zip case sends a good
  // workbook, so it is the name that gets it refused.
  const std::vector<Refusal> refusals = {
      {"/api/v1/sample", {{"X-File-Name", "a.xlsx"}}, xlsx, 400, "error", "x-job-options header is required"},
      {"/api/v1/sample", {{"x-job-options", "{\"a\":\"" + std::string(65530, 'x') + "\"}"}}, xlsx, 431, "error",
       "x-job-options exceeds maximum size"},
      {"/api/v1/analyze", {{"x-analyze-hints", "%7B%22write_format%22%3A%22pdf%22%7D"}}, xlsx, 400, "error",
       "unsupported write format \"pdf\""},
      {"/api/v1/analyze", {{"x-analyze-hints", "%zz"}}, xlsx, 400, "error", "invalid x-analyze-hints encoding"},
      {"/api/v1/analyze", {{"x-analyze-hints", "%7B%22max_preview_rows%22%3A%22x%22%7D"}}, xlsx, 400, "error",
       "invalid x-analyze-hints JSON"},
      {"/api/v1/analyze", {{"X-File-Name", "a.zip"}}, xlsx, 422, "error", "unsupported file format: zip"},
      {"/api/v1/analyze", {{"X-File-Name", "a.csv"}}, "", 400, "message", "empty file body"},
      {"/api/v1/analyze", {{"X-File-Name", "a.csv"}}, std::string(1048577, 'a'), 413, "message",
       "file size exceeds limit 1 MB"},
      {"/api/v1/analyze", {{"X-File-Name", "a.xlsx"}}, "not a workbook", 422, "error", ""},
  };
  for (const auto& f : refusals) {
    auto res = post(f.target, f.headers, f.body);
    EXPECT_EQ(res.status, f.status) << f.target << " " << res.body;
    json j = json::parse(res.body, nullptr, false);
    // Ends the test if the answer is not an object, because the member lookup that follows needs
    // one.
    ASSERT_TRUE(j.is_object()) << res.body;
    if (f.text.empty()) EXPECT_TRUE(j[f.member].is_string()) << res.body;
    else EXPECT_EQ(j[f.member], f.text) << res.body;
  }
  EXPECT_EQ(temp_entries(), 0u) << "refused and failed runs leave no work directory";
}

TEST_F(AgentE2E, ConfigurationReferenceAndDemoAnalysisOfAnArchive) {
  ApiProcess p;
  start(p, env());
  auto r = http_request(port, "GET", "/api/v1/config/default");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = json::parse(r.body);
  EXPECT_EQ(d["config_template"]["write"]["format"], "1c_VT");
  EXPECT_EQ(d["config_template"]["read"]["data_start_row"], 0);
  // The template must not carry a row limit, which would cut off a real conversion that reused it.
  EXPECT_FALSE(d["config_template"]["read"].contains("max_read_rows"));
  EXPECT_EQ(d["reference"]["available_formats"],
            json({"1c_VT", "1c_json", "1c_value_table", "1c_xml", "csv", "json", "json1c", "jsonb", "parquet", "xlsx", "xml",
                  "xml1c"}));
  EXPECT_EQ(d["reference"]["input_formats"][0], "xlsx");
  EXPECT_EQ(d["reference"]["plugins"]["available_plugins"], json({"transform"}));
  EXPECT_EQ(d["reference"]["notes"].size(), 5u);
  EXPECT_TRUE(d["reference"]["date_formats"].is_null()) << "no preset files in the working directory";
  // The template is a configuration the gateway accepts.
  auto v = post("/api/v1/validate", {{"x-job-options", d["config_template"].dump()}}, "");
  EXPECT_EQ(v.status, 200) << v.body;

  // Semicolons separate the fields and "10,5" uses a decimal comma, so splitting on commas would
  // give wrong columns. The header is not counted, which leaves three rows.
  const std::string csv = "Код;Сумма\n1;10,5\n2;20\n3;30\n";
  auto g = post("/api/v1/demo/analyze", {{"X-File-Name", "data.csv.gz"}}, gzip(csv));
  ASSERT_EQ(g.status, 200) << g.body;
  json a = json::parse(g.body);
  // The proposal names the unpacked content, not the upload: data.csv.gz is reported as
  // archive.csv.
  EXPECT_EQ(a["recommended_config"]["input"]["file_name"], "archive.csv");
  EXPECT_EQ(a["recommended_config"]["read"]["format"], "csv");
  EXPECT_EQ(a["selected_sheet"]["rows"], 3);
  EXPECT_EQ(a["selected_sheet"]["column_names"], json({"Код", "Сумма"}));
  // The same bytes under a name with no inner extension: unpacking works, but nothing tells the
  // format of the content, so the request is refused.
  auto bad = post("/api/v1/demo/analyze", {{"X-File-Name", "data.gz"}}, gzip(csv));
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(json::parse(bad.body)["error"],
            "архив распакован, но формат вложения не поддержан: укажите имя файла с расширением");
}

TEST_F(AgentE2E, McpMethodsToolsAndErrors) {
  ApiProcess p;
  // The endpoint is off by default and has to be switched on for this test.
  start(p, env_with({{"MCP_ENABLED", "true"}}));
  // An initialize request without parameters gets the server's default protocol version; the next
  // request names an older one and gets that back. The second also leaves out "jsonrpc" and uses a
  // string as id, and is still answered.
  json init = rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}});
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], "0.3.5");
  EXPECT_NE(init["result"]["instructions"].get<std::string>().find("Лимиты:"), std::string::npos);
  EXPECT_EQ(rpc({{"id", "x"}, {"method", "initialize"}, {"params", {{"protocolVersion", "2024-11-05"}}}})["result"]
               ["protocolVersion"],
            "2024-11-05");
  // The id must return unchanged, even a fractional one.
  json ping = rpc({{"jsonrpc", "2.0"}, {"id", 1.5}, {"method", "ping"}});
  EXPECT_EQ(ping["id"], 1.5);
  EXPECT_EQ(ping["result"], json::object());
  json list = rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    // The schemas declare no required arguments. Missing ones are reported by the tool itself as
    // readable text, as the later calls show.
    EXPECT_FALSE(t["inputSchema"].contains("required"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default_config", "analyze_file", "file_upload", "validate_config",
                                             "sample_run", "convert", "job_status", "download_url", "stats"}));

  // JSON-RPC errors.
  struct RpcCase {
    // One bad request with its expected HTTP status and JSON-RPC code. Only the start of the
    // message is compared, because details from the parser may follow.
    std::string body;
    int status;
    int code;
    std::string message_prefix;
  };
  // A body that cannot be decoded gives HTTP 400 with -32700, and that includes a batch array, a
  // method of the wrong type and 300 nested brackets. Once decoded, errors travel with HTTP 200.
  // Leaving out params is invalid, whereas a null params counts as a call to a tool with an empty
  // name.
  const std::vector<RpcCase> errors = {
      {"", 400, -32700, "parse error: "},
      {"[1,2]", 400, -32700, "parse error: "},
      {R"({"id":1,"method":5})", 400, -32700, "parse error: "},
      {R"({"id":1,"params":)" + std::string(300, '[') + std::string(300, ']') + "}", 400, -32700,
       "parse error: json: nesting depth exceeds"},
      {R"({"id":1,"method":"resources/list"})", 200, -32601, "method not found: resources/list"},
      {R"({"id":1,"method":"tools/call"})", 200, -32602, "invalid params: "},
      {R"({"id":1,"method":"tools/call","params":{"name":7}})", 200, -32602, "invalid params: "},
      {R"({"id":1,"method":"tools/call","params":null})", 200, -32602, "unknown tool: "},
      {R"({"id":1,"method":"tools/call","params":{"name":"rm"}})", 200, -32602, "unknown tool: rm"},
  };
  for (const auto& e : errors) {
    auto r = post("/mcp", {}, e.body);
    EXPECT_EQ(r.status, e.status) << e.body.substr(0, 60) << " " << r.body;
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["error"]["code"], e.code) << r.body;
    EXPECT_EQ(j["error"]["message"].get<std::string>().rfind(e.message_prefix, 0), 0u) << r.body;
    // A JSON-RPC response holds either an error or a result, not both.
    EXPECT_FALSE(j.contains("result"));
  }
  // Without an id this is a notification, so even a tool call is acknowledged with 202 and no
  // body.
  auto note = post("/mcp", {}, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"stats"}})");
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());

  // A chunked upload, parts out of order, with an oversized chunk refused on the way.
  const std::string b64 = base64(xlsx);
  // Rounds a third of the text up to a multiple of four, so that the cuts fall between Base64
  // groups and each part can be decoded alone. For 8000 characters: 8000 / 3 = 2666, plus 3 is
  // 2669, / 4 = 667, * 4 = 2668; the last part then holds 2664.
  const size_t third = (b64.size() / 3 + 3) / 4 * 4;
  auto [e1, first] = call("file_upload", {{"data", b64.substr(0, third)}, {"part", 1}, {"file_name", "заказ.xlsx"}});
  ASSERT_FALSE(e1) << first.dump();
  EXPECT_EQ(first["status"], "partial");
  EXPECT_EQ(first["parts_received"], 1);
  // The server issues the id with the first part. The later parts and the tool calls on this file
  // refer to it.
  const std::string id = first["file_id"];
  // One character over the limit of 65536. The refusal must not spoil the upload, since the real
  // part 2 is accepted under the same id afterwards.
  auto [e_big, big] = call("file_upload", {{"file_id", id}, {"data", std::string(65537, 'A')}, {"part", 2}});
  EXPECT_TRUE(e_big);
  EXPECT_EQ(big, "чанк слишком большой: 65537 символов (макс 65536)");
  // The part number 3.7 is taken as 3. The call fails because part 2 is missing, but its data are
  // kept: part 3 is not sent again and the upload still completes.
  auto [e3, p3] = call("file_upload", {{"file_id", id}, {"data", b64.substr(2 * third)}, {"part", 3.7}, {"final", true}});
  EXPECT_TRUE(e3) << "part 2 is still missing";
  EXPECT_EQ(p3, "не получен part 2 (ждём части 1..3 в любом порядке, но без пропусков)");
  // Part 2 closes the gap, and its own final flag triggers the assembly. The size matches the
  // workbook, so the three parts were joined without loss.
  auto [e2, done] = call("file_upload", {{"file_id", id}, {"data", b64.substr(third, third)}, {"part", 2}, {"final", true}});
  ASSERT_FALSE(e2) << done.dump();
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["size_bytes"], xlsx.size());
  // A part number given as a string is treated like a missing one.
  auto [ep, nopart] = call("file_upload", {{"data", "QQ=="}, {"part", "1"}});
  EXPECT_TRUE(ep);
  EXPECT_EQ(nopart, "требуется параметр 'part' (>= 1)");

  // The uploaded file, analysed, sampled and converted.
  auto [ea, analysis] = call("analyze_file", {{"file_id", id}, {"expected_columns", {1, nullptr, "Цена"}}, {"compare_config", "x"}});
  ASSERT_FALSE(ea) << analysis.dump();
  EXPECT_EQ(analysis["detection"]["selected_sheet"], 1);
  EXPECT_EQ(analysis["expected_columns"]["found"][0]["matched"], "Цена");
  EXPECT_FALSE(analysis.contains("compare"));
  json cfg = analysis["recommended_config"];
  // The format is set to json so that the converted archive holds data/sheet_1.json. Removing the
  // file name from the configuration lets the next call show where the tool's own argument ends
  // up.
  cfg["write"]["format"] = "json";
  cfg["input"].erase("file_name");
  auto [es, sample] = call("sample_run", {{"file_id", id}, {"config", cfg}, {"file_name", "поставка.xlsx"}});
  ASSERT_FALSE(es) << sample.dump();
  EXPECT_EQ(sample["config_used"]["input"]["file_name"], "поставка.xlsx") << "the tool's file name, put into the configuration";
  EXPECT_EQ(sample["preview"][0]["Цена"], 10.5);
  // No file name is given at this point, neither in the configuration nor as an argument; the
  // uploaded file has to be enough.
  auto [ec, conv] = call("convert", {{"file_id", id}, {"config", cfg}});
  ASSERT_FALSE(ec) << conv.dump().substr(0, 500);
  EXPECT_EQ(conv["file_name"], "result.zip");
  // The archive comes back inside the JSON as Base64, so it is decoded before its entries are
  // read.
  auto entries = unzip(unbase64(conv["file_base64"]));
  ASSERT_TRUE(entries.count("metadata.json"));
  ASSERT_TRUE(entries.count("data/sheet_1.json"));
  expect_order_rows(json::parse(entries["data/sheet_1.json"]));

  // The other tools.
  auto [ed, reference] = call("default_config", json::object());
  EXPECT_FALSE(ed);
  EXPECT_TRUE(reference.contains("config_template"));
  auto [ev, invalid] = call("validate_config", {{"config", {{"write", {{"format", "pdf"}}}}}});
  EXPECT_FALSE(ev) << "an invalid configuration is a result, not a failure";
  EXPECT_EQ(invalid["valid"], false);
  EXPECT_TRUE(invalid["error"].is_string());
  auto [en, noconfig] = call("sample_run", {{"file_id", id}});
  EXPECT_TRUE(en);
  EXPECT_EQ(noconfig, "требуется параметр 'config'");
  // No file is given either, yet the complaint is about the configuration: it is checked before
  // the file. The next call has a good configuration and gets the complaint about the file.
  auto [ei, badcfg] = call("convert", {{"config", {{"write", {{"format", "pdf"}}}}}});
  EXPECT_TRUE(ei);
  EXPECT_EQ(badcfg.get<std::string>().rfind("invalid config: ", 0), 0u);
  auto [enf, nofile] = call("sample_run", {{"config", cfg}});
  EXPECT_TRUE(enf);
  EXPECT_EQ(nofile, "требуется file_id, file_base64 или file_path");
  // Paths on the server's disk are refused unless the named setting allows them.
  auto [efp, fp] = call("analyze_file", {{"file_path", "/etc/passwd"}});
  EXPECT_TRUE(efp);
  EXPECT_EQ(fp, "file_path отключён (включите mcp.allow_file_paths=true)");
  // An unknown job is an ordinary answer with its own status, not a tool error.
  auto [ej, job] = call("job_status", {{"job_id", "nope"}});
  EXPECT_FALSE(ej);
  EXPECT_EQ(job, json::parse(R"({"job_id":"nope","status":"not_found"})"));
  // Finished and failed jobs are written straight into the table, so the job tools can be tested
  // without running anything in the background.
  ASSERT_TRUE(sql("INSERT INTO async_jobs (job_id, status, output_path, error_message, user_id) VALUES "
                  "('j-ok', 'completed', '/x', NULL, 3), ('j-bad', 'failed', '', 'ядро упало', 3)"));
  // The link is built from the job id, and the stored output path does not appear in the answer.
  // For the failed job, job_status gives the error instead of a link.
  EXPECT_EQ(call("job_status", {{"job_id", "j-ok"}}).second,
            json::parse(R"({"download_url":"/api/v1/download/j-ok","job_id":"j-ok","status":"completed"})"));
  EXPECT_EQ(call("job_status", {{"job_id", "j-bad"}}).second,
            json::parse(R"({"error":"ядро упало","job_id":"j-bad","status":"failed"})"));
  // Unlike job_status, this tool returns the link whatever the status is, with the status beside
  // it.
  EXPECT_EQ(call("download_url", {{"job_id", "j-bad"}}).second,
            json::parse(R"({"download_url":"/api/v1/download/j-bad","job_id":"j-bad","status":"failed"})"));
  // A numeric id is treated like a missing one.
  EXPECT_EQ(call("download_url", {{"job_id", 5}}).second, "требуется параметр 'job_id'");
  auto [est, st] = call("stats", json::object());
  EXPECT_FALSE(est);
  EXPECT_EQ(st["healthy"], true);
  EXPECT_EQ(st["version"], "0.3.5");
  EXPECT_TRUE(st["uptime_seconds"].is_number_integer());
  EXPECT_EQ(temp_entries(), 0u) << "tool runs remove their work directories";
}

// One analysis slot and a slow stand-in core: a second analysis waits for the slot instead of
// running, while MCP tool calls take no slot. The stand-in's empty report is an analysis error.
TEST_F(AgentE2E, AnalysesWaitForASlotAndMcpCallsDoNot) {
  ApiProcess p;
  const std::string marks = dir + "/core-calls";
  start(p, env_with({{"LD_LIBRARY_PATH", stub_core_dir()},
                {"GW_STUB_CORE", "run_sleep_ms=1500"},
                {"GW_STUB_CORE_MARK", marks},
                {"ANALYZE_MAX_PARALLEL", "1"},
                {"MCP_ENABLED", "true"}}));
  const std::string csv = "a,b\n1,2\n";
  // Counts the core runs recorded so far by searching for the name of the call.
  auto count = [&] {
    std::string t = read_file(marks);
    size_t n = 0;
    for (size_t at = t.find("run_conversion"); at != std::string::npos; at = t.find("run_conversion", at + 1)) ++n;
    return n;
  };
  auto first = std::async(std::launch::async, [&] { return post("/api/v1/analyze", {{"X-File-Name", "a.csv"}}, csv); });
  // The second request may start only once the first is known to be inside the core, otherwise
  // either could win the slot.
  ASSERT_TRUE(wait_for_text(marks, "run_conversion"));
  auto second = std::async(std::launch::async, [&] { return post("/api/v1/analyze", {{"X-File-Name", "b.csv"}}, csv); });
  // Long enough for the second request to reach the core if nothing held it back, and well within
  // the 1500 ms of the first run.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(count(), 1u) << "the second analysis waits for the slot";
  auto tool = std::async(std::launch::async, [&] { return call("analyze_file", {{"file_base64", base64(csv)}, {"file_name", "c.csv"}}); });
  // Polls for at most 40 * 25 = 1000 ms. Together with the 400 ms above this stays below the 1500
  // ms run, so the first analysis should still be holding its slot at the check below.
  for (int i = 0; i < 40 && count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the second core call is the MCP tool's, made while the analysis still held the slot";
  auto [tool_error, text] = tool.get();
  EXPECT_TRUE(tool_error);
  EXPECT_EQ(text, "отчёт не содержит данных по листам (пустой файл?)");
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_EQ(json::parse(a.body)["error"], "отчёт не содержит данных по листам (пустой файл?)");
  EXPECT_EQ(b.status, 422) << b.body;
  // The third run is the second analysis, which got the slot after the first had finished.
  EXPECT_EQ(count(), 3u);
  // With an empty id the log lookup below would find nothing and pass without proving anything.
  ASSERT_FALSE(a.headers["x-request-id"].empty());
  EXPECT_TRUE(log_statuses(a.headers["x-request-id"]).empty()) << "no request-log row for a failed analysis";
}

TEST_F(AgentE2E, WaitingAnalysesAreBoundedAndOtherRoutesStayServed) {
  // One analysis slot whose holder takes a few seconds: the next ones wait at most
  // app.queue_wait_seconds, only a few wait at all, and the rest are refused at once, so handler
  // threads stay free for other routes.
  ApiProcess p;
  const std::string marks = dir + "/core-calls";
  // A run of 4000 ms against a wait of one second: waiting requests give up long before the slot
  // is free.
  start(p, env_with({{"LD_LIBRARY_PATH", stub_core_dir()},
                     {"GW_STUB_CORE", "run_sleep_ms=4000"},
                     {"GW_STUB_CORE_MARK", marks},
                     {"ANALYZE_MAX_PARALLEL", "1"},
                     {"APP_QUEUE_WAIT_SECONDS", "1"}}));
  const std::string csv = "a,b\n1,2\n";
  auto first = std::async(std::launch::async, [&] { return post("/api/v1/analyze", {{"X-File-Name", "a.csv"}}, csv); });
  ASSERT_TRUE(wait_for_text(marks, "run_conversion"));
  // A future from std::async waits for its thread when destroyed. If an ASSERT ends the test
  // early, the requests finish before csv, which they use by reference and which is declared
  // earlier, goes away.
  std::vector<std::future<HttpResult>> more;
  for (int i = 0; i < 12; ++i) {
    more.push_back(std::async(std::launch::async, [&] { return post("/api/v1/analyze", {{"X-File-Name", "b.csv"}}, csv); }));
  }
  // Sent while the twelve analyses are outstanding; the short timeout turns a blocked server into
  // a failure.
  auto page = http_request(port, "GET", "/", {}, "", std::chrono::seconds(10));
  EXPECT_EQ(page.status, 200) << "the start page is served while analyses wait";
  auto valid = post("/api/v1/validate", {{"x-job-options", R"({"write":{"format":"json"}})"}}, "");
  EXPECT_EQ(valid.status, 200) << valid.body;
  int refused = 0;
  for (auto& f : more) {
    HttpResult r = f.get();
    // Requests that waited in vain and requests refused at once get the same answer, so the test
    // need not know which is which.
    ASSERT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], "все слоты анализа заняты, повторите позже");
    EXPECT_EQ(r.headers["retry-after"], "1");
    ++refused;
  }
  EXPECT_EQ(refused, 12);
  EXPECT_EQ(first.get().status, 422) << "the analysis holding the slot ran to its end";
  std::string t = read_file(marks);
  size_t calls = 0;
  for (size_t at = t.find("run_conversion"); at != std::string::npos; at = t.find("run_conversion", at + 1)) ++calls;
  EXPECT_EQ(calls, 1u) << "refused analyses never reach the core";
}

TEST_F(AgentE2E, McpToolsTakeConversionSlots) {
  ApiProcess p;
  const std::string marks = dir + "/core-calls";
  // One conversion slot and a queue wait of -1. The three tool calls below have to be refused one
  // after another within the 2500 ms of the running conversion.
  start(p, env_with({{"LD_LIBRARY_PATH", stub_core_dir()},
                     {"GW_STUB_CORE", "run_sleep_ms=2500"},
                     {"GW_STUB_CORE_MARK", marks},
                     {"APP_MAX_PARALLEL_JOBS", "1"},
                     {"APP_QUEUE_WAIT_SECONDS", "-1"},
                     {"MCP_ENABLED", "true"}}));
  const std::string csv = "a,b\n1,2\n";
  auto conversion = std::async(std::launch::async, [&] {
    return post("/api/v1/convert", {{"X-File-Name", "a.csv"}, {"x-job-options", R"({"write":{"format":"json"}})"}}, csv);
  });
  ASSERT_TRUE(wait_for_text(marks, "run_conversion"));
  for (const char* tool : {"analyze_file", "sample_run", "convert"}) {
    json args = {{"file_base64", base64(csv)}, {"file_name", "c.csv"}};
    // These two tools demand a configuration; an empty object gets them past that check and on to
    // the slot.
    if (std::string(tool) != "analyze_file") args["config"] = json::object();
    auto [is_error, text] = call(tool, args);
    EXPECT_TRUE(is_error) << tool;
    EXPECT_EQ(text, "все слоты конвертации заняты, повторите позже") << tool;
  }
  // Waits for the slot to be released. The conversion's own result does not matter here.
  conversion.get();
  auto [is_error, text] = call("analyze_file", {{"file_base64", base64(csv)}, {"file_name", "c.csv"}});
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, "отчёт не содержит данных по листам (пустой файл?)") << "with the slot free the tool runs the core";
}

TEST_F(AgentE2E, SwitchesAuthenticationAndRateLimits) {
  {
    // The first gateway lives in its own block and is stopped before the second one starts with
    // other settings.
    ApiProcess p;
    start(p, env_with({{"ANALYZE_ENABLED", "false"}}));
    // The switch also hides the configuration reference, while the public demo analysis below
    // keeps working.
    EXPECT_EQ(post("/api/v1/analyze", {{"X-File-Name", "a.xlsx"}}, xlsx).status, 404);
    EXPECT_EQ(http_request(port, "GET", "/api/v1/config/default").status, 404);
    EXPECT_EQ(post("/mcp", {}, R"({"id":1,"method":"ping"})").status, 404) << "MCP is off by default";
    auto demo = post("/api/v1/demo/analyze", {{"X-File-Name", "a.xlsx"}}, xlsx);
    EXPECT_EQ(demo.status, 200) << demo.body;
    stop(p);
  }
  // Written before the start below, so that the new process finds the limit.
  write_file(dir + "/config.yaml", "app:\n  analyze_rate_limit_per_min: 2\n");
  ApiProcess p;
  start(p, env_with({{"MCP_ENABLED", "true"}, {"AUTH_ENABLED", "true"}, {"CONVERTER_INTERNAL_API_KEY", "k-123"}}));
  auto anon = post("/mcp", {}, "not json");
  EXPECT_EQ(anon.status, 401) << "authentication comes before decoding: " << anon.body;
  EXPECT_EQ(json::parse(anon.body)["message"], "missing X-API-Token");
  // A token that is present but unknown gets a different message from a missing one.
  auto wrong = post("/mcp", {{"X-API-Token", "unknown"}}, R"({"id":1,"method":"ping"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(json::parse(wrong.body)["message"], "invalid or inactive token");
  auto internal = post("/mcp", {{"X-Internal-Key", "k-123"}}, R"({"id":1,"method":"ping"})");
  EXPECT_EQ(internal.status, 200) << internal.body;
  // Two analyses a minute per address; the third is refused before the handler runs.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/v1/analyze", {{"X-Internal-Key", "k-123"}}, "").status, 400);
  auto limited = post("/api/v1/analyze", {{"X-Internal-Key", "k-123"}}, "");
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_FALSE(limited.headers["retry-after"].empty());
}

}  // namespace
