// Request-log rows and what is stored of configurations and reports: the writer queue, rejection
// rows and stages, stored file names, and the anonymiser with the setting on and off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../test_support.h"
#include "jobopts/base64.h"
#include "jobopts/text_util.h"
#include "requestlog/anonymizer.h"
#include "requestlog/request_log.h"
#include "util/crypto.h"

namespace {

using namespace gw;
using namespace gw;
using gw::config::Value;
using nlohmann::json;

// The setting stays in force after the call, so a test sets it right before the checks that depend
// on it.
void anonymize(bool on) { gwtest::reset_config({{"app.anonymize_logs", Value(on)}}); }

// The sink is held on its first record so that the queue can be filled on purpose. The thread id
// noted for each write then shows who wrote the third record.
TEST(RequestLogQueue, FullQueueWritesOnTheCallersThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool first_taken = false;
  std::vector<std::string> written;
  std::vector<std::thread::id> threads;
  // Capacity is 1. The sink can run on the writer's thread and on the caller's, so mu guards what
  // both touch. The queue is declared after everything the sink captures by reference, and so is
  // destroyed before it.
  requestlog::LogQueue q(1, [&](const requestlog::LogRecord& r) {
    std::unique_lock lk(mu);
    if (r.query == "first") {  // a slow database
      first_taken = true;
      cv.notify_all();
      // Waiting releases mu. That lets the sink run for "third" on the test's thread while the
      // writer is still held here.
      cv.wait(lk, [&] { return open; });
    }
    written.push_back(r.query);
    threads.push_back(std::this_thread::get_id());
  });
  q.enqueue({"first", {}});
  {
    // Without this wait "first" could still occupy the single slot, and "second" would be the
    // record that finds the queue full. The block ends before the next enqueue because the sink
    // locks mu on this same thread.
    std::unique_lock lk(mu);  // the writer takes "first" and blocks
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return first_taken; }));
  }
  q.enqueue({"second", {}});  // fills the queue
  q.enqueue({"third", {}});   // queue full: written right here, before returning
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(written.empty());
    // "third" comes before the other two: the writer is still waiting inside "first", and "second"
    // is still queued.
    EXPECT_EQ(written.back(), "third");
    EXPECT_EQ(threads.back(), std::this_thread::get_id());
    open = true;
    cv.notify_all();
  }
  // flush() has to return only after the held and the queued record are written, since the size is
  // read right after it.
  q.flush();
  EXPECT_EQ(written.size(), 3u);
}

