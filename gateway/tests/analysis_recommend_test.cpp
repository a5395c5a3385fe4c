// The reading of an analysis run's report: which sheet is chosen and the job configuration
// proposed for it, header rows from the load log, expected-column matching, column differences,
// shortened logs, and the texts cut for answers.
#include <gtest/gtest.h>

#include "analysis/core_runs.h"
#include "analysis/recommend.h"

namespace {

using gw::analysis::Json;
using namespace gw::analysis;

// A report with one read section per sheet: {index, name, rows, cols}, and the load log's lines.
Json report(const std::vector<std::tuple<int, std::string, int, int>>& sheets, const std::vector<std::string>& load = {}) {
  // The "file_load" section sits in the same object as the sheet sections but has no rows or cols.
  // Code that walks "sheets" therefore has to tell it apart: with two sheets given here, the
  // rationale below still counts 2, not 3.
  Json r = Json::object();
  r["sheets"] = Json::object();
  Json logs = Json::array();
  for (const auto& m : load) logs.push_back(Json{{"level", "INFO"}, {"msg", m}, {"ts", 1.0}});
  r["sheets"]["file_load"] = Json{{"name", "file_load"}, {"logs", logs}};
  // A sheet's index lives only in its key, such as "sheet_2_read", and its name only inside the
  // log line "Reading sheet 'Итоги'". There is no field for either, so a change to these spellings
  // takes the index or the name away from the code under test.
  for (const auto& [idx, name, rows, cols] : sheets) {
    Json s = Json::object();
    s["rows"] = rows;
    s["cols"] = cols;
    s["logs"] = Json::array({Json{{"level", "INFO"}, {"msg", "Reading sheet '" + name + "'"}}});
    r["sheets"]["sheet_" + std::to_string(idx) + "_read"] = s;
  }
  r["status"] = "success";
  return r;
}

// Sheets compete by rows × cols. 10 × 5 and 25 × 2 both give 50, so index 0 wins the tie, while 30
// × 4 = 120 beats 1 × 1. Logged header rows count from one and header_row_index from zero, so
// actual_row=4 becomes 3. The data then starts at 5, but a header on the very first row leaves
// data_start_row at 0.
TEST(BuildRecommendation, ChoosesTheSheetAndWritesItsConfiguration) {
  struct Case {
    const char* what;
    Json rep;
    std::string write_format;
    int64_t sheet;
    int64_t data_start_row;
    std::optional<int64_t> header_row;
    std::string format_out;
    std::string rationale;
  };
  // In the second case the sheets have indexes 0 and 2 while the log holds two detection runs. The
  // runs go with the sheets in reading order, not by index: sheet 2 takes the second run and gets
  // row 4, not the 1 of the first. The output format is trimmed and lowercased, so " CSV " gives
  // "csv"; an empty one and "demo" both end as "1c_VT". A sheet named just like its key prefix,
  // "sheet_0", is not repeated in brackets in the rationale.
  const std::vector<Case> cases = {
      {"equal products: the lower index wins",
       report({{0, "sheet_0", 10, 5}, {1, "B", 25, 2}}), "", 0, 0, std::nullopt, "1c_VT",
       "sheet_0: 10 строк × 5 колонок — самый большой объём данных из 2 листов файла"},
      {"the bigger sheet wins; its header at actual_row=4",
       report({{0, "Инфо", 1, 1}, {2, "Итоги", 30, 4}},
              {"[HEADER] Starting header detection", "Header detected: base_row=1, actual_row=1, columns=1",
               "[HEADER] Starting header detection", "Header detected: base_row=4, actual_row=4, columns=4"}),
       " CSV ", 2, 5, 3, "csv", "sheet_2 (Итоги): 30 строк × 4 колонок — самый большой объём данных из 2 листов файла"},
      {"header on the first row keeps data_start_row 0",
       report({{0, "Лист1", 3, 2}}, {"[HEADER] Starting header detection", "x actual_row=1"}), "demo", 0, 0, 0,
       "1c_VT", "sheet_0 (Лист1): 3 строк × 2 колонок — самый большой объём данных из 1 листов файла"},
      {"the workbook engine's base header line when no actual_row is logged",
       report({{0, "A", 3, 2}}, {"[HEADER] Starting header detection", "[CALAMINE] Base header detected at row 3"}),
       "xlsx", 0, 4, 2, "xlsx", "sheet_0 (A): 3 строк × 2 колонок — самый большой объём данных из 1 листов файла"},
      {"a detection run without a result gives no header row",
       report({{0, "A", 3, 2}}, {"[HEADER] Starting header detection", "nothing here"}), "", 0, 0, std::nullopt,
       "1c_VT", "sheet_0 (A): 3 строк × 2 колонок — самый большой объём данных из 1 листов файла"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = build_recommendation(c.rep, "in.xlsx", "xlsx", c.write_format);
    // The checks below dereference the result, so a failed one has to stop the test here.
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_EQ(rec->chosen.sd.index, c.sheet);
    EXPECT_EQ(rec->chosen.sd.header_row_index, c.header_row);
    EXPECT_EQ(rec->config.read.data_start_row, c.data_start_row);
    // The proposed job reads the chosen sheet alone, not the whole workbook.
    EXPECT_EQ(rec->config.read.sheet_ids, std::vector<int64_t>{c.sheet});
    EXPECT_EQ(rec->config.write.format, c.format_out);
    EXPECT_EQ(rec->config.input.file_name, "in.xlsx");
    EXPECT_EQ(rec->config.read.format, "xlsx");
    EXPECT_EQ(rec->detection["rationale"], c.rationale);
    EXPECT_EQ(rec->detection["selected_sheet"], c.sheet);
  }
}

// The two refusals have different texts: one for a report with no sheet sections at all, one for
// sheets that are present but have 0 × 0 cells.
TEST(BuildRecommendation, RefusesReportsWithoutData) {
  auto none = build_recommendation(Json{{"sheets", Json::object()}}, "a.csv", "csv", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "отчёт не содержит данных по листам (пустой файл?)");
  auto empty = build_recommendation(report({{0, "A", 0, 0}, {1, "B", 0, 0}}), "a.xlsx", "xlsx", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "данные не найдены: все листы пусты");
}

// Names are compared without case, and the results keep both spellings. An exact match wins even
// when a partial one stands earlier: "дата" takes "Дата", not "Дата отгрузки". That order holds
// within one expected name, not across names: "Код" comes first and takes "Код товара" as a
// partial match, although the next name equals it exactly. A blank expected name is skipped and is
// not reported as missing.
TEST(MatchExpectedColumns, ExactBeforePartialAndEachColumnOnce) {
  struct Case {
    std::vector<std::string> expected, columns;
    std::vector<std::pair<std::string, std::string>> found, possible;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {{"Сумма", "Дата документа"}, {"сумма", "дата", "Дата документа"}, {{"Сумма", "сумма"}, {"Дата документа", "Дата документа"}}, {}, {}},
      {{"дата"}, {"Дата отгрузки", "Дата"}, {{"дата", "Дата"}}, {}, {}},
      {{"код"}, {"Код товара"}, {}, {{"код", "Код товара"}}, {}},
      {{"   ", "ИНН"}, {"Наименование"}, {}, {}, {"ИНН"}},
      // The one column is taken by the first name; the second finds nothing left.
      {{"Код", "Код товара"}, {"Код товара"}, {}, {{"Код", "Код товара"}}, {"Код товара"}},
  };
  for (const auto& c : cases) {
    // The matches are flattened to pairs so that one comparison covers the expected name, the
    // matched column and the order of the results.
    auto rep = match_expected_columns(c.expected, c.columns);
    std::vector<std::pair<std::string, std::string>> found, possible;
    for (const auto& m : rep.found) found.emplace_back(m.expected, m.matched);
    for (const auto& m : rep.possible) possible.emplace_back(m.expected, m.matched);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(possible, c.possible);
    EXPECT_EQ(rep.missing, c.missing);
  }
  // With nothing expected, "found" is still written as an empty list, while "possible" and
  // "missing" are left out.
  EXPECT_EQ(match_expected_columns({}, {"a"}).to_json().dump(), R"({"found":[]})");
}

TEST(SetDiff, ComparesNormalisedNamesAndKeepsSpelling) {
  // The first list is the new state and the second the old one. "Сумма НДС" and "сумма_ндс" count
  // as the same column, since case and the choice of space or underscore do not matter, and the
  // empty name is not reported as added.
  auto [added, removed] = set_diff({"Сумма НДС", "Дата", "", "Новая"}, {"сумма_ндс", "дата", "Старая"});
  EXPECT_EQ(added, std::vector<std::string>{"Новая"});
  EXPECT_EQ(removed, std::vector<std::string>{"Старая"});
}

TEST(TrimLogsForAgent, KeepsFifteenEntriesAndEveryWarningOfALongLog) {
  Json logs = Json::array();
  // Both warnings lie beyond the first fifteen entries, so they survive only if the tail is
  // searched: 15 + 2 = 17 entries are kept, in their original order, and total still reports all
  // 30.
  for (int i = 1; i <= 30; ++i) logs.push_back(Json{{"level", i == 20 || i == 25 ? "WARN" : "INFO"}, {"msg", std::to_string(i)}});
  size_t total = 0;
  Json kept = trim_logs_for_agent(logs, &total);
  EXPECT_EQ(total, 30u);
  ASSERT_EQ(kept.size(), 17u);
  EXPECT_EQ(kept[14]["msg"], "15");
  EXPECT_EQ(kept[15]["msg"], "20");
  EXPECT_EQ(kept[16]["msg"], "25");
  EXPECT_EQ(extract_warnings(logs), (std::vector<std::string>{"20", "25"}));
  // A log within the limit comes back unchanged, even with an entry that has no "msg".
  Json short_log = Json::array({Json{{"level", "DEBUG"}}});
  EXPECT_EQ(trim_logs_for_agent(short_log, &total), short_log);
}

TEST(ConfigReferencedColumns, SelectStepsOfEveryPluginOnce) {
  // Columns come in the order they are first met. The second "a" is dropped, the number 3 is
  // passed over and a step without "select" adds nothing.
  gw::jobopts::FullJobConfig c;
  c.plugins = R"([{"name":"transform","steps":[{"select":{"columns":["a","b"]}},{"limit":{"n":1}}]},)"
              R"({"name":"transform","steps":[{"select":{"columns":["a",3,"c"]}}]}])";
  EXPECT_EQ(config_referenced_columns(c), (std::vector<std::string>{"a", "b", "c"}));
  // The stray 5 spoils the whole list, so even the "a" of the valid object before it is not
  // reported.
  c.plugins = R"([{"steps":[{"select":{"columns":["a"]}}]}, 5])";
  EXPECT_TRUE(config_referenced_columns(c).empty()) << "plugins that are not a list of objects name nothing";
}

TEST(CoreRunHelpers, ReportErrorsCutsAndTheDroppedDataStartRow) {
  // Just the non-empty ERROR messages are joined: the warning, the bare string and the empty
  // message leave no trace and no extra separator.
  Json rep = Json::parse(R"({"global_logs":[{"level":"ERROR","msg":"a"},{"level":"WARN","msg":"w"},"x",)"
                         R"({"level":"ERROR","msg":""},{"level":"ERROR","msg":"b"}]})");
  EXPECT_EQ(global_report_error(rep), "a | b");
  // A report without times yields 0.1 ms rather than zero. Otherwise the times are in seconds, so
  // 10.25 - 10.0 becomes 250 ms.
  EXPECT_EQ(report_duration_ms(Json::object()), 0.1);
  EXPECT_NEAR(report_duration_ms(Json{{"start_time", 10.0}, {"end_time", 10.25}}), 250.0, 1e-9);

  // "Щ" is two bytes: a cut after its first byte leaves U+FFFD in its place.
  EXPECT_EQ(cut_text("abЩ", 3, "…"), "ab\xEF\xBF\xBD…");
  // The limit counts bytes, and the text is exactly 4 bytes long, so it stays whole and gets no
  // suffix. The suffix of a cut text comes on top of the limit.
  EXPECT_EQ(cut_text("abЩ", 4, "…"), "abЩ");
  EXPECT_EQ(cut_text("abcЩ", 3, "…"), "abc…");

  EXPECT_NE(augment_core_error("core: invalid utf-8 sequence").find(" — подсказка: файл не UTF-8"), std::string::npos);
  EXPECT_EQ(augment_core_error("core: other"), "core: other");

  // The field is left out while it has its default value, whatever else is set in the read
  // options; a value such as 4 is written.
  gw::jobopts::FullJobConfig c;
  c.read.max_read_rows = 5;
  EXPECT_EQ(config_json_without_data_start_row(c).find("data_start_row"), std::string::npos);
  c.read.data_start_row = 4;
  EXPECT_NE(config_json_without_data_start_row(c).find("\"data_start_row\":4"), std::string::npos);

  EXPECT_EQ(input_format_of("data.CSV").value(), "csv");
  // The extension is taken from the last path component, so the ".xlsx" of a folder does not make
  // its file a workbook.
  for (const char* bad : {"archive.zip", "noext", "dir.xlsx/name", "a.pdf"}) {
    auto f = input_format_of(bad);
    ASSERT_FALSE(f.ok()) << bad;
    EXPECT_EQ(f.error().message().rfind("unsupported file format: ", 0), 0u);
  }
  // Without an extension there is nothing to name, and the message ends right after the colon and
  // space.
  EXPECT_EQ(input_format_of("noext").error().message(), "unsupported file format: ");
}

}  // namespace
