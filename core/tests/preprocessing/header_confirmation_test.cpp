// Header confirmation, multi-level header blocks and column names: headerless sheets of numbers or
// text, the positional header, grouping rows above and below a leaf row, name cleaning and uniqueness.
#include "preprocessing/header_confirmation.h"

#include <gtest/gtest.h>

#include "preprocessing/header_block.h"
#include "preprocessing/header_detection.h"
#include "preprocessing/header_test_rows.h"

namespace gw {
namespace {

using test::kBool;
using test::kDate;
using test::has_log;
using test::kNum;
using test::repeat_rows;
using test::Cells;
using test::Sheet;

class HeaderConfirmation : public ::testing::Test {
 protected:
  // Resets the settings to an empty configuration, so limits set by another test cannot shift the
  // results here.
  void SetUp() override { settings::set_core_config_for_testing(""); }

  // Confirms row h with the detector's own features of that row.
  static bool confirm(const Sheet& sheet, size_t h, const ReportHandle& report) {
    // The detector gets the same report as the confirmation, so its own log lines land there too.
    // Checks on that report therefore look for particular messages or levels.
    HeaderDetector det(sheet.rows(), report);
    RowFeatures f = det.header_row_features(h, sheet.rows()[h]);
    return confirm_header_row(sheet.rows(), h, f, report);
  }
};

// The first list is taken by value and extended, so the caller's rows stay unchanged.
std::vector<std::vector<std::string>> concat(std::vector<std::vector<std::string>> a,
                                             const std::vector<std::vector<std::string>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(HeaderConfirmation, Profiles) {
  Sheet sheet(Cells{{"", "a", kNum, kDate, kBool, "  "}, {" a", "a "}, {"", "  "}, {"A", "a"}});
  const auto& rows = sheet.rows();
  // The codes are 0 for empty, 1 for text, 2 for a number and 3 for both dates and booleans. A
  // blank text is still a text here.
  EXPECT_EQ(row_type_profile(rows[0]), (std::vector<uint8_t>{0, 1, 2, 3, 3, 1}));
  auto p = row_ratio_profile(rows[0]);
  // The pair is the share of numbers and the share of texts among non-empty cells. Row 0 has five
  // of them: one number gives 0.2, two texts give 0.4, and the date and the boolean count just in
  // the divisor.
  EXPECT_FLOAT_EQ(p.first, 0.2f);
  EXPECT_FLOAT_EQ(p.second, 0.4f);  // the blank text counts as a text
  // A row without filled cells gives two zeros instead of a division by zero.
  EXPECT_EQ(row_ratio_profile(HeaderRow(std::vector<HeaderCell>{HeaderCell::empty()})), std::make_pair(0.0f, 0.0f));
  EXPECT_TRUE(row_has_duplicate_texts(rows[1]));   // equal once trimmed
  EXPECT_FALSE(row_has_duplicate_texts(rows[2]));  // blank texts are ignored
  EXPECT_FALSE(row_has_duplicate_texts(rows[3]));  // case-sensitive
}

TEST_F(HeaderConfirmation, HeaderOverMixedRowsStands) {
  // The second column is text in row 0 and numbers below, so the first row differs in kind from
  // the data and is confirmed without a warning.
  Sheet sheet(Cells{{"Товар", "Цена"}, {"Хлеб", kNum}, {"Молоко", kNum}, {"Сыр", kNum}});
  ReportHandle report("sheet");
  EXPECT_TRUE(confirm(sheet, 0, report));
  EXPECT_EQ(test::count_level(report, LogLevel::Warn), 0u);
}

TEST_F(HeaderConfirmation, KeywordBonusStandsAtOnce) {
  // Identical layout below would otherwise make the row data; the keyword bonus settles it.
  Sheet sheet(repeat_rows({"Сумма", "x1"}, 25));
  ReportHandle report("sheet");
  // The 25 equal rows exceed the 20 that the identical-profile check of HeaderlessSheets needs, so
  // the row would be refused if the bonus were not considered first.
  EXPECT_TRUE(confirm(sheet, 0, report));
}

TEST_F(HeaderConfirmation, HeaderlessSheets) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> cells;
    size_t h;
    bool result;
    std::string warning;
  };
  // Two reasons for refusal are covered: twenty rows of one type profile, and a chosen row that
  // itself looks like data. In the second message the figures are the number and text shares, so
  // "abc1" beside a number reads 0.50/0.50. Row numbers in messages start at 1, hence index 2
  // appears as row 3.
  const std::vector<Case> cases = {
      {"twenty numeric rows", repeat_rows({kNum, kNum, kNum}, 20), 0, false,
       "[HEADER] First 20 rows share an identical type profile — treating sheet as headerless"},
      {"twenty text rows", concat({{"Имя", "Город"}}, repeat_rows({"Иван", "Москва"}, 19)), 0, false,
       "[HEADER] First 20 rows share an identical type profile — treating sheet as headerless"},
      {"a data-like row at index 2", repeat_rows({"abc1", "def2"}, 6), 2, false,
       "[HEADER] Row 3 looks like data (profile 0.00/1.00 ≈ data) — treating sheet as headerless"},
      {"a weak row 0 over numbers", {{"abc1", kNum}, {"def2", kNum}, {"ghi3", kNum}}, 0, false,
       "[HEADER] Row 1 looks like data (profile 0.50/0.50 ≈ data) — treating sheet as headerless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet sheet(c.cells);
    ReportHandle report("sheet");
    EXPECT_EQ(confirm(sheet, c.h, report), c.result);
    EXPECT_TRUE(has_log(report, LogLevel::Warn, c.warning));
    // This statistic marks a header accepted by position, so a refused row must not leave it
    // behind.
    EXPECT_EQ(report.snapshot().stats.count("header_assumed_by_position"), 0u);
  }
}

TEST_F(HeaderConfirmation, TextOnlySheetKeepsFirstRowByPosition) {
  // Eleven text rows, too few for the twenty-row check that rejects the same texts in
  // HeaderlessSheets. With no numbers or dates to compare against, the first row is kept and the
  // guess is reported.
  Sheet sheet(concat({{"Имя", "Город"}}, repeat_rows({"Иван", "Москва"}, 10)));
  ReportHandle report("sheet");
  EXPECT_TRUE(confirm(sheet, 0, report));
  EXPECT_TRUE(has_log(report, LogLevel::Warn,
                      "[HEADER] Шапка определена по позиции: на листе нет чисел и дат, структурно подтвердить шапку "
                      "невозможно, за шапку принята первая строка. Если шапки нет — первая строка данных станет "
                      "именами колонок; укажите read.data_start_row: 1, чтобы сохранить все строки как данные"));
  // The statistic lets a caller learn of the guess without searching the log texts.
  EXPECT_EQ(report.snapshot().stats.at("header_assumed_by_position"), 1.0);
}

// Period | (empty) | Sum | (empty)  over  Start | End | Total | VAT  over numbers.
std::vector<std::vector<std::string>> grouped_sheet() {
  // The empty cells in the first row stand to the right of a group title, as they do when a merged
  // cell is read. The two typed rows below give the block a lower limit.
  return {{"Период", "", "Сумма", ""}, {"Начало", "Конец", "Итого", "НДС"}, {kDate, kDate, kNum, kNum}, {kDate, kDate, kNum, kNum}};
}

TEST_F(HeaderConfirmation, GroupingRowOverLeafRow) {
  Sheet sheet(grouped_sheet());
  ReportHandle report("sheet");
  // The returned index is zero-based and inclusive, while the log counts rows from 1: index 1 is
  // the "2" in "1..2".
  EXPECT_EQ(header_block_end(sheet.rows(), 0, report), 1u);
  EXPECT_TRUE(has_log(report, LogLevel::Info, "[HEADER] Multi-level header: block rows 1..2 (2 levels)"));

  HeaderBlock block = detect_multi_level_header(sheet.rows(), 0, report);
  EXPECT_EQ(block, (HeaderBlock{0, 1}));
  EXPECT_TRUE(has_log(report, LogLevel::Info, "[HEADER] Auto multi-level header block: rows 1..2 (2 levels)"));

  auto names = merge_header_rows(sheet.rows(), 0, 1, 4, report);
  // Levels are joined with an underscore and empty levels are skipped. The group title is not
  // carried to the right, so the second column is plain "Конец" and not "Период_Конец".
  EXPECT_EQ(names, (std::vector<std::string>{"Период_Начало", "Конец", "Сумма_Итого", "НДС"}));
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "[HEADER] Merging 2 header rows (top=1, bottom=2)"));
  EXPECT_TRUE(has_log(report, LogLevel::Info, "[HEADER] Merged 2-level headers into 4 columns"));
  EXPECT_TRUE(has_log(report, LogLevel::Debug,
                      "[HEADER] First 5 merged names: [\"Период_Начало\", \"Конец\", \"Сумма_Итого\", \"НДС\"]"));
}

