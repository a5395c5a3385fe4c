// Cell storage and cell ranges to data frames: bounding box, unordered and repeated cells, memory that
// follows the cells present, serial date-times, column types, and the standard and fast parsers on
// their edge cases.
#include "engines/workbook/range_frame.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engines/serial_date.h"
#include "engines/workbook/sheet_cells.h"
#include "engines/workbook/workbook_test_util.h"
#include "settings/core_settings.h"

namespace gw::wb {
namespace {

using namespace gw::wbtest;

// Copies the literals into strings, so a call can list column names directly.
std::vector<std::string> names_of(std::initializer_list<const char*> n) { return {n.begin(), n.end()}; }

// Resets the settings around each test, so none of them runs with values set by another.
class RangeFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::set_core_config_for_testing(""); }
  void TearDown() override { settings::set_core_config_for_testing(""); }
};

TEST_F(RangeFrameTest, SheetCellsBoundingBoxAndOrder) {
  SheetCellsBuilder b;
  // Out of order, with a repeated position (the later cell wins).
  b.on_cell(5, 3, SourceCell::of_number(1));
  b.on_cell(2, 7, SourceCell::of_text("x"));
  b.on_cell(5, 2, SourceCell::of_text("y"));
  b.on_cell(5, 3, SourceCell::of_number(2));
  // finish() is called on an rvalue and uses up the builder. The four calls leave three cells,
  // because position (5, 3) was given twice. Their box spans rows 2 to 5 and columns 2 to 7, both
  // ends included, hence 4 by 6.
  SheetCells s = std::move(b).finish();
  EXPECT_EQ(s.first_row(), 2u);
  EXPECT_EQ(s.last_row(), 5u);
  EXPECT_EQ(s.first_col(), 2u);
  EXPECT_EQ(s.last_col(), 7u);
  EXPECT_EQ(s.height(), 4u);
  EXPECT_EQ(s.width(), 6u);
  EXPECT_EQ(s.cell_count(), 3u);
  SheetCells::Span row3 = s.row(3);  // sheet row 5
  ASSERT_EQ(row3.size(), 2u);
  EXPECT_EQ(s.text(row3.begin), "y");
  // Columns are counted from the left edge of the box: sheet column 3 minus first column 2 gives
  // 1. The text in column 2 was added later but comes first, so cells within a row are sorted.
  EXPECT_EQ(s.rel_col(row3.begin + 1), 1u);
  EXPECT_EQ(s.number(row3.begin + 1), 2.0);
  // Row 1 of the box is sheet row 3, which has no cells. Row 4 is past the height of 4 and must
  // also give an empty span.
  EXPECT_TRUE(s.row(1).empty());
  EXPECT_TRUE(s.row(4).empty());
  // find() takes a column relative to the box. Column 5 is sheet column 7, which is inside the box
  // but unused in this row, so the result is SIZE_MAX.
  EXPECT_EQ(s.find(row3, 1), row3.begin + 1);
  EXPECT_EQ(s.find(row3, 5), SIZE_MAX);
}

TEST_F(RangeFrameTest, SheetCellsMemoryFollowsCells) {
  // Two cells at opposite corners of the largest sheet: nothing is sized by the range.
  SheetCellsBuilder b;
  b.on_cell(0, 0, SourceCell::of_text("a"));
  b.on_cell(1048575, 16383, SourceCell::of_number(1));
  SheetCells s = std::move(b).finish();
  EXPECT_EQ(s.height(), 1048576u);
  EXPECT_EQ(s.width(), 16384u);
  // The bound is half a byte for each of the 1048576 rows, so even a small index entry per row
  // would break it.
  EXPECT_LT(s.memory_bytes(), 512u * 1024u);
}

TEST_F(RangeFrameTest, StableTextsAreKeptNotCopied) {
  const std::string table = "shared text";
  // The value doesn't matter; the pointer is there so that its use count can show who holds it.
  auto owner = std::make_shared<int>(0);
  SheetCellsBuilder b(owner);
  b.on_cell(0, 0, SourceCell::of_text(table, CellKind::Text, /*stable=*/true));
  b.on_cell(0, 1, SourceCell::of_text(table, CellKind::Text, /*stable=*/false));
  SheetCells s = std::move(b).finish();
  // A stable text is referenced where it is, so the source table must outlive the cells, and the
  // owner handed to the builder sees to that. The unstable text is equal but lies at another
  // address.
  EXPECT_EQ(s.text(0).data(), table.data());
  EXPECT_NE(s.text(1).data(), table.data());
  EXPECT_EQ(s.text(1), table);
  EXPECT_EQ(owner.use_count(), 2);  // the store keeps the source alive
}

