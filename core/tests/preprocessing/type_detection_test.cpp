// Column type detection: dtype kinds, text ratios under each strategy, rule indices, log lines and
// statistics.
#include "preprocessing/type_detection.h"

#include <gtest/gtest.h>

#include "frame/builder.h"
#include "settings/core_settings.h"

namespace gw {
namespace {

// A pattern member is all detect_column_types needs from a rule type, so these tests carry no
// replacement data.
struct Rule {
  std::string pattern;
};
// Spells out the same expression that default_float_rule() is expected to return, so the two have
// to be kept in step.
const std::vector<Rule> kDefaultFloat = {{"^[\\s\\u00A0]*[\\d\\s.,]+[\\s\\u00A0]*$"}};
// With no number rules, text columns can be judged only as dates, booleans or strings.
const std::vector<Rule> kNoFloat = {};

// The core config is process-wide, so it is reset on both sides of each test; otherwise a strategy
// or sample size set by one test would decide the outcome of the next.
class TypeDetection : public ::testing::Test {
 protected:
  void SetUp() override { settings::set_core_config_for_testing(""); }
  void TearDown() override { settings::set_core_config_for_testing(""); }

  // Splits the pairs into the parallel name and column lists that make takes. The result is
  // unwrapped without a check, so callers must pass columns that form a valid frame.
  static DataFrame frame_of(std::vector<std::pair<std::string, ColumnPtr>> cols) {
    std::vector<std::string> names;
    std::vector<ColumnPtr> columns;
    for (auto& [n, c] : cols) {
      names.push_back(n);
      columns.push_back(c);
    }
    return DataFrame::make(names, columns).value();
  }
  static ColumnPtr texts(const std::vector<std::optional<std::string>>& v) { return make_string_column(v); }
  static std::vector<std::optional<std::string>> repeat(const std::string& v, size_t n) {
    return std::vector<std::optional<std::string>>(n, v);
  }
  // Compares level and full text exactly, so wording, column index and percentage in the expected
  // lines all have to match.
  static bool has_log(const ReportHandle& r, LogLevel level, const std::string& msg) {
    for (const auto& e : r.snapshot().logs) {
      if (e.level == level && e.msg == msg) return true;
    }
    return false;
  }
  static size_t count_level(const ReportHandle& r, LogLevel level) {
    size_t n = 0;
    for (const auto& e : r.snapshot().logs) n += e.level == level;
    return n;
  }
};

// A frame without columns still goes through the whole run: both Info lines are written and the
// column count is recorded as zero, not left out.
TEST_F(TypeDetection, EmptyFrame) {
  ReportHandle report("read");
  auto d = detect_column_types(DataFrame(), report, kDefaultFloat, default_date_rules());
  EXPECT_TRUE(d.kinds.empty());
  EXPECT_TRUE(d.number_rules.empty());
  EXPECT_TRUE(d.date_rules.empty());
  EXPECT_TRUE(has_log(report, LogLevel::Info, "Starting column type detection"));
  EXPECT_TRUE(has_log(report, LogLevel::Info,
                      "Type detection complete: String=0, Number=0, Date=0, Boolean=0, Unknown=0"));
  EXPECT_EQ(report.snapshot().stats.at("column_types_count"), 0.0);
}

// Here the kind comes from the stored dtype, or from the lack of any values, and no pattern is
// chosen. That is why both rule index lists stay empty for all six columns.
TEST_F(TypeDetection, StoredTypesAndStats) {
  ReportHandle report("read");
  DataFrame f = frame_of({{"i", make_int64_column({1, 2})},
                          {"f", make_float64_column({1.5, std::nullopt})},
                          {"b", make_bool_column({true, false})},
                          {"d", make_date_column({1, 2})},
                          {"n", texts({std::nullopt, std::nullopt})},
                          {"z", Column::nulls(DType::Null, 2)}});
  auto d = detect_column_types(f, report, kDefaultFloat, default_date_rules());
  EXPECT_EQ(d.kinds, (std::vector<ColumnKind>{ColumnKind::Number, ColumnKind::Number, ColumnKind::Boolean,
                                              ColumnKind::Date, ColumnKind::String, ColumnKind::String}));
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_FALSE(d.number_rules[i].has_value());
    EXPECT_FALSE(d.date_rules[i].has_value());
  }
  // Stored types and all-null text columns write no per-column line.
  EXPECT_EQ(count_level(report, LogLevel::Debug), 0u);
  auto stats = report.snapshot().stats;
  // The per-kind figures add up to the six columns: n and z are strings, i and f are numbers, d is
  // a date and b is a boolean.
  EXPECT_EQ(stats.at("column_types_count"), 6.0);
  EXPECT_EQ(stats.at("string_columns"), 2.0);
  EXPECT_EQ(stats.at("number_columns"), 2.0);
  EXPECT_EQ(stats.at("date_columns"), 1.0);
  EXPECT_EQ(stats.at("boolean_columns"), 1.0);
}

TEST_F(TypeDetection, DottedDatesUnderEachStrategy) {
  // The default number rule also accepts 05.03.2024: date and number ratios are both 1.0.
  struct Case {
    const char* strategy;
    ColumnKind kind;
    const char* line;
  } cases[] = {
      {"string_priority", ColumnKind::String, "Column 0: String (string_priority, default)"},
      {"strict", ColumnKind::Date, "Column 0: Date (strict, 100% match)"},
      {"majority", ColumnKind::Date, "Column 0: Date (majority, 100% match)"},
      {"Majority", ColumnKind::Date, "Column 0: Date (auto, purity 100%, threshold 95%)"},
  };
  for (const auto& c : cases) {
    // Detection takes its strategy from the process-wide config, so the config has to be in place
    // before the call below.
    settings::set_core_config_for_testing(std::string("[type_detection]\nstrategy = \"") + c.strategy + "\"\n");
    ReportHandle report("read");
    DataFrame f = frame_of({{"d", texts(repeat("05.03.2024", 5))}});
    auto d = detect_column_types(f, report, kDefaultFloat, default_date_rules());
    EXPECT_EQ(d.kinds[0], c.kind) << c.strategy;
    EXPECT_TRUE(has_log(report, LogLevel::Debug, c.line)) << c.strategy;
    if (c.kind == ColumnKind::Date) {
      EXPECT_EQ(d.date_rules[0], std::optional<size_t>(0)) << c.strategy;
    }
    // The number rule matched all five values, yet its index is withheld because the column did
    // not become a Number.
    EXPECT_FALSE(d.number_rules[0].has_value()) << c.strategy;
  }
}

// TRUE in capitals counts as a boolean but ДА in capitals does not. Column a therefore matches 5
// of 5, b matches 4 of 5, and c matches just нет, 1 of 5.
TEST_F(TypeDetection, Booleans) {
  ReportHandle report("read");
  DataFrame f = frame_of({{"a", texts({"TRUE", "false", "1", "0", "нет"})},
                          {"b", texts({"да", "да", "да", "да", "ДА"})},
                          {"c", texts({"ДА", "ДА", "нет", "x", "y"})}});
  auto d = detect_column_types(f, report, kNoFloat, default_date_rules());
  EXPECT_EQ(d.kinds[0], ColumnKind::Boolean);
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "Column 0: Boolean (string_priority, 100% match)"));
  EXPECT_EQ(d.kinds[1], ColumnKind::Boolean);  // 4 of 5: ДА in capitals does not count
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "Column 1: Boolean (string_priority, 80% match)"));
  EXPECT_EQ(d.kinds[2], ColumnKind::String);
}

