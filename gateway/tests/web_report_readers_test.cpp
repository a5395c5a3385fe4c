// Readers of a run report for previews: section kinds, sheet entries, column names and types,
// order-keeping preview rows, and the demo answer built from them.
#include <gtest/gtest.h>

#include "web/demo_convert.h"
#include "web/report_readers.h"

using namespace gw::web;

namespace {
Json log(const std::string& level, const std::string& msg) { return Json{{"level", level}, {"msg", msg}, {"ts", 1.0}}; }
}  // namespace

TEST(ReportReaders, SectionKinds) {
  struct Case {
    const char* key;
    int kind;
    int64_t index;
  };
  const Case cases[] = {{"sheet_12_read_transform", 1, 12}, {"sheet_x", 0, -1}, {"sheet_", 0, -1},
                        {"csv_reader", 2, 0},               {"data_reader", 2, 0}, {"Sheet_1", 0, -1},
                        {"sheet_3", 1, 3}};
  for (const auto& c : cases) {
    auto [kind, index] = classify_report_section(c.key);
    EXPECT_EQ(kind, c.kind) << c.key;
    EXPECT_EQ(index, c.index) << c.key;
  }
}

TEST(ReportReaders, SheetEntriesComeFromReadSections) {
  Json report = Json::parse(R"({"sheets":{
    "sheet_0_read_transform":{"rows":99,"cols":9,"logs":[],"payload":{"json":"[{\"b\":1,\"a\":2,\"c\":3,\"parsing_errors\":null}]"}},
    "sheet_0_read":{"rows":5,"cols":3,"stats":{"string_columns":1,"number_columns":2},
      "logs":[{"level":"INFO","msg":"Reading sheet 'Продажи' at index 0"},{"level":"DEBUG","msg":"Column types from engine: [1, 2, x, 3]"}]},
    "sheet_3_read":{"rows":1,"stats":{"column_count":4},"logs":[]},
    "other":{"rows":1000}}})");
  auto entries = collect_sheet_data(report, "");
  ASSERT_EQ(entries.size(), 2u);
  const auto& s0 = entries[0].sd;
  EXPECT_EQ(s0.index, 0);
  EXPECT_EQ(s0.name, "Продажи");
  EXPECT_EQ(s0.rows, 5);
  EXPECT_EQ(s0.columns, 3);
  EXPECT_EQ(s0.number_columns, 2);
  EXPECT_EQ(s0.column_types, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(s0.column_names, (std::vector<std::string>{"b", "a", "c"})) << "the core's error column is dropped";
  EXPECT_EQ(entries[1].sd.name, "sheet_3");
  EXPECT_EQ(entries[1].sd.columns, 4);
  EXPECT_FALSE(parse_type_codes("1, 2, x, 3").has_value());
  EXPECT_EQ(*parse_type_codes(" 1, ,2 "), (std::vector<int64_t>{1, 2}));

  Json single = Json::parse(R"({"sheets":{"data_reader":{"rows":2,"cols":2}}})");
  auto one = collect_sheet_data(single, "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].sd.name, "data");
  EXPECT_EQ(one[0].sd.index, 0);
}

TEST(ReportReaders, PreviewKeepsTheCoresOrder) {
  auto rows = parse_ordered_preview(R"([{"b":1,"a":{"x":[1,2]},"c":"т"},{"b":2,"b":3}])");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].marshal(), R"({"b":1,"a":{"x":[1,2]},"c":"т"})");
  EXPECT_EQ((*rows)[1].marshal(), R"({"b":3,"b":3})") << "a repeated key is written twice with the last value";
  EXPECT_TRUE(parse_ordered_preview("[]")->empty());
  // A second element that is not an object spoils the preview but not the first row's keys.
  const std::string bad = R"([{"b":1,"a":2},5])";
  EXPECT_FALSE(parse_ordered_preview(bad).has_value());
  EXPECT_EQ(json_first_object_keys(bad), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(parse_ordered_preview(R"([{"a":1)").has_value());
  EXPECT_FALSE(parse_ordered_preview(R"({"a":1})").has_value());
  EXPECT_FALSE(parse_ordered_preview(R"([{"a":tru}])").has_value());
}

