// Rename columns stage: maps by number and name, anchors with synonyms, prefixes, cleaning,
// collisions, and error columns following their columns.
#include "tf_test_util.h"

namespace gw {
namespace {

using testing_tf::frame_of;
using testing_tf::has_log;
using testing_tf::make_transformer;
using testing_tf::StageRun;

DataFrame strings(std::vector<std::string> names) {
  std::vector<ColumnPtr> cols(names.size(), make_string_column({"v"}));
  return frame_of(std::move(names), std::move(cols));
}

std::vector<std::string> renamed(const char* config, std::vector<std::string> names, ReportHandle* report = nullptr) {
  StageRun run{make_transformer(config)};
  const DataFrame f = strings(std::move(names));
  auto out = tf::rename_columns_stage(run.context(f), f);
  EXPECT_TRUE(out.ok());
  if (report) *report = run.report;
  return out.ok() ? out->names() : std::vector<std::string>{};
}

TEST(RenameStage, Table) {
  struct Case {
    const char* config;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {R"({"transform":{"column_prefix":"col_"}})", {"Дата", "x", "y", "y_errors"}, {"col_1", "col_2", "col_3", "col_3_errors"}},
      {R"({"transform":{"map_column_name_by_id":{"1":"ById"},"map_column_name_by_name":{"a":"ByName","a/b":"Slash"}}})",
       {"a", "a/b", "Сумма, руб."},
       {"ById", "Slash", "Сумма_руб"}},
      {R"({"transform":{"anchor_columns":{"names":[{"name":"Сумма","synonyms":["amount","total"]},"Дата"]}}})",
       {" TOTAL ", "дата", "other"},
       {"Сумма", "Дата", "other"}},
      // Threshold 0 with no anchors: nothing is a fuzzy match.
      {R"({"transform":{"anchor_columns":{"names":[],"threshold":0}}})", {"a b"}, {"a_b"}},
      // Equal best scores: the earlier entry wins.
      {R"({"transform":{"anchor_columns":{"names":["total","total"]}}})", {"total", "x"}, {"total", "x"}},
      {R"({"transform":{"map_column_name_by_name":{"d1":"Date","d2":"Date"}}})", {"d1", "d2"}, {"Date", "Date_1"}},
      // An input error column without its base is cleaned by its full name.
      {"{}", {"q", "zz errors_errors"}, {"q", "zz_errors_errors"}},
      // A "…parsing_errors" column keeps its name and no other column may take it.
      {R"({"transform":{"map_column_name_by_name":{"a":"parsing_errors"}}})", {"a", "parsing_errors"},
       {"parsing_errors_1", "parsing_errors"}},
  };
  for (const auto& c : cases) EXPECT_EQ(renamed(c.config, c.in), c.out) << c.config;
}

TEST(RenameStage, FuzzyThresholdAndLogLines) {
  // Against "total": "totl" scores 0.953, "tot" 0.907.
  ReportHandle r("s");
  EXPECT_EQ(renamed(R"({"transform":{"anchor_columns":{"names":["total"],"threshold":0.95}}})", {"totl", "tot"}, &r),
            (std::vector<std::string>{"total", "tot"}));
  EXPECT_TRUE(has_log(r, LogLevel::Debug, "Rename: 'totl' → 'total' [fuzzy]"));
  EXPECT_TRUE(has_log(r, LogLevel::Info, "Rename complete: 2 cols, renamed 1 (ID:0, Exact:0, Fuzzy:1), errors:0"));

  ReportHandle r2("s");
  renamed(R"({"transform":{"map_column_name_by_name":{"d1":"Date","d2":"Date"}}})", {"d1", "d2"}, &r2);
  EXPECT_TRUE(has_log(r2, LogLevel::Warn, "Column name collision resolved: 'Date' → 'Date_1'"));
  EXPECT_TRUE(has_log(r2, LogLevel::Debug, "Rename: 'd2' → 'Date_1' [exact_name]"));
}

}  // namespace
}  // namespace gw