TEST_F(RangeFrameTest, SerialDates) {
  // The expected value is in microseconds from 1970-01-01, negative for earlier dates.
  struct Case {
    double serial;
    int64_t micros;
    bool date1904 = false;
  };
  constexpr int64_t kDay = 86'400'000'000;
  const int64_t jan1_2024 = 19723 * kDay;  // days from 1970-01-01
  const int64_t dec30_1899 = -25569 * kDay;
  // In the 1900 system serials 1 to 59 stand one day later than a plain count from 1899-12-30, and
  // from 61 on the two agree. NaN gives the same result as serial 0, and values too large for the
  // type stop at its limits and don't wrap around.
  const std::vector<Case> cases = {
      {45292.5, jan1_2024 + kDay / 2},
      {0.0, dec30_1899},
      {-0.25, dec30_1899 - kDay / 4},
      // The 1900 system counts a 29 February 1900: serial 1 is 1 January 1900, 59 is 28 February.
      {1.0, dec30_1899 + 2 * kDay},
      {59.0, dec30_1899 + 60 * kDay},
      {61.0, dec30_1899 + 61 * kDay},  // 1 March 1900
      // The 1904 system has no such day: its serial 0 is 1 January 1904, and its serials just after
      // 1899-12-31 are plain days too.
      {0.0, dec30_1899 + 1462 * kDay, true},
      {-1461.0, dec30_1899 + kDay, true},
      {-1460.0, dec30_1899 + 2 * kDay, true},
      {-1402.0, dec30_1899 + 60 * kDay, true},
      {-1463.5, dec30_1899 - kDay - kDay / 2, true},
      {std::nan(""), -2'209'161'600'000'000},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    // The date system matters in the first step alone; serial_to_micros gets a day count that is
    // already adjusted.
    EXPECT_EQ(serial_to_micros(serial_days(c.serial, c.date1904)), c.micros) << c.serial << " " << c.date1904;
  }
}

TEST_F(RangeFrameTest, ColumnTypes) {
  struct Case {
    std::string name;
    std::vector<TCell> values;
    DType dtype;
    std::vector<std::string> texts;
  };
  // Empty cells don't influence the type, and a column with nothing else is Null. Integers widen
  // to Float64 beside a float, and a single text turns the column into strings. An empty text
  // stays an empty string and does not become a null.
  const std::vector<Case> cases = {
      {"integers and text", {I(1), I(2), C("x")}, DType::String, {"1", "2", "x"}},
      {"integer and float", {I(1), F(2.5)}, DType::Float64, {"1", "2.5"}},
      {"floats", {F(1), E(), F(3.25)}, DType::Float64, {"1", "∅", "3.25"}},
      {"only empty cells", {E(), E()}, DType::Null, {"∅", "∅"}},
      {"booleans", {Bo(true), Bo(false)}, DType::Boolean, {"true", "false"}},
      {"dates", {Dt(45292.5), E()}, DType::Datetime, {"2024-01-01T12:00:00", "∅"}},
      {"errors and ISO texts", {Er("#DIV/0!"), Iso("PT1H"), C("")}, DType::String, {"#DIV/0!", "PT1H", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second column has a value in every row. Without it, a row whose tested cell is empty
    // would hold no cell, and trailing ones would fall outside the range.
    Table t{{C("h"), C("pad")}};
    for (const TCell& v : c.values) t.push_back({v, C("p")});
    SheetCells s = cells_of(t);
    auto r = get_range_data(s, 1, std::nullopt, names_of({"v", "pad"}), /*skip_empty=*/false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const DataFrame& f = r->frame;
    EXPECT_EQ(f.column(0)->dtype(), c.dtype);
    std::vector<std::string> got;
    for (const auto& row : frame_texts(f)) got.push_back(row[0]);
    EXPECT_EQ(got, c.texts);
  }
}

// Standard and fast parser side by side on the cases where they differ.
TEST_F(RangeFrameTest, ParserEdgeCases) {
  // Both parsers get the same table, skip, limit, names and skip_empty; the remaining fields hold
  // what each should return. The skip counts rows from the top of the range, so 1 passes over a
  // header.
  struct Case {
    std::string name;
    Table table;
    uint64_t skip;
    std::optional<uint64_t> limit;
    std::vector<std::string> names;
    bool skip_empty;
    std::vector<std::vector<std::string>> standard;
    uint64_t standard_skipped;
    std::vector<std::string> standard_names;
    std::vector<std::vector<std::string>> fast;
    uint64_t fast_skipped;
    std::vector<std::string> fast_names;
  };
  // The third row has its only value in column d. When just a, b and c are named, the standard
  // parser sees an empty row and skips it, while the fast one keeps it as a row of nulls.
  const Table wide = {{C("a"), C("b"), C("c"), C("d"), C("e")},
                      {I(1), I(2), I(3), E(), E()},
                      {E(), E(), E(), C("x"), E()},
                      {I(4), I(5), I(6), E(), E()}};
  // The parsers also part ways at the edges. With all rows skipped, the standard one keeps the
  // named columns and the fast one returns none. A limit of 0 means no limit to the standard
  // parser and no rows to the fast one. Without names, the standard parser returns no columns and
  // the fast one makes up column_0 and so on.
  const std::vector<Case> cases = {
      {"data only right of the named cells", wide, 1, std::nullopt, names_of({"a", "b", "c"}), true,
       {{"1", "2", "3"}, {"4", "5", "6"}}, 1, names_of({"a", "b", "c"}),
       {{"1", "2", "3"}, {"∅", "∅", "∅"}, {"4", "5", "6"}}, 0, names_of({"a", "b", "c"})},
      {"more names than columns", {{C("a")}, {I(1)}}, 1, std::nullopt, names_of({"a", "b"}), true,
       {{"1", "∅"}}, 0, names_of({"a", "b"}),
       {{"1", "∅"}}, 0, names_of({"a", "b"})},
      {"rows without cells", {{C("a"), C("b")}, {E(), E()}, {E(), E()}, {C("z"), E()}}, 1, std::nullopt,
       names_of({"a", "b"}), true,
       {{"z", "∅"}}, 2, names_of({"a", "b"}),
       {{"z", "∅"}}, 2, names_of({"a", "b"})},
      {"skip equal to the rows", {{C("a")}, {I(1)}}, 2, std::nullopt, names_of({"a"}), true,
       {}, 0, names_of({"a"}),
       {}, 0, {}},
      {"a limit of 0", {{C("a")}, {I(1)}, {I(2)}}, 1, 0, names_of({"a"}), true,
       {{"1"}, {"2"}}, 0, names_of({"a"}),
       {}, 0, {}},
      {"a limit", {{C("a")}, {I(1)}, {I(2)}, {I(3)}}, 1, 2, names_of({"a"}), true,
       {{"1"}, {"2"}}, 0, names_of({"a"}),
       {{"1"}, {"2"}}, 0, names_of({"a"})},
      {"no names", {{I(1), I(2), I(3), I(4)}}, 0, std::nullopt, {}, true,
       {}, 0, {},
       {{"1", "2", "3", "4"}}, 0, names_of({"column_0", "column_1", "column_2", "column_3"})},
      {"empty rows kept", {{C("a")}, {E()}, {I(1)}}, 0, std::nullopt, names_of({"a"}), false,
       {{"a"}, {"∅"}, {"1"}}, 0, names_of({"a"}),
       {{"a"}, {"∅"}, {"1"}}, 0, names_of({"a"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetCells s = cells_of(c.table);
    auto std_r = get_range_data(s, c.skip, c.limit, c.names, c.skip_empty);
    ASSERT_TRUE(std_r.ok()) << std_r.error().message();
    EXPECT_EQ(frame_texts(std_r->frame), c.standard);
    EXPECT_EQ(std_r->frame.names(), c.standard_names);
    EXPECT_EQ(std_r->empty_rows_skipped, c.standard_skipped);

    auto fast_r = get_range_data_fast(s, c.skip, c.limit, c.names, c.skip_empty);
    ASSERT_TRUE(fast_r.ok()) << fast_r.error().message();
    EXPECT_EQ(frame_texts(fast_r->frame), c.fast);
    EXPECT_EQ(fast_r->frame.names(), c.fast_names);
    EXPECT_EQ(fast_r->empty_rows_skipped, c.fast_skipped);
  }
}

TEST_F(RangeFrameTest, AllEmptyRowsGiveNullColumnsOrNoColumns) {
  // The empty rows here have no cells at all (the range's last row holds the only data cell).
  SheetCells s = cells_of({{C("a"), C("b")}, {E(), E()}, {E(), E()}, {E(), C("z")}});
  auto std_r = get_range_data(s, 1, 2, names_of({"a", "b"}), true);
  ASSERT_TRUE(std_r.ok());
  EXPECT_EQ(std_r->frame.num_rows(), 1u);  // the limit counts produced rows, not skipped ones
  // Only column a is named, so the z in column b doesn't count and all three rows are skipped. The
  // column itself remains, with type Null and no rows.
  auto only_empty = get_range_data(s, 1, std::nullopt, names_of({"a"}), true);
  ASSERT_TRUE(only_empty.ok());
  EXPECT_EQ(only_empty->frame.num_columns(), 1u);
  EXPECT_EQ(only_empty->frame.num_rows(), 0u);
  EXPECT_EQ(only_empty->frame.column(0)->dtype(), DType::Null);
  EXPECT_EQ(only_empty->empty_rows_skipped, 3u);

  // The limit of 2 covers the two empty rows and stops before the one with z, which would
  // otherwise have given a row of nulls. The result has no columns, and the skip count stays 0.
  SheetCells blank = cells_of({{C("a")}, {E()}, {E()}, {E(), C("z")}});
  auto fast = get_range_data_fast(blank, 1, 2, names_of({"a"}), true);
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(fast->frame.num_columns(), 0u);
  EXPECT_EQ(fast->empty_rows_skipped, 0u);
}

TEST_F(RangeFrameTest, FastParserParallelColumnsGiveTheSameFrame) {
  auto wide_table = [](size_t cols) {
    Table t(50);
    for (size_t r = 0; r < t.size(); ++r) {
      for (size_t c = 0; c < cols; ++c) {
        // Rows 3, 10, 17 and so on up to 45 are empty, 7 of the 50, so row skipping is tested
        // together with the columns. Every third column is text and the others are numbers.
        t[r].push_back(r % 7 == 3 ? E() : (c % 3 == 0 ? C("t" + std::to_string(r)) : F(static_cast<double>(r * c))));
      }
    }
    return t;
  };
  // The frame must not depend on how many columns there are, so two neighbouring widths and a much
  // larger one are compared with the standard parser.
  for (size_t cols : {19u, 20u, 64u}) {
    SCOPED_TRACE(cols);
    SheetCells s = cells_of(wide_table(cols));
    auto fast = get_range_data_fast(s, 0, std::nullopt, {}, true);
    ASSERT_TRUE(fast.ok());
    std::vector<std::string> names;
    for (size_t c = 0; c < cols; ++c) names.push_back("column_" + std::to_string(c));
    // The standard parser returns no columns without names, so it is given the ones the fast
    // parser makes up.
    auto standard = get_range_data(s, 0, std::nullopt, names, true);
    ASSERT_TRUE(standard.ok());
    EXPECT_EQ(frame_texts(fast->frame), frame_texts(standard->frame));
    EXPECT_EQ(frame_dtypes(fast->frame), frame_dtypes(standard->frame));
    EXPECT_EQ(fast->frame.names(), names);
  }
}

TEST_F(RangeFrameTest, DuplicateNamesFailWithTheFrameMessage) {
  SheetCells s = cells_of({{C("a"), C("a")}, {I(1), I(2)}});
  // The repeated name must come back as an error result and not as a frame with an ambiguous
  // column. The wording is left open and only has to be present.
  auto r = get_range_data(s, 1, std::nullopt, names_of({"a", "a"}), true);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

}  // namespace
}  // namespace gw::wb

namespace gw::wb {
namespace {

// A few cells spread over a huge range: the frame's null fill, not the cells, would take the memory.
TEST_F(RangeFrameTest, SparseRangesAreBounded) {
  // Two far corners: two filled columns, the rows between are empty.
  SheetCellsBuilder corners;
  corners.on_cell(0, 0, SourceCell::of_number(1));
  corners.on_cell(1048575, 16383, SourceCell::of_number(2));
  SheetCells two = std::move(corners).finish();
  std::vector<std::string> names;
  // One name for each of the 16384 columns; the diagonal further down has the same width and uses
  // the list again.
  for (size_t c = 0; c < two.width(); ++c) names.push_back("c" + std::to_string(c));
  // Skipping leaves the first and the last row, so 1048576 - 2 = 1048574 rows are dropped and the
  // frame is wide but short.
  auto skipped = get_range_data(two, 0, std::nullopt, names, /*skip_empty=*/true);
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(skipped->frame.num_rows(), 2u);
  EXPECT_EQ(skipped->frame.num_columns(), 16384u);
  EXPECT_EQ(skipped->empty_rows_skipped, 1048574u);
  // Keeping the empty rows is accepted even at full height, because two columns hold data and the
  // other 16382 have no values at all.
  auto kept = get_range_data(two, 0, std::nullopt, names, /*skip_empty=*/false);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->frame.num_rows(), 1048576u);

  // One cell per column on a diagonal: 16384 cells would become 268 million positions.
  SheetCellsBuilder diagonal;
  // Column c has its cell in row c * 64, so the last one is in row 16383 * 64 = 1048512, still
  // within a sheet. Every column holds data, and no two cells share a row.
  for (uint32_t c = 0; c < 16384; ++c) diagonal.on_cell(c * 64, c, SourceCell::of_number(c));
  SheetCells diag = std::move(diagonal).finish();
  // Skipping empty rows doesn't help here: 16384 rows remain, each with one value in 16384
  // columns. Both parsers must therefore refuse the range in both settings, with an error and
  // before filling a frame of that size.
  for (bool skip_empty : {true, false}) {
    auto r = get_range_data(diag, 0, std::nullopt, names, skip_empty);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("too sparse"), std::string::npos) << r.error().message();
    auto f = get_range_data_fast(diag, 0, std::nullopt, names, skip_empty);
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().message().find("too sparse"), std::string::npos) << f.error().message();
  }
}

}  // namespace
}  // namespace gw::wb