TEST_F(TypeDetection, DateThresholdsAndAuto) {
  // Pads the dates with words up to ten rows, so the number of dates passed in is the match ratio
  // in tenths.
  auto column = [](size_t dates) {
    std::vector<std::optional<std::string>> v(dates, "2024-03-05");
    while (v.size() < 10) v.push_back("word");
    return v;
  };
  // The last two cases sit on either side of the lowered threshold: 0.8 is above 0.72, and 0.7 is
  // just below it.
  struct Case {
    const char* strategy;
    size_t dates;
    ColumnKind kind;
  } cases[] = {
      {"string_priority", 9, ColumnKind::Date},  // 90% reaches the 0.9 threshold
      {"string_priority", 8, ColumnKind::String},
      {"auto", 8, ColumnKind::Date},  // below purity: threshold lowered to 0.72
      {"auto", 7, ColumnKind::String},
  };
  for (const auto& c : cases) {
    settings::set_core_config_for_testing(std::string("[type_detection]\nstrategy = \"") + c.strategy + "\"\n");
    ReportHandle report("read");
    auto d = detect_column_types(frame_of({{"d", texts(column(c.dates))}}), report, kNoFloat, default_date_rules());
    EXPECT_EQ(d.kinds[0], c.kind) << c.strategy << " " << c.dates;
    if (c.kind == ColumnKind::Date) {
      // Year-first dates belong to the second default date rule; the dotted dates in the test
      // above belong to the first.
      EXPECT_EQ(d.date_rules[0], std::optional<size_t>(1));
    }
  }
}