TEST_F(HeaderConfirmation, LeafRowChosenGetsGroupingRowAbove) {
  Sheet sheet(grouped_sheet());
  ReportHandle report("sheet");
  // Starting from the leaf row must give the same block as starting from the grouping row, so the
  // result does not depend on which of the two the detector picked.
  EXPECT_EQ(detect_multi_level_header(sheet.rows(), 1, report), (HeaderBlock{0, 1}));
  // The downward search runs first and finds numbers right below, hence the single-row message.
  // The row above is considered after that, which is why both messages appear in one report.
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "[HEADER] No multi-level header detected (single row)"));
  EXPECT_TRUE(has_log(report, LogLevel::Info,
                      "[HEADER] Auto multi-level header: row 1 added as upper level (grouping row over rows 1..2)"));
  EXPECT_TRUE(has_log(report, LogLevel::Info, "[HEADER] Auto multi-level header block: rows 1..2 (2 levels)"));
}

TEST_F(HeaderConfirmation, LeafRowBelowIsAddedUnderGroupingRow) {
  // A date in the title makes the simple block a single row; the leaf row is added below it.
  Sheet sheet(Cells{{"Отчет", kDate, "", ""}, {"Период", "", "Сумма", ""}, {"Начало", "Конец", "Итого", "НДС"}, {kNum, kNum, kNum, kNum}});
  ReportHandle report("sheet");
  // The block grows down to the leaf row but not up: the title row with its date stays outside, so
  // its text does not get into the column names.
  EXPECT_EQ(detect_multi_level_header(sheet.rows(), 1, report), (HeaderBlock{1, 2}));
  EXPECT_TRUE(has_log(report, LogLevel::Info,
                      "[HEADER] Auto multi-level header: bottom level extended down to row 3 (grouping row 2 + leaf "
                      "row 3)"));
  EXPECT_TRUE(has_log(report, LogLevel::Info, "[HEADER] Auto multi-level header block: rows 2..3 (2 levels)"));
}

