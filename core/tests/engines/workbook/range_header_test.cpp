// Header placement on a sheet's cell range: a configured first data row (no header, a header block
// above it, beyond the preview), and detection (a title above the header, a headerless sheet, a
// grouping row over a leaf row, detection that finds no row).
#include "engines/workbook/range_header.h"

#include <gtest/gtest.h>

#include "engines/workbook/workbook_test_util.h"
#include "settings/core_settings.h"

namespace gw::wb {
namespace {

using namespace gw::wbtest;

// The expected log lines below spell this tag out instead of building it from the constant, so a
// change here has to be repeated in them.
const std::string kTag = "[CALAMINE]";

class RangeHeaderTest : public ::testing::Test {
 protected:
  // Reset before and after each test, because some tests below set max_rows_to_scan and a leftover
  // limit would change what the next test's detection sees.
  void SetUp() override { settings::set_core_config_for_testing(""); }
  void TearDown() override { settings::set_core_config_for_testing(""); }

  // Runs on the fixture's single report, which suits tests that place one header. Tests that loop
  // over cases create a report for each case, so an earlier case's log line or stat can't satisfy
  // a later check.
  HeaderPlacement place(const SheetCells& cells, std::optional<uint64_t> forced) {
    return detect_range_header(cells, forced, report_, kTag, patterns_);
  }
  // True when either stat exists, so expecting false demands that both are absent. The
  // header_row_index stat is not covered here and needs its own check.
  bool has_header_stats() const {
    auto stats = report_.snapshot().stats;
    return stats.count("actual_header_row_index") || stats.count("column_count");
  }