// The row is checked by argument position, so a changed column order in the insert has to be
// followed here. std::get throws on another variant alternative, which makes each read a check of
// the stored type too.
TEST(RequestLogRows, RejectionRowValues) {
  anonymize(false);
  auto req = gwtest::make_request("POST", "/api/v1/convert");
  EXPECT_FALSE(requestlog::rejected_log_record(&req, "size", "", 1, 1, "m").has_value()) << "no request id, no row";
  req.response_headers.set("X-Request-Id", "rid-1");
  req.headers.set("X-API-Token", "  gw_u_secret  ");
  req.headers.set("User-Agent", "ua/1");
  req.headers.set("x-job-options", R"({"job":{"webhook":{"url":"https://h/x","user_pass":"p","retries":2}}})");
  // Degenerate input on purpose: a blank stage becomes "unknown" in both the message prefix and
  // its own column, an empty file name becomes ".", and both negative numbers are stored as 0.
  auto r =
      requestlog::rejected_log_record(&req, "  ", "", -1, -5, "sheet 'Зарплата' is not supported in format 'xlsx'");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->args.size(), 14u);
  auto text = [&](size_t i) { return std::get<std::string>(r->args[i]); };
  EXPECT_EQ(text(0), "rid-1");
  // The webhook is reduced even with anonymisation off: url and user_pass give way to
  // "configured":true, while retries is kept.
  EXPECT_EQ(text(2), R"({"job":{"webhook":{"configured":true,"retries":2}}})");
  // With the setting off the quoted sheet name is still hidden, but the quoted format name stays
  // readable.
  EXPECT_EQ(text(3), "[unknown] sheet [скрыто: содержит данные файла] is not supported in format 'xlsx'");
  // The header value is trimmed before hashing, so the spaces around the token do not change the
  // digest. The row holds the SHA-256 and not the token.
  EXPECT_EQ(text(4), crypto::sha256_hex("gw_u_secret"));
  EXPECT_EQ(text(7), "ua/1");
  EXPECT_EQ(text(8), ".");
  EXPECT_EQ(std::get<double>(r->args[9]), 0.0);
  EXPECT_EQ(text(10), "rejected");
  EXPECT_EQ(text(11), "unknown");
  EXPECT_EQ(std::get<int64_t>(r->args[12]), 0);
  EXPECT_EQ(std::get<int64_t>(r->args[13]), 0);
  // A token already placed in the request context wins over the X-API-Token header, which is still
  // set on this request.
  req.ctx.api_token = "from-auth";
  EXPECT_EQ(std::get<std::string>(requestlog::rejected_log_record(&req, "type", "a.csv", 2097152, 0, "x")->args[4]),
            crypto::sha256_hex("from-auth"));

  anonymize(true);
  // With the setting on, argument 6 is emptied and the path shrinks to "input" plus the
  // lower-cased extension.
  auto anon = requestlog::rejected_log_record(&req, "size", R"(C:\Users\a\Отчёт.XLSX)", 10, 5, std::string(600, 'm'));
  EXPECT_EQ(std::get<std::string>(anon->args[6]), "");
  EXPECT_EQ(std::get<std::string>(anon->args[8]), "input.xlsx");
  std::string msg = std::get<std::string>(anon->args[3]);
  // The text is cut at 500 characters including the prefix: "[size] " takes 7 and leaves 493. The
  // ellipsis comes on top of the 500.
  EXPECT_EQ(msg, "[size] " + std::string(493, 'm') + "…");
}

// Stages are derived from the message text alone, so rewording a rejection message can move it to
// another stage. Matching ignores letter case, for Cyrillic too, and text that fits no rule gives
// "unknown".
TEST(RequestLogRows, StagesAndStoredFileNames) {
  EXPECT_EQ(requestlog::rejection_stage_from_message("ZIP entries exceed the limit"), "archive");
  EXPECT_EQ(requestlog::rejection_stage_from_message("invalid ods archive: missing required ods parts"), "archive");
  EXPECT_EQ(requestlog::rejection_stage_from_message("invalid ods archive: not a valid zip archive: no end record"),
            "archive");
  EXPECT_EQ(requestlog::rejection_stage_from_message("file too large"), "size");
  EXPECT_EQ(requestlog::rejection_stage_from_message("unsupported format"), "type");
  EXPECT_EQ(requestlog::rejection_stage_from_message("failed to decompress"), "decompress");
  EXPECT_EQ(requestlog::rejection_stage_from_message("ФАЙЛ НЕ ЯВЛЯЕТСЯ ODS"), "type");
  EXPECT_EQ(requestlog::rejection_stage_from_message("boom"), "unknown");
  anonymize(false);
  // Surrounding spaces are trimmed and the backslash counts as a separator even for a Windows
  // path. The second argument is used when the first is empty, and "." stands for no name at all.
  EXPECT_EQ(requestlog::log_file_name_for(R"( C:\Users\a\Отчёт.XLSX )", ""), "Отчёт.XLSX");
  EXPECT_EQ(requestlog::log_file_name_for("", "/tmp/w/input.csv"), "input.csv");
  EXPECT_EQ(requestlog::log_file_name_for("", ""), ".");
  anonymize(true);
  EXPECT_EQ(requestlog::log_file_name_for(R"(C:\Users\a\Отчёт.XLSX)", ""), "input.xlsx");
  // What follows the last dot of the last path component decides: "data.tar.gz" keeps gz, and the
  // dot in "dir.old/file" belongs to the directory. The suffix "backup_old" is not carried over.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"data.tar.gz", "input.gz"}, {"README", "input"}, {"notes.backup_old", "input"}, {"dir.old/file", "input"}}) {
    EXPECT_EQ(requestlog::site_log_file_name(in), want) << in;
  }
}

