// Row and column clean-up: empty rows, technical column names, empty technical columns.
#include "engines/cleanup.h"

#include <gtest/gtest.h>

#include "frame/builder.h"

namespace gw {
namespace {

// Checks two clean-up steps on small in-memory frames: dropping rows without any value, and
// dropping all-null columns whose name is column_ followed by digits. The row step returns the new
// frame with the number of removed rows, the column step with the remaining names. The column
// tests also read the report, where a call that drops something leaves one Info line.
DataFrame frame_of(std::vector<std::string> names, std::vector<ColumnPtr> cols) {
  return DataFrame::make(std::move(names), std::move(cols)).value();
}

TEST(DropEmptyRows, RemovesRowsOfNullsAndEmptyTexts) {
  DataFrame f = frame_of({"a", "b", "c"},
                         {make_string_column({"x", "", std::nullopt, std::nullopt, "   "}),
                          make_int64_column({1, std::nullopt, 0, std::nullopt, std::nullopt}),
                          make_bool_column({std::nullopt, std::nullopt, std::nullopt, std::nullopt, false})});
  // Rows 2 and 4 (1-based) hold only nulls and empty texts; a row with 0, false or blanks is kept.
  auto [out, removed] = drop_empty_rows(f);
  EXPECT_EQ(removed, 2u);
  ASSERT_EQ(out.num_rows(), 3u);
  // Counting from 0, input row 2 has moved up to row 1; it was kept for its 0 alone.
  EXPECT_EQ(out.column(1)->int_at(1), 0);
  EXPECT_EQ(out.column(0)->string_at(2), "   ");
  f = frame_of({"a", "b"}, {make_string_column({"r1", "", "r3", std::nullopt, "r5"}),
                            make_int64_column({1, std::nullopt, 3, std::nullopt, 5})});
  // Removed rows alternate with kept ones here, so input rows 0, 2 and 4 must close up to 0, 1 and
  // 2.
  auto [out2, removed2] = drop_empty_rows(f);
  EXPECT_EQ(removed2, 2u);
  ASSERT_EQ(out2.num_rows(), 3u);
  EXPECT_EQ(out2.column(0)->string_at(0), "r1");
  EXPECT_EQ(out2.column(0)->string_at(1), "r3");
  EXPECT_EQ(out2.column(0)->string_at(2), "r5");
}

TEST(DropEmptyRows, NothingToRemoveSharesColumns) {
  DataFrame f = frame_of({"a"}, {make_string_column({"   ", "x"})});
  auto [out, removed] = drop_empty_rows(f);
  EXPECT_EQ(removed, 0u);
  // The same pointer: the column object is reused, not copied, when no row goes.
  EXPECT_EQ(out.column(0).get(), f.column(0).get());
  DataFrame empty = frame_of({"a"}, {make_string_column({})});
  EXPECT_EQ(drop_empty_rows(empty).second, 0u);
  // A default-constructed frame must be accepted just like one with a column and no rows.
  EXPECT_EQ(drop_empty_rows(DataFrame()).second, 0u);
}

// Columns of the Null type hold no value, whether they come first or are all there is.
TEST(DropEmptyRows, NullTypedColumnsHoldNoValue) {
  DataFrame f = frame_of({"n", "a"}, {Column::nulls(DType::Null, 3), make_string_column({"", "x", std::nullopt})});
  auto [out, removed] = drop_empty_rows(f);
  // Row 0 holds a null and an empty text, row 2 two nulls; only row 1 has a value.
  EXPECT_EQ(removed, 2u);
  ASSERT_EQ(out.num_rows(), 1u);
  EXPECT_EQ(out.column(1)->string_at(0), "x");
  DataFrame only_null = frame_of({"n"}, {Column::nulls(DType::Null, 3)});
  auto [none, all] = drop_empty_rows(only_null);
  EXPECT_EQ(all, 3u);
  EXPECT_EQ(none.num_rows(), 0u);
}

TEST(TechnicalNames, Table) {
  for (const char* yes : {"column_1", "column_007", "column_12345"}) EXPECT_TRUE(is_technical_column_name(yes)) << yes;
  // Covers missing digits, a letter after them, a capital, a prefix, a sign and an empty name.
  for (const char* no : {"column_", "column_7a", "Column_7", "column_1x", "xcolumn_1", "column_-1", ""}) {
    EXPECT_FALSE(is_technical_column_name(no)) << no;
  }
}

TEST(DropEmptyTechnicalColumns, DropsOnlyAllNullTechnicalColumns) {
  ReportHandle report("sheet");
  DataFrame f = frame_of({"Name", "column_1", "column_2", "Column_3", "column_4x"},
                         {make_string_column({"a", "b"}), make_string_column({std::nullopt, std::nullopt}),
                          make_int64_column({std::nullopt, 5}), make_string_column({std::nullopt, std::nullopt}),
                          Column::nulls(DType::Null, 2)});
  auto [out, names] = drop_empty_technical_columns(f, f.names(), report);
  // column_2 stays because of its single 5; Column_3 and column_4x hold only nulls, but their
  // names do not qualify.
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "column_2", "Column_3", "column_4x"}));
  EXPECT_EQ(out.names(), names);
  auto snap = report.snapshot();
  ASSERT_EQ(snap.logs.size(), 1u);
  EXPECT_EQ(snap.logs[0].level, LogLevel::Info);
  EXPECT_EQ(snap.logs[0].msg, "[COLUMNS] Удалено пустых технических колонок: 1 [\"column_1\"]");
  EXPECT_EQ(snap.stats.at("columns_dropped_empty"), 1.0);
}

TEST(DropEmptyTechnicalColumns, DisabledCases) {
  ReportHandle report("sheet");
  DataFrame f = frame_of({"column_1", "b"}, {make_string_column({std::nullopt}), make_string_column({"x"})});
  // A names list of another length.
  auto [o1, n1] = drop_empty_technical_columns(f, {"column_1"}, report);
  EXPECT_EQ(o1.num_columns(), 2u);
  // The list comes back as passed, one name for two columns, and the all-null column_1 stays in
  // the frame.
  EXPECT_EQ(n1, (std::vector<std::string>{"column_1"}));
  // A frame of no rows keeps its columns.
  DataFrame none = frame_of({"column_1"}, {make_string_column({})});
  // Without rows a column is trivially all null, so this case needs its own rule.
  EXPECT_EQ(drop_empty_technical_columns(none, none.names(), report).first.num_columns(), 1u);
  // Two dropped columns are listed in order.
  DataFrame two = frame_of({"column_1", "x", "column_9"}, {make_string_column({std::nullopt}),
                                                            make_string_column({"v"}), Column::nulls(DType::Null, 1)});
  auto [o2, n2] = drop_empty_technical_columns(two, two.names(), report);
  EXPECT_EQ(n2, (std::vector<std::string>{"x"}));
  auto snap = report.snapshot();
  // The two earlier calls used the same report, so a single entry also proves that they logged
  // nothing.
  ASSERT_EQ(snap.logs.size(), 1u);
  EXPECT_EQ(snap.logs[0].msg, "[COLUMNS] Удалено пустых технических колонок: 2 [\"column_1\", \"column_9\"]");
}

}  // namespace
}  // namespace gw