  ReportHandle report_{"sheet"};
  HeaderPatterns patterns_ = compile_header_patterns({});
};

std::vector<std::string> names(std::initializer_list<const char*> n) { return {n.begin(), n.end()}; }

// The first row is all text over a row of integers and could pass for a header, but the forced
// value wins: row 0 is data, and the names come from the column positions.
TEST_F(RangeHeaderTest, ForcedStartOfOneMeansNoHeader) {
  SheetCells cells = cells_of({{C("Имя"), C("Город"), C("x")}, {I(1), I(2), I(3)}});
  HeaderPlacement p = place(cells, 1);
  EXPECT_EQ(p.column_names, names({"column_0", "column_1", "column_2"}));
  EXPECT_EQ(p.header_row_index, 0u);
  EXPECT_EQ(p.actual_header_row_index, 0u);
  EXPECT_EQ(p.data_start_index, 0u);
  EXPECT_TRUE(has_log(report_, LogLevel::Info, "[CALAMINE] Forced data start at row: 1"));
  EXPECT_TRUE(has_log(report_, LogLevel::Info, "[CALAMINE] data_start_row <= 1: шапки нет, все строки — данные"));
  EXPECT_FALSE(has_header_stats());
  EXPECT_FALSE(report_.snapshot().stats.count("header_row_index"));
}

// The forced value counts rows from 1, so 5 gives data_start_index 4 and leaves indexes 0 to 3 as
// the possible header block. Names are joined down each column with "_", and an empty cell adds
// nothing: the second column has no title, so it becomes "Сумма_Итого_B" from three parts.
TEST_F(RangeHeaderTest, ForcedStartTakesTheTextBlockAbove) {
  struct Case {
    std::string name;
    Table table;
    std::vector<std::string> names;
    uint64_t base;
    std::string log;
  };
  const Table rows_1_to_4 = {{C("Отчет"), E()}, {C("Группа"), C("Сумма")}, {C("Код"), C("Итого")}, {C("A"), C("B")}};
  Table blank_row_2 = rows_1_to_4;
  // An empty row ends the block when reading upwards from the data. The title in row 1 drops out
  // of the names and the base moves from index 0 to index 2.
  blank_row_2[1] = {E(), E()};
  const std::vector<Case> cases = {
      {"four text rows", concat(rows_1_to_4, repeat({I(1), I(2)}, 196)), names({"Отчет_Группа_Код_A", "Сумма_Итого_B"}), 0,
       "Header detected: base_row=1, actual_row=4, columns=2, data_start=4"},
      {"row 2 blank", concat(blank_row_2, repeat({I(1), I(2)}, 196)), names({"Код_A", "Итого_B"}), 2,
       "Header detected: base_row=3, actual_row=4, columns=2, data_start=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHandle report("sheet");
    SheetCells cells = cells_of(c.table);
    HeaderPlacement p = detect_range_header(cells, 5, report, kTag, patterns_);
    EXPECT_EQ(p.column_names, c.names);
    // Result fields and stats count from 0, while base_row and actual_row in the log count from 1:
    // base 2 is logged as base_row=3. The logged data_start is not shifted and equals
    // data_start_index.
    EXPECT_EQ(p.header_row_index, c.base);
    EXPECT_EQ(p.actual_header_row_index, 3u);
    EXPECT_EQ(p.data_start_index, 4u);
    EXPECT_TRUE(has_log(report, LogLevel::Info, c.log)) << dump_logs(report);
    auto stats = report.snapshot().stats;
    EXPECT_EQ(stats.at("header_row_index"), static_cast<double>(c.base));
    EXPECT_EQ(stats.at("actual_header_row_index"), 3.0);
    EXPECT_EQ(stats.at("column_count"), 2.0);
  }
}

TEST_F(RangeHeaderTest, ForcedStartBeyondThePreview) {
  settings::set_core_config_for_testing("[header_detection]\nmax_rows_to_scan = 100\n");
  // With the preview limited to 100 rows, row 150 lies inside the 300-row sheet but outside its
  // preview, and past the end of the 60-row sheet. Both give the same placement, data at 150 - 1 =
  // 149 and header index 148; only the logged preview size differs, 100 against 60.
  for (size_t height : {300u, 60u}) {
    SCOPED_TRACE(height);
    ReportHandle report("sheet");
    SheetCells cells = cells_of(repeat({C("a"), I(1)}, height));
    HeaderPlacement p = detect_range_header(cells, 150, report, kTag, patterns_);
    EXPECT_EQ(p.column_names, names({"column_0", "column_1"}));
    EXPECT_EQ(p.header_row_index, 148u);
    EXPECT_EQ(p.actual_header_row_index, 148u);
    EXPECT_EQ(p.data_start_index, 149u);
    EXPECT_TRUE(has_log(report, LogLevel::Warn,
                        "[CALAMINE] data_start_row=150 beyond preview (" + std::to_string(std::min<size_t>(height, 100)) +
                            " rows); using synthetic names"));
  }
}

// The range starts at sheet row 3 and column 2, yet the expected indexes are relative to the
// range: the header is index 2 (title, blank row, header), not sheet row 5. The title and blank
// row leave no trace in the names.
TEST_F(RangeHeaderTest, DetectedHeaderBelowATitle) {
  SheetCells cells = cells_of(concat({{C("Отчет о продажах"), E(), E()}, {E(), E(), E()}, {C("Дата"), C("Товар"), C("Сумма")}},
                                     repeat({Dt(45292), C("Хлеб"), F(10.5)}, 10)),
                              /*row0=*/3, /*col0=*/2);
  HeaderPlacement p = place(cells, std::nullopt);
  EXPECT_EQ(p.column_names, names({"Дата", "Товар", "Сумма"}));
  EXPECT_EQ(p.header_row_index, 2u);
  EXPECT_EQ(p.data_start_index, 3u);
  EXPECT_TRUE(has_log(report_, LogLevel::Info, "[CALAMINE] Base header detected at row 3"));
  EXPECT_TRUE(has_log(report_, LogLevel::Info, "Header detected: base_row=3, actual_row=3, columns=3, data_start=3"));
}

TEST_F(RangeHeaderTest, HeaderlessSheetGetsSyntheticNames) {
  // The sheet has 25 rows so that the 20 named in the log line are all present and all of one type
  // profile.
  SheetCells cells = cells_of(repeat({F(1), F(2), F(3)}, 25));
  HeaderPlacement p = place(cells, std::nullopt);
  EXPECT_EQ(p.column_names, names({"column_0", "column_1", "column_2"}));
  EXPECT_EQ(p.header_row_index, 0u);
  EXPECT_EQ(p.data_start_index, 0u);
  EXPECT_TRUE(has_log(report_, LogLevel::Warn,
                      "[HEADER] First 20 rows share an identical type profile — treating sheet as headerless"));
  EXPECT_FALSE(has_header_stats());
}

// An empty grouping cell is not filled from its left neighbour, so the second column is "Конец"
// and not "Период_Конец". The base index is the grouping row, the actual index is the leaf row,
// and data follows the leaf row.
TEST_F(RangeHeaderTest, GroupingRowOverLeafRow) {
  SheetCells cells = cells_of(concat({{C("Период"), E(), C("Сумма"), E()}, {C("Начало"), C("Конец"), C("Итого"), C("НДС")}},
                                     repeat({Dt(45292), Dt(45293), F(100), F(20)}, 5)));
  HeaderPlacement p = place(cells, std::nullopt);
  EXPECT_EQ(p.column_names, names({"Период_Начало", "Конец", "Сумма_Итого", "НДС"}));
  EXPECT_EQ(p.header_row_index, 0u);
  EXPECT_EQ(p.actual_header_row_index, 1u);
  EXPECT_EQ(p.data_start_index, 2u);
}

// No change of cell type marks where data begins here. The base and actual indexes must both stay
// 0, since taking the second row into the header would turn "Имя" into "Имя_Анна" and lose a data
// row.
TEST_F(RangeHeaderTest, TextOnlySheetKeepsItsDataRows) {
  SheetCells cells = cells_of({{C("Имя"), C("Город")}, {C("Анна"), C("Тула")}, {C("Борис"), C("Омск")},
                               {C("Вера"), C("Орёл")}, {C("Глеб"), C("Ухта")}, {C("Дина"), C("Сочи")}});
  HeaderPlacement p = place(cells, std::nullopt);
  EXPECT_EQ(p.column_names, names({"Имя", "Город"}));
  EXPECT_EQ(p.header_row_index, 0u);
  EXPECT_EQ(p.actual_header_row_index, 0u);
  EXPECT_EQ(p.data_start_index, 1u);
}

// The sheet has rows, so the empty preview comes from the limit of 0 alone. The fallback assumes
// header index 0, which puts data at index 1, and column_names stays empty.
TEST_F(RangeHeaderTest, NoPreviewRows) {
  settings::set_core_config_for_testing("[header_detection]\nmax_rows_to_scan = 0\n");
  SheetCells cells = cells_of({{C("a")}, {I(1)}});
  HeaderPlacement p = place(cells, std::nullopt);
  EXPECT_TRUE(p.column_names.empty());
  EXPECT_EQ(p.data_start_index, 1u);
  EXPECT_TRUE(has_log(report_, LogLevel::Warn, "[CALAMINE] Header detection failed, using fallback"));
  EXPECT_TRUE(has_log(report_, LogLevel::Warn, "[CALAMINE] header index 0 beyond preview (0 rows); using synthetic names"));
}

}  // namespace
}  // namespace gw::wb