TEST_F(TypeDetection, NumbersRuleIndexAndTies) {
  ReportHandle report("read");
  // The first pattern matches nothing and the other two match the same three values, so a later
  // rule has to beat the best count, not equal it, to be chosen.
  const std::vector<Rule> rules = {{"^x$"}, {"^\\d+$"}, {"^[\\d]+$"}};
  DateRules two = {DateRule{format_to_regex("%d.%m.%Y"), "%d.%m.%Y"}, DateRule{format_to_regex("%m.%d.%Y"), "%m.%d.%Y"}};
  // Nulls are left out of the ratio: three matches among three non-null values give the 100%
  // logged below. None of these number rules accepts dots, so the dates do not tie with Number
  // here.
  DataFrame f = frame_of({{"n", texts({"1", "22", "333", std::nullopt})},
                {"d", texts({"01.02.2024", "03.04.2024", "05.06.2024", std::nullopt})}});
  auto d = detect_column_types(f, report, rules, two);
  EXPECT_EQ(d.kinds[0], ColumnKind::Number);
  EXPECT_EQ(d.number_rules[0], std::optional<size_t>(1));  // first rule reaching the highest count
  EXPECT_FALSE(d.date_rules[0].has_value());
  EXPECT_EQ(d.kinds[1], ColumnKind::Date);
  EXPECT_EQ(d.date_rules[1], std::optional<size_t>(0));  // both date rules match every value
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "Column 0: Number (string_priority, 100% match)"));
}

TEST_F(TypeDetection, SampleSizeAndTruncatedPercent) {
  // The sample holds 1, 2 and 3 and matches completely. Over the whole column it would be 3 of 7,
  // about 43%, which is under the 50% that majority asks for.
  settings::set_core_config_for_testing("[type_detection]\nsample_size = 3\nstrategy = \"majority\"\n");
  ReportHandle report("read");
  // Rows past the sample are never looked at.
  DataFrame f = frame_of({{"a", texts({"1", "2", "3", "x", "y", "z", "w"})}});
  auto d = detect_column_types(f, report, kDefaultFloat, default_date_rules());
  EXPECT_EQ(d.kinds[0], ColumnKind::Number);

  // This text replaces the whole config, so the sample size returns to its default of 200.
  settings::set_core_config_for_testing("[type_detection]\nstrategy = \"majority\"\n");
  ReportHandle r2("read");
  std::vector<std::optional<std::string>> v(1000, "7");
  // The odd value must lie inside the sample to be counted; placed at row 500 it would go unseen
  // and the match would be 100%.
  v[0] = "x";
  auto d2 = detect_column_types(frame_of({{"a", texts(v)}}), r2, kDefaultFloat, default_date_rules());
  // 199 of 200 sampled values: 99.5% printed as 99.
  EXPECT_TRUE(has_log(r2, LogLevel::Debug, "Column 0: Number (majority, 99% match)"));
  EXPECT_EQ(d2.kinds[0], ColumnKind::Number);
  // One number in three values is 33.3%, printed as 33, and too few for a majority.
  ReportHandle r3("read");
  auto d3 = detect_column_types(frame_of({{"a", texts({"x", "y", "1"})}}), r3, kDefaultFloat, default_date_rules());
  EXPECT_EQ(d3.kinds[0], ColumnKind::String);
  EXPECT_TRUE(has_log(r3, LogLevel::Debug, "Column 0: String (majority, max 33% < 50%)"));
}