TEST_F(HeaderConfirmation, BlockEnds) {
  // The first index is where the search starts and the second is the last row of the block, both
  // zero-based and inclusive.
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> cells;
    size_t d;
    size_t end;
  };
  // Text rows join the block when a number turns up further down. With c, d and an empty row
  // below, the end is 2 if a number follows later and 0 if none does. The cap counts the starting
  // row: seven text rows over a number end at index 4, five rows in all.
  const std::vector<Case> cases = {
      {"numbers right below", {{"a", "b"}, {kNum, kNum}}, 0, 0},
      // Text rows only: no row below differs in kind, so text data rows are not folded into the names.
      {"no numbers: one row", repeat_rows({"a", "b"}, 9), 0, 0},
      {"no numbers, an empty row below", {{"a", "b"}, {"c", "d"}, {"", ""}, {"e", "f"}}, 0, 0},
      {"at most five rows", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}, {kNum}}, 0, 4},
      {"stops at an empty row, which is included", {{"a", "b"}, {"c", "d"}, {"", ""}, {"e", "f"}, {kNum, kNum}}, 0, 2},
      {"stops above the first number", {{"a"}, {"b"}, {"c"}, {kNum}}, 0, 2},
      {"a number above the block", {{kNum}, {"a"}, {"b"}, {kNum}}, 1, 1},
      {"past the last row", {{"a"}}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet sheet(c.cells);
    ReportHandle report("sheet");
    EXPECT_EQ(header_block_end(sheet.rows(), c.d, report), c.end);
  }
}