// Bounds count bytes, not characters, and the truncation marker has to fit inside the bound.
TEST(RequestLogRows, StoredTextsAreBoundedAndValidUtf8) {
  using requestlog::stored_text;
  struct Case {
    std::string in;
    size_t bound;
    std::string want;
  };
  // The marker is 75 bytes long in UTF-8, so a bound of 255 leaves 180 for text: 180 x's, or 90
  // two-byte letters. Its figure is the original size in bytes, so 150 Cyrillic letters also
  // report 300.
  const std::string marker_of_300 = "… [обрезано при сохранении: всего 300 байт]";
  // The literals are split before "b" because a hex escape takes every hex digit that follows, and
  // \xc3b would be read as one escape. The lone lead byte \xc3 is replaced by itself, and the "b"
  // after it survives.
  const std::vector<Case> cases = {
      {"report.csv", 255, "report.csv"},
      {"a\xff\xfe\xc3" "b", 255, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b"},  // one U+FFFD per ill-formed prefix
      {std::string(300, 'x'), 255, std::string(255 - marker_of_300.size(), 'x') + marker_of_300},
      // A cut never splits a character: two-byte letters cut on an odd room keep whole letters.
      {[] { std::string s; for (int i = 0; i < 150; ++i) s += "я"; return s; }(), 255,
       [&] {
         std::string s;
         for (size_t i = 0; i < (255 - marker_of_300.size()) / 2; ++i) s += "я";
         return s + marker_of_300;
       }()},
  };
  for (const auto& c : cases) {
    std::string got = stored_text(c.in, c.bound);
    EXPECT_EQ(got, c.want) << c.in.substr(0, 20);
    EXPECT_LE(got.size(), c.bound);
  }
  // Every text column of a row goes through the bound.
  anonymize(false);
  // Each text here is far over its limit, so a column that skipped the bound would show up in the
  // size checks below.
  requestlog::RequestRow row;
  row.request_id = "r1";
  row.message = std::string(1 << 20, 'm');
  row.request_config = std::string(1 << 20, 'c');
  row.file_name = std::string(4096, 'f') + "\xff";
  row.user_agent = std::string(4096, 'u');
  requestlog::LogRecord rec = requestlog::request_log_record(row);
  auto text = [&](size_t i) { return std::get<std::string>(rec.args[i]); };
  EXPECT_LE(text(2).size(), requestlog::kMaxStoredConfigBytes);
  EXPECT_LE(text(3).size(), requestlog::kMaxStoredReportBytes);
  // 1 << 20 is 1048576: the marker reports the full length of the message, not the length that was
  // kept.
  EXPECT_NE(text(3).find("… [обрезано при сохранении: всего 1048576 байт]"), std::string::npos);
  EXPECT_LE(text(8).size(), requestlog::kMaxStoredFieldBytes);
  EXPECT_LE(text(9).size(), requestlog::kMaxStoredNameBytes);
  // The name is already cut by log_file_name_for, exactly to the bound, before a row is built from
  // it.
  EXPECT_EQ(requestlog::log_file_name_for(std::string(4096, 'n') + ".csv", "").size(), requestlog::kMaxStoredNameBytes);
}

// One report covers the kinds of name that can leak: sheet keys, sheet names inside messages,
// column names in renames and cell values. It also holds texts that must survive unchanged.
TEST(Anonymiser, ReportNamesBecomeNeutral) {
  json report = {
      {"start_time", 1.0},
      {"global_logs", json::array({json{{"level", "INFO"}, {"msg", "Reading sheet 'Продажи' (index 0) from shared cache"}, {"ts", 1.5}},
                                   json{{"level", "INFO"}, {"msg", "Rename: 'Сумма, руб' → 'amount'"}, {"ts", 2}},
                                   json{{"level", "WARN"}, {"msg", "Invalid date 'ООО Ромашка' in row 5"}, {"ts", 2}},
                                   json{{"level", "INFO"}, {"msg", "Column 'date_doc' detected as date, Format '%d.%m.%Y' applied"}, {"ts", 2}},
                                   json{{"level", "INFO"}, {"msg", "a <b> & c"}, {"ts", 2}}})},
      {"sheets", {{"Продажи", {{"name", "Продажи"}, {"rows", 3}, {"logs", json::array()}, {"payload", {{"csv", "secret"}}}}},
                  {"Итоги", {{"name", "Итоги"}, {"payload", nullptr}}},
                  {"transform", {{"name", "transform"}, {"payload", 1}}}}},
      {"status", "error"},
      {"first_error", "Rename: 'Сумма, руб' → 'amount'"}};
  std::string out = requestlog::anonymize_site_report(report.dump());
  json j = json::parse(out);
  // Member names are sorted by bytes: Итоги comes before Продажи.
  EXPECT_TRUE(j["sheets"].contains("sheet_0"));
  EXPECT_EQ(j["sheets"]["sheet_1"]["name"], "sheet_1");
  // The payload member is dropped whatever its value: an object here, null under the other renamed
  // sheet and a number under "transform". "transform" itself keeps its name.
  EXPECT_FALSE(j["sheets"]["sheet_1"].contains("payload"));
  EXPECT_TRUE(j["sheets"].contains("transform"));
  EXPECT_FALSE(j["sheets"]["transform"].contains("payload"));
  // The alias in a message is the one its sheet got under "sheets", so log lines can still be
  // matched to their sheet.
  EXPECT_EQ(j["global_logs"][0]["msg"], "Reading sheet 'sheet_1' (index 0) from shared cache");
  // Column names are numbered and lose their quotes. first_error names the same two columns and
  // gets the same numbers, so the mapping holds across the whole report.
  EXPECT_EQ(j["global_logs"][1]["msg"], "Rename: column_1 → column_2");
  // The quoted text here is a cell value and not a known name, so the entire message is replaced.
  // The next message shows that quotes alone do not cause this.
  EXPECT_EQ(j["global_logs"][2]["msg"], std::string(requestlog::kHiddenFileData));
  EXPECT_EQ(j["global_logs"][3]["msg"], "Column 'date_doc' detected as date, Format '%d.%m.%Y' applied");
  EXPECT_EQ(j["first_error"], "Rename: column_1 → column_2");
  EXPECT_EQ(j["start_time"], 1);
  EXPECT_NE(out.find(R"("a \u003cb\u003e \u0026 c")"), std::string::npos);
  EXPECT_NE(out.find(R"("start_time":1,)"), std::string::npos) << out;
  // Input that cannot be parsed is replaced by a fixed note, not stored as it came. Blank input
  // has nothing to hide and is returned unchanged.
  EXPECT_EQ(requestlog::anonymize_site_report("not json"),
            R"({"status":"unknown","note":"[строка не сохранена: не удалось обезличить]"})");
  EXPECT_EQ(requestlog::anonymize_site_report("  "), "  ");
}

// A one-letter sheet name can be replaced reliably only where it is quoted. In the first message
// it stands bare, so the whole text is dropped; in the second the quoted name gets its alias.
TEST(Anonymiser, ShortSheetNamesThatStillShowAreNotStored) {
  json report = {{"global_logs", json::array({json{{"msg", "Applying rules for a sheet named A"}},
                                              json{{"msg", "Reading sheet 'A' now"}}})},
                 {"sheets", {{"A", {{"name", "A"}}}}}};
  json j = json::parse(requestlog::anonymize_site_report(report.dump()));
  EXPECT_EQ(j["global_logs"][0]["msg"], std::string(requestlog::kNotStored));
  EXPECT_EQ(j["global_logs"][1]["msg"], "Reading sheet 'sheet_0' now");
}

TEST(Anonymiser, ConfigurationsInEveryForm) {
  anonymize(true);
  std::string cfg =
      R"({"input":{"file_name":"Отчёт.xlsx"},"read":{"sheets_options":{"0":{},"1":{}},"header_patterns":["a","b"]},)"
      R"("transform":{"filter":"x>1","map_column_name_by_name":{"a":"b"},"anchor_columns":{"names":["x","y","z"]}},)"
      R"("job":{"webhook":{"url":"https://h","headers":{"Authorization":"Bearer s"},"user_pass":"p","timeout":5}}})";
  // Members come out sorted, and lists or maps of names shrink to a count, such as 3 for the
  // anchor names x, y, z. Of the webhook only timeout stays beside the "configured" flag; url,
  // headers and user_pass are gone.
  std::string want =
      R"({"input":{"file_name":"\u003cскрыто\u003e"},"job":{"webhook":{"configured":true,"timeout":5}},)"
      R"("read":{"header_patterns":"\u003cскрыто: паттернов 2\u003e","sheets_options":"\u003cскрыто: настроек по листам 2\u003e"},)"
      R"("transform":{"anchor_columns":{"names":"\u003cскрыто: имён 3\u003e"},"filter":"\u003cскрыто\u003e",)"
      R"("map_column_name_by_name":"\u003cскрыто: правил 1\u003e"}})";
  EXPECT_EQ(requestlog::anonymized_request_config_for_storage(cfg), want);
  // The result is encoded again in the form it arrived in, plain, query-escaped or with the base64
  // prefix, so a reader of the column decodes it as before.
  EXPECT_EQ(requestlog::anonymized_request_config_for_storage(jobopts::query_escape(cfg)), jobopts::query_escape(want));
  EXPECT_EQ(requestlog::anonymized_request_config_for_storage("base64:" + jobopts::base64_encode(cfg)),
            "base64:" + jobopts::base64_encode(want));
  EXPECT_EQ(requestlog::anonymized_request_config_for_storage("base64+zlib:eJwDAAAAAAE="),
            std::string(requestlog::kNotStored));
  // Text not recognised as a configuration is replaced by the marker and not kept, since nothing
  // in it could be hidden selectively. A blank value passes through.
  EXPECT_EQ(requestlog::anonymized_request_config_for_storage("not a config"), std::string(requestlog::kNotStored));
  EXPECT_EQ(requestlog::anonymized_request_config_for_storage(" "), " ");

  anonymize(false);
  std::string plain = R"({"read": {"format":"csv"}, "b":1.0})";
  EXPECT_EQ(requestlog::anonymized_request_config_for_storage(plain), plain) << "without a webhook: byte for byte";
  // With the setting off a webhook still forces a rewrite. Unlike the untouched text above, the
  // members are then sorted, 1.0 becomes 1 and user_pass is dropped.
  EXPECT_EQ(requestlog::anonymized_request_config_for_storage(
                R"({"z":1.0,"job":{"webhook":{"user_pass":"p","retries":3},"mode":"sync"}})"),
            R"({"job":{"mode":"sync","webhook":{"configured":true,"retries":3}},"z":1})");
  EXPECT_EQ(requestlog::anonymized_request_config_for_storage("base64+zlib:eJwDAAAAAAE="),
            std::string(requestlog::kNotStored));
  std::string report = R"({"sheets":{"Продажи":{}}})";
  EXPECT_EQ(requestlog::anonymized_for_storage(report), report);
}

}  // namespace