// One bad expression stops the combined set from being built, but the valid rule is still tried on
// its own. The reported index is the position in the list as given, so it is 1 although rule 0
// never compiled.
TEST_F(TypeDetection, BrokenDateRulesFallBackRuleByRule) {
  ReportHandle report("read");
  DateRules rules = {DateRule{"(unclosed", "bad"}, DateRule{format_to_regex("%Y-%m-%d"), "%Y-%m-%d"}};
  auto d = detect_column_types(frame_of({{"d", texts(repeat("2024-03-05", 4))}}), report, kNoFloat, rules);
  EXPECT_TRUE(has_log(report, LogLevel::Warn, "RegexSet для правил дат не собрался — используется пошаговая проверка"));
  EXPECT_EQ(d.kinds[0], ColumnKind::Date);
  EXPECT_EQ(d.date_rules[0], std::optional<size_t>(1));
  // A float pattern that does not compile counts nothing.
  ReportHandle r2("read");
  // Unlike the date case, there is no other rule to fall back on, so a column of plain digits ends
  // up as String.
  const std::vector<Rule> bad = {{"(unclosed"}};
  auto d2 = detect_column_types(frame_of({{"n", texts(repeat("12", 4))}}), r2, bad, default_date_rules());
  EXPECT_EQ(d2.kinds[0], ColumnKind::String);
}

// The older detector takes plain pattern strings and returns just the kinds, with no rule indices.
// It calls dotted dates Date, where string_priority gives String for the same values.
TEST_F(TypeDetection, LegacyDetector) {
  ReportHandle report("read");
  DataFrame f = frame_of({{"d", texts(repeat("05.03.2024", 3))}, {"n", texts(repeat("12", 3))},
                          {"b", texts({"ДА", "нет", "true"})}, {"i", make_int64_column({1, 2, 3})}});
  auto kinds = detect_column_types_vectorized_old(f, report, {kDefaultFloat[0].pattern}, default_date_rules());
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(*kinds, (std::vector<ColumnKind>{ColumnKind::Date, ColumnKind::Number, ColumnKind::Boolean,
                                             ColumnKind::Number}));
  // The log prints kinds as numbers in column order: 3 for Date, 2 for Number, 4 for Boolean and 2
  // again for the stored integers.
  EXPECT_TRUE(has_log(report, LogLevel::Info, "Column types detected (legacy): [3, 2, 4, 2]"));
  // Here a float pattern that does not compile fails the whole call, while detect_column_types
  // carries on without it.
  auto bad = detect_column_types_vectorized_old(f, report, {"(x"}, default_date_rules());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("Invalid float regex: ", 0), 0u);
}

// Untouched settings give 100 lines. Zero does not mean no lines but gives 200, and a request for
// 500 is cut to 200 as well.
TEST_F(TypeDetection, AutoSampleLines) {
  TypeDetectionSettings s;
  EXPECT_EQ(auto_sample_lines(s), 100u);
  s.sample_lines_for_auto = 0;
  EXPECT_EQ(auto_sample_lines(s), 200u);
  s.sample_lines_for_auto = 500;
  EXPECT_EQ(auto_sample_lines(s), 200u);
}

}  // namespace
}  // namespace gw
