// Header row detection: the header-likeness rules for texts, row features (transliteration, service
// words), the choice of the header row with its scores and logs, the early stop on empty rows, the
// fallback rule and custom header patterns.
#include "preprocessing/header_detection.h"

#include <gtest/gtest.h>

#include "preprocessing/header_test_rows.h"
#include "settings/core_settings.h"

namespace gw {
namespace {

using test::kBool;
using test::count_level;
using test::kDate;
using test::has_log;
using test::has_log_starting;
using test::kNum;
using test::Cells;
using test::Sheet;

class HeaderDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::set_core_config_for_testing("");
    set_custom_header_patterns({});
  }
  void TearDown() override {
    settings::set_core_config_for_testing("");
    set_custom_header_patterns({});
  }
};

struct TextCase {
  std::string text;
  bool accepted;
  int32_t bonus;
  std::string trace;  // the TRACE line expected, "" when none is
};

TEST_F(HeaderDetection, HeaderTextRules) {
  test::ScopedVerbosity verbose(4);
  const std::string long_title(51, 'A');
  const std::vector<TextCase> cases = {
      {"Итого:", false, 0, "[HEADER] Rejected (punctuation): 'Итого:'"},
      {"2024 год", false, 0, "[HEADER] Rejected (starts with digit): '2024 год'"},
      {"01.02.2024", false, 0, "[HEADER] Rejected (starts with digit): '01.02.2024'"},
      {"x", false, 0, "[HEADER] Rejected (too short): 'x' (1 < 2)"},
      {long_title, false, 0, "[HEADER] Rejected (too long): '" + long_title + "' (51 > 50)"},
      // Arabic-Indic digits pass the ASCII digit rule but have the shape of a date.
      {"٠١.٠٢.٢٠٢٤", false, 0, "[HEADER] Rejected (number/date): '٠١.٠٢.٢٠٢٤'"},
      {"15 марта 2024", false, 0, "[HEADER] Rejected (starts with digit): '15 марта 2024'"},
      {"наименование товара", true, 0, "[HEADER] Accepted: 'наименование товара' (bonus=0)"},
      {"abc123", false, 0, ""},
      {"Количество", true, 2, "[HEADER] Accepted: 'Количество' (bonus=2)"},
      {"Дата отгрузки", true, 2, "[HEADER] Accepted: 'Дата отгрузки' (bonus=2)"},
      {"Sum total qty", true, 2, "[HEADER] Accepted: 'Sum total qty' (bonus=2)"},
      {"дата и код", true, 4, "[HEADER] Accepted: 'дата и код' (bonus=4)"},
      {"--", true, 0, "[HEADER] Accepted: '--' (bonus=0)"},
      // Trimmed before the tests: the length counts characters, not bytes.
      {"  Ёж  ", true, 0, "[HEADER] Accepted: 'Ёж' (bonus=0)"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    Sheet sheet(Cells{{c.text}});
    ReportHandle report("sheet");
    HeaderDetector det(sheet.rows(), report);
    RowFeatures f = det.header_row_features(0, sheet.rows()[0]);
    EXPECT_EQ(f.filled, 1u);
    EXPECT_EQ(f.headers, c.accepted ? 1u : 0u);
    EXPECT_EQ(f.bonus, c.bonus);
    if (c.trace.empty()) {
      EXPECT_EQ(count_level(report, LogLevel::Trace), 0u);
    } else {
      EXPECT_TRUE(has_log(report, LogLevel::Trace, c.trace));
    }
  }
}

TEST_F(HeaderDetection, RowFeaturesCountCellsAndFlags) {
  // A blank text is empty for the counts; merged counts a filled cell followed by an empty one.
  Sheet sheet(Cells{
      {"", "Товар", "", "   ", kNum, kDate},
      {"Report total"},
      {"Naimenovanie tovara", "Цена"},
      {"Naim", "Наименование"},
      {"Name", "Price"},
  });
  ReportHandle report("sheet");
  HeaderDetector det(sheet.rows(), report);

  RowFeatures f0 = det.header_row_features(0, sheet.rows()[0]);
  EXPECT_EQ(f0.filled, 3u);
  EXPECT_EQ(f0.first_filled_col, 1u);
  EXPECT_EQ(f0.numbers, 1u);
  EXPECT_EQ(f0.headers, 1u);
  EXPECT_EQ(f0.merged, 1u);  // "Товар" then an empty cell; the blank text is not empty by is_empty
  EXPECT_EQ(f0.cells, 6u);
  EXPECT_TRUE(has_log(report, LogLevel::Debug,
                      "[HEADER] Row 1: filled=3, numbers=1, headers=1, merged=1, translit=false, service=false"));

  EXPECT_TRUE(det.header_row_features(1, sheet.rows()[1]).service);
  EXPECT_FALSE(det.header_row_features(1, sheet.rows()[1]).translit);
  // 18 Latin letters of 22: above 60 %.
  EXPECT_TRUE(det.header_row_features(2, sheet.rows()[2]).translit);
  // 4 Latin letters of 16.
  EXPECT_FALSE(det.header_row_features(3, sheet.rows()[3]).translit);
  // No Cyrillic letter at all.
  EXPECT_FALSE(det.header_row_features(4, sheet.rows()[4]).translit);

  EXPECT_FALSE(det.row_features_at(5).has_value());
  EXPECT_EQ(det.row_features_at(4)->row_index, 4u);
}

TEST_F(HeaderDetection, TranslitThresholdSetting) {
  settings::set_core_config_for_testing("[header_detection]\ntranslit_ratio_threshold = 0.9\n");
  Sheet sheet(Cells{{"Naimenovanie tovara", "Цена"}});
  ReportHandle report("sheet");
  HeaderDetector det(sheet.rows(), report);
  EXPECT_FALSE(det.header_row_features(0, sheet.rows()[0]).translit);  // 0.82 is not above 0.9
  EXPECT_TRUE(has_log(report, LogLevel::Debug,
                      "[HEADER] Initializing detector: max_rows=100, max_len=50, min_len=2, translit_thresh=0.9"));
}

TEST_F(HeaderDetection, ReportTitleAboveHeader) {
  Sheet sheet(Cells{
      {"Отчет о продажах", "", ""},
      {"Дата: 01.02.2024", "", ""},
      {"", "", ""},
      {"Дата", "Количество", "Сумма"},
      {kDate, kNum, kNum},
      {kDate, kNum, kNum},
      {kDate, kNum, kNum},
  });
  ReportHandle report("sheet");
  HeaderDetector det(sheet.rows(), report);
  EXPECT_EQ(det.detect_header_row(), 3u);
  EXPECT_TRUE(has_log(report, LogLevel::Info, "[HEADER] Starting header detection"));
  // Bonus 6 (three role keywords) doubled; base 1.06 x (9 - 5), "Дата" being a service word too; three
  // numeric rows below; +5 for the numbers right below, +5 for column 0.
  EXPECT_TRUE(has_log(report, LogLevel::Debug,
                      "[HEADER] Candidate #1: row=4, score=35.2, headers=3, numbers=0, next_n=3, merged=0"));
  // The date line: bonus 2, base 1.02 x (3 - 5 - 3), one numeric row below, merged 1, column 0, and +8
  // for standing between a service row and an empty row.
  EXPECT_TRUE(has_log(report, LogLevel::Debug,
                      "[HEADER] Candidate #2: row=2, score=16.9, headers=1, numbers=0, next_n=1, merged=1"));
  EXPECT_TRUE(has_log_starting(report, LogLevel::Info, "[HEADER] Selected row 4 with score 35.2 (took "));
  auto stats = report.snapshot().stats;
  EXPECT_EQ(stats.at("header_row_index"), 3.0);
  EXPECT_NEAR(stats.at("header_detection_score"), 35.24, 0.01);
  EXPECT_TRUE(stats.count("header_detection_time_ms"));
}

TEST_F(HeaderDetection, EarlyStopOnEmptyRows) {
  std::vector<std::vector<std::string>> cells(5, std::vector<std::string>{"", ""});
  cells.push_back({"Имя", "Город"});
  cells.push_back({kNum, kNum});
  Sheet sheet(std::move(cells));
  ReportHandle report("sheet");
  HeaderDetector det(sheet.rows(), report);
  EXPECT_EQ(det.detect_header_row(), 0u);
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "[HEADER] Early stop at row 5: 5 empty rows in a row"));
  EXPECT_TRUE(has_log(report, LogLevel::Debug,
                      "[HEADER] Candidate #4: row=4, score=0.0, headers=0, numbers=0, next_n=0, merged=0"));
  EXPECT_FALSE(has_log_starting(report, LogLevel::Debug, "[HEADER] Candidate #5"));
  EXPECT_TRUE(has_log_starting(report, LogLevel::Info, "[HEADER] Selected row 1 with score 0.0 (took "));

  // Four empty rows do not stop the walk: the header below them is found.
  std::vector<std::vector<std::string>> four(4, std::vector<std::string>{"", ""});
  four.push_back({"Имя", "Город"});
  four.push_back({kNum, kNum});
  Sheet sheet4(std::move(four));
  ReportHandle report4("sheet");
  EXPECT_EQ(HeaderDetector(sheet4.rows(), report4).detect_header_row(), 4u);
}