TEST_F(HeaderConfirmation, MultiLevelOnEmptyAndOutOfRange) {
  Sheet empty(Cells{});
  ReportHandle report("sheet");
  // With no rows there is nothing to clamp to, so the index comes back unchanged.
  EXPECT_EQ(detect_multi_level_header(empty.rows(), 7, report), (HeaderBlock{7, 7}));
  Sheet one(Cells{{"a"}, {kNum}});
  // On a sheet with rows, an index past the end is moved to the last row: 9 becomes 1 with two
  // rows. header_block_end does not do this and returns such an index as it is.
  EXPECT_EQ(detect_multi_level_header(one.rows(), 9, report), (HeaderBlock{1, 1}));
}

TEST_F(HeaderConfirmation, Names) {
  struct Case {
    std::string name;
    std::vector<std::string> row;
    size_t columns;
    std::vector<std::string> expected;
  };
  // In cleaning, a dot becomes an underscore and an inner line break becomes two spaces, while
  // line breaks and blanks at the ends are trimmed. Generated names use the zero-based column
  // index, so the number in the second cell gives "column_1". Cells beyond the row's end are named
  // the same way.
  const std::vector<Case> cases = {
      {"repeats", {"Дата", "Дата", "Дата"}, 3, {"Дата", "Дата_1", "Дата_2"}},
      {"cleaning", {"Кол.\nво", " Цена\r\n ", "a.b"}, 3, {"Кол_  во", "Цена", "a_b"}},
      {"short row and non-text cells", {"Имя", kNum, ""}, 5, {"Имя", "column_1", "column_2", "column_3", "column_4"}},
      // A suffixed name that is already taken is skipped, so names never repeat.
      {"suffix already taken", {"A", "A_1", "A"}, 3, {"A", "A_1", "A_2"}},
      {"generated name taken by a header", {"column_1", ""}, 2, {"column_1", "column_1_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet sheet(Cells{c.row});
    // The number of names follows the requested column count, not the row's length, so a short
    // header row still names the data columns to its right.
    EXPECT_EQ(header_names_from_row(sheet.rows()[0], c.columns), c.expected);
  }
}

TEST_F(HeaderConfirmation, MergedNames) {
  Sheet sheet(Cells{{"Итоги", "", "_", "Сумма"}, {"Сумма", "", ".", "Сумма"}, {"Сумма", "", "", ""}});
  ReportHandle report("sheet");
  // Rows past the end are left out of the block.
  auto names = merge_header_rows(sheet.rows(), 1, 5, 4, report);
  // Rows 1 and 2 take part. Equal texts on two levels are both kept, giving "Сумма_Сумма". A lone
  // dot cleans to an underscore, which counts as no name, so the third column gets a generated
  // one.
  EXPECT_EQ(names, (std::vector<std::string>{"Сумма_Сумма", "column_1", "column_2", "Сумма"}));
  // The count is of rows really merged, while "bottom" repeats the requested index plus one, here
  // 5 + 1, even though the sheet has three rows.
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "[HEADER] Merging 2 header rows (top=2, bottom=6)"));

  auto three = merge_header_rows(sheet.rows(), 0, 2, 4, report);
  // In the third column both "_" and "." drop out, so no level contributes. The last column skips
  // its empty third level and joins the two above it.
  EXPECT_EQ(three, (std::vector<std::string>{"Итоги_Сумма_Сумма", "column_1", "column_2", "Сумма_Сумма"}));
}

}  // namespace
}  // namespace gw
