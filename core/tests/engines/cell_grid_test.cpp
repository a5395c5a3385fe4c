// Sparse workbook cell storage and the engines' per-copy last-read record.
#include "engines/cell_grid.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engines/engine.h"

namespace gw {
namespace {

// Pins down how CellGrid stores, orders and looks up cells, how CellValue keeps kind and payload
// apart, and how copies of LastReadRecord relate. The grid tests add cells in any order, call
// finish() and only then query bounds, rows and single cells. The record test alternates stores
// and copies to show that a copy takes over the state of that moment and that its later stores
// stay separate.
TEST(CellGrid, BoundingBoxOfStoredCellsOnly) {
  CellGrid g;
  g.add(0, 0, CellValue::empty());  // empty cells are not stored and do not widen the range
  g.add(2, 5, CellValue::text(""));  // an empty text is a value
  g.add(7, 1, CellValue::number(1.5));
  g.finish();
  EXPECT_EQ(g.cell_count(), 2u);
  EXPECT_EQ(g.first_row(), 2u);
  EXPECT_EQ(g.last_row(), 7u);
  EXPECT_EQ(g.first_col(), 1u);
  EXPECT_EQ(g.last_col(), 5u);
  // Both ends count: rows 2 to 7 give 7 - 2 + 1 = 6, columns 1 to 5 give 5.
  EXPECT_EQ(g.height(), 6u);
  EXPECT_EQ(g.width(), 5u);

  CellGrid none;
  none.add(3, 3, CellValue::empty());
  none.finish();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.height(), 0u);
  EXPECT_EQ(none.width(), 0u);
}

TEST(CellGrid, FarCoordinatesStaySparse) {
  CellGrid g;
  g.add(0, 0, CellValue::integer(1));
  g.add(1048575, 16383, CellValue::integer(2));
  g.add(4294967295u, 4294967295u, CellValue::integer(3));
  g.finish();
  EXPECT_EQ(g.cell_count(), 3u);
  // The largest 32-bit index is 4294967295, so the extent is one more than 32 bits can hold.
  EXPECT_EQ(g.height(), 4294967296ull);
  EXPECT_EQ(g.width(), 4294967296ull);
  ASSERT_NE(g.get(4294967295u, 4294967295u), nullptr);
  EXPECT_EQ(std::get<int64_t>(g.get(4294967295u, 4294967295u)->value), 3);
  // Inside the bounding box but never added, so the lookup gives null.
  EXPECT_EQ(g.get(5, 5), nullptr);
}

TEST(CellGrid, OutOfOrderCellsSortedAndLastDuplicateWins) {
  CellGrid g;
  g.add(3, 2, CellValue::text("c"));
  g.add(1, 4, CellValue::text("b"));
  g.add(1, 0, CellValue::text("a"));
  // Repeats row 3, column 2: five adds leave four cells, and the later text is kept.
  g.add(3, 2, CellValue::text("c2"));
  g.add(3, 0, CellValue::boolean(true));
  g.finish();
  ASSERT_EQ(g.cell_count(), 4u);
  std::vector<std::string> order;
  for (const GridCell& c : g.cells()) order.push_back(std::to_string(c.row) + ":" + std::to_string(c.col));
  EXPECT_EQ(order, (std::vector<std::string>{"1:0", "1:4", "3:0", "3:2"}));
  EXPECT_EQ(*g.get(3, 2), CellValue::text("c2"));

  auto row3 = g.row_cells(3);
  ASSERT_EQ(row3.size(), 2u);
  EXPECT_EQ(row3[0].value, CellValue::boolean(true));
  // Row 2 lies between stored rows and row 99 past them; both give an empty range.
  EXPECT_TRUE(g.row_cells(2).empty());
  EXPECT_TRUE(g.row_cells(99).empty());
}

TEST(CellGrid, CellKindsKeepTheirPayload) {
  EXPECT_EQ(CellValue::datetime_serial(45000.5).kind, CellKind::DateTime);
  EXPECT_EQ(std::get<double>(CellValue::datetime_serial(45000.5).value), 45000.5);
  EXPECT_EQ(std::get<std::string>(CellValue::error("#N/A").value), "#N/A");
  // Equality covers the kind as well as the payload.
  EXPECT_NE(CellValue::text("#N/A"), CellValue::error("#N/A"));
  EXPECT_NE(CellValue::number(1.0), CellValue::datetime_serial(1.0));
  // Counts outside 0001-01-01 .. 9999-12-31 are error cells, not dates.
  for (double days : {1e308, -1e308, 2958466.0, -693594.0, std::nan("")}) {
    EXPECT_EQ(CellValue::datetime_serial(days), CellValue::error("#NUM!")) << days;
  }
  // The upper edge is exclusive at 2958466, so a time within the last day is still a date.
  EXPECT_EQ(CellValue::datetime_serial(2958465.99).kind, CellKind::DateTime);
  EXPECT_EQ(CellValue::datetime_serial(-693593.0).kind, CellKind::DateTime);
}

ColumnKinds kinds(std::initializer_list<uint8_t> codes) {
  ColumnKinds out;
  for (uint8_t c : codes) out.push_back(static_cast<ColumnKind>(c));
  return out;
}

TEST(LastReadRecord, CopiesStartFromASnapshotThenGoTheirOwnWay) {
  LastReadRecord original;
  EXPECT_FALSE(original.column_types().has_value());
  EXPECT_FALSE(original.rule_indices().has_value());

  LastReadRecord fresh_copy = original;
  EXPECT_FALSE(fresh_copy.column_types().has_value());

  RuleIndices rules{{0, std::nullopt}, {std::nullopt, 2}};
  original.store(kinds({1, 2}), rules);
  LastReadRecord copy = original;
  EXPECT_EQ(copy.column_types(), kinds({1, 2}));
  EXPECT_EQ(copy.rule_indices(), rules);

  // Storing without rule indices clears the ones the copy took over.
  copy.store(kinds({3}));
  EXPECT_EQ(original.column_types(), kinds({1, 2}));
  EXPECT_EQ(copy.column_types(), kinds({3}));
  EXPECT_FALSE(copy.rule_indices().has_value());
}

}  // namespace
}  // namespace gw