TEST_F(HeaderDetection, NoRowsGiveNothing) {
  struct Case {
    std::string settings;
    std::vector<std::vector<std::string>> cells;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"[header_detection]\nmax_rows_to_scan = 0\n", {{"Имя"}, {kNum}}},
      {"[header_detection]\nmax_empty_streak = 1\n", {{""}, {"Имя"}, {kNum}}},
      {"[header_detection]\nmax_empty_streak = 0\n", {{""}, {"Имя"}, {kNum}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    settings::set_core_config_for_testing(c.settings);
    Sheet sheet(c.cells);
    ReportHandle report("sheet");
    EXPECT_FALSE(HeaderDetector(sheet.rows(), report).detect_header_row().has_value());
    EXPECT_TRUE(has_log(report, LogLevel::Warn, "[HEADER] No features extracted, returning None"));
  }
}

TEST_F(HeaderDetection, ScanStopsAtMaxRows) {
  settings::set_core_config_for_testing("[header_detection]\nmax_rows_to_scan = 2\n");
  Sheet sheet(Cells{{kNum, kNum}, {kNum, kNum}, {"Имя", "Город"}, {kNum, kNum}});
  ReportHandle report("sheet");
  auto row = HeaderDetector(sheet.rows(), report).detect_header_row();
  ASSERT_TRUE(row.has_value());
  EXPECT_LT(*row, 2u);
}

TEST_F(HeaderDetection, TiesGoToTheUpperRow) {
  Sheet sheet(Cells{{"Имя", "Город"}, {"Имя", "Город"}});
  ReportHandle report("sheet");
  EXPECT_EQ(HeaderDetector(sheet.rows(), report).detect_header_row(), 0u);
  EXPECT_TRUE(has_log(report, LogLevel::Debug,
                      "[HEADER] Candidate #2: row=2, score=11.2, headers=2, numbers=0, next_n=0, merged=0"));
}

TEST_F(HeaderDetection, ServiceAndTranslitLowerTheScore) {
  // One row of two accepted texts: base (1 + 2/50) x (3 x 2 ...), plus 5 for starting in column 0.
  struct Case {
    std::string first;
    std::string candidate;
  };
  const std::vector<Case> cases = {
      {"Rapport", "[HEADER] Candidate #1: row=1, score=11.2, headers=2, numbers=0, next_n=0, merged=0"},
      // service: base 1.04 x (6 - 5)
      {"Report", "[HEADER] Candidate #1: row=1, score=6.0, headers=2, numbers=0, next_n=0, merged=0"},
      // translit: base 1.04 x (6 - 10)
      {"Naimenovanie tovara Цена", "[HEADER] Candidate #1: row=1, score=0.8, headers=2, numbers=0, next_n=0, merged=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Sheet sheet(Cells{{c.first, "Alpha"}});
    ReportHandle report("sheet");
    EXPECT_EQ(HeaderDetector(sheet.rows(), report).detect_header_row(), 0u);
    EXPECT_TRUE(has_log(report, LogLevel::Debug, c.candidate));
  }
}

TEST_F(HeaderDetection, CustomPatterns) {
  test::ScopedVerbosity verbose(4);
  Sheet sheet(Cells{{"Арт. 15"}});
  // Without patterns the text is accepted for its upper-case letter, with bonus 0.
  {
    ReportHandle report("sheet");
    EXPECT_EQ(HeaderDetector(sheet.rows(), report).header_row_features(0, sheet.rows()[0]).bonus, 0);
  }
  // A run's own list: the lone parenthesis does not compile and is dropped.
  HeaderPatterns run_patterns = compile_header_patterns({"^Арт\\.", "("});
  ASSERT_EQ(run_patterns->size(), 1u);
  {
    ReportHandle report("sheet");
    RowFeatures f = HeaderDetector(sheet.rows(), report, run_patterns).header_row_features(0, sheet.rows()[0]);
    EXPECT_EQ(f.headers, 1u);
    EXPECT_EQ(f.bonus, 3);
    EXPECT_TRUE(has_log(report, LogLevel::Trace, "[HEADER] Accepted (custom pattern): 'Арт. 15'"));
  }
  // The process-wide list serves detectors built without one, and a later call replaces it.
  set_custom_header_patterns({"^Арт\\."});
  {
    ReportHandle report("sheet");
    EXPECT_EQ(HeaderDetector(sheet.rows(), report).header_row_features(0, sheet.rows()[0]).bonus, 3);
  }
  set_custom_header_patterns({});
  {
    ReportHandle report("sheet");
    EXPECT_EQ(HeaderDetector(sheet.rows(), report).header_row_features(0, sheet.rows()[0]).bonus, 0);
  }
  // A run's empty list ignores the process-wide one.
  set_custom_header_patterns({"^Арт\\."});
  {
    ReportHandle report("sheet");
    auto none = compile_header_patterns({});
    EXPECT_EQ(HeaderDetector(sheet.rows(), report, none).header_row_features(0, sheet.rows()[0]).bonus, 0);
  }
}

TEST_F(HeaderDetection, Fallback) {
  struct Case {
    std::vector<std::vector<std::string>> cells;
    size_t row;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{{"Name", "Qty"}, {kNum, kNum}}, 0, "[HEADER] Fallback selected row 1 with score 9.0"},
      {{}, 0, "[HEADER] Fallback selected row 1 with score -inf"},
      {{{"", ""}, {kNum, kNum}, {"a", "b"}, {kNum, kBool}}, 2, "[HEADER] Fallback selected row 3 with score 9.0"},
      // Equal scores: the first row keeps the place.
      {{{"a", "b"}, {"c", "d"}}, 0, "[HEADER] Fallback selected row 1 with score 4.0"},
  };
  for (const Case& c : cases) {
    Sheet sheet(c.cells);
    ReportHandle report("sheet");
    EXPECT_EQ(fallback_header_row(sheet.rows(), report), c.row);
    EXPECT_TRUE(has_log(report, LogLevel::Info, c.log)) << c.log;
  }
}

TEST_F(HeaderDetection, FallbackMaxRows) {
  settings::set_core_config_for_testing("[header_detection]\nfallback_max_rows = 1\n");
  Sheet sheet(Cells{{kNum, kNum}, {"Name", "Qty"}, {kNum, kNum}});
  ReportHandle report("sheet");
  EXPECT_EQ(fallback_header_row(sheet.rows(), report), 0u);
  EXPECT_TRUE(has_log(report, LogLevel::Info, "[HEADER] Fallback selected row 1 with score -6.0"));
}

}  // namespace
}  // namespace gw