TEST(ReportReaders, ColumnTypesPreferTheValueTableRendering) {
  Json formats = {{"1c_VT", R"({"#",x,{9,{2,{0,"Сумма",{"Pattern",{"N"}},"",0},{1,"Имя \"A\"",{"Pattern",{"S",10}},"",0}}}})"}};
  Json report = Json::parse(R"({"sheets":{"sheet_0_read":{"payload":{"json":"[]"},
    "logs":[{"level":"DEBUG","msg":"Column 'Сумма' detected → Date"},{"level":"DEBUG","msg":"Column 'Флаг' x → Boolean"}]}}})");
  std::vector<OrderedRow> preview(1);
  preview[0].keys = {"Сумма", "Имя \"A\"", "Флаг", "Прочее"};
  auto types = demo_column_types(formats, report, Json::array(), preview);
  ASSERT_TRUE(types.has_value());
  std::vector<std::pair<std::string, std::string>> want = {{"Сумма", "число"}, {"Имя \"A\"", "текст"}, {"Флаг", "логическое"}};
  EXPECT_EQ(*types, want);
  // Type codes fill the columns the messages leave out, when their count matches.
  Json logs = Json::array({log("DEBUG", "Column types from engine: [3, 0, 4]")});
  auto byCodes = column_types_from_logs(logs, {"a", "b", "c"});
  ASSERT_TRUE(byCodes.has_value());
  EXPECT_EQ(*byCodes, (ColumnLabels{{"a", "дата"}, {"c", "логическое"}}));
  EXPECT_FALSE(column_types_from_logs(logs, {"a", "b"}).has_value());
  EXPECT_EQ(unescape1_cvt_name(R"(a\"b\\c\d)"), R"(a"b\c\d)");
}

TEST(ReportReaders, DemoResultPicksTheBiggestSheet) {
  auto report = [](int rows1) {
    return Json::parse(R"({"start_time":10,"end_time":10,"global_logs":[{"level":"WARN","msg":"g"}],"sheets":{
      "sheet_0_read":{"rows":2,"cols":2,"stats":{"read_rows":7},"logs":[{"level":"WARN","msg":"s"}],
        "payload":{"json":"[{\"x\":1}]","csv":"x\n1"}},
      "sheet_1_read":{"rows":)" + std::to_string(rows1) + R"(,"cols":1,"stats":{"detect_window_rows":50},"logs":[],
        "payload":{"json":"[{\"y\":1}]","csv":"y\n1"}}}})");
  };
  int64_t dwr = 0, rr = 0;
  DemoResult bigger = extract_demo_result(report(5), -1, &dwr, &rr);
  EXPECT_EQ(bigger.formats["csv"], "y\n1");
  EXPECT_EQ(bigger.rows, 5);
  EXPECT_EQ(dwr, 50);
  EXPECT_EQ(rr, 7);
  EXPECT_EQ(extract_demo_result(report(4), -1, &dwr, &rr).formats["csv"], "x\n1") << "equal scores: the lower index";
  EXPECT_EQ(extract_demo_result(report(5), 0, &dwr, &rr).formats["csv"], "x\n1") << "the wanted sheet wins";

  // The answer: keys sorted, warnings from every section and the global log, duration at least 0.1.
  Json answer = Json::parse(demo_answer_text("rid-1", report(5), "csv"));
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"column_types", "formats", "logs", "meta", "preview", "request_id", "status",
                                            "warnings"}));
  EXPECT_EQ(answer["formats"], (Json{{"csv", "y\n1"}}));
  EXPECT_EQ(answer["warnings"], (Json{"s", "g"}));
  EXPECT_EQ(answer["meta"]["duration_ms"], 0.1);
  EXPECT_EQ(answer["meta"]["speed"], "50000.0 строк/сек");
  EXPECT_EQ(answer["meta"]["read_rows"], 7);
  EXPECT_EQ(answer["preview"], (Json::parse(R"([{"y":1}])")));
  EXPECT_EQ(Json::parse(demo_answer_text("r", report(5), "parquet"))["formats"].size(), 2u) << "no such rendering: all stay";

  // No payloads: empty formats and preview, no column types, rows from the sections.
  Json bare = Json::parse(R"({"sheets":{"sheet_0_read":{"rows":12,"logs":[]}}})");
  Json empty = Json::parse(demo_answer_text("r", bare, ""));
  EXPECT_EQ(empty["formats"], Json::object());
  EXPECT_EQ(empty["preview"], Json::array());
  EXPECT_TRUE(empty["column_types"].is_null());
  EXPECT_TRUE(empty["logs"].is_null());
  EXPECT_EQ(empty["meta"]["rows_processed"], 12);
  EXPECT_FALSE(empty["meta"].contains("read_rows"));
}
