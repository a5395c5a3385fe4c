// The sheet sample model: column and sample statistics, kinds in their test order, column names, and
// the sample (or part of it) as text columns.
#include "engines/sample/data.h"

#include <gtest/gtest.h>

#include "frame/value_text.h"

namespace gw::sample {
namespace {

// A test cell: what each question answers is set directly.
struct Cell final : SampleCell {
  // Both `write_text` and `display_text` hand this back unchanged, so a frame built from the
  // sample shows exactly the string given here.
  std::string shown;  // empty and not `filled`: an empty cell
  // The flags are independent, and a cell may answer yes to several questions at once; the
  // kind-order test relies on that. Emptiness follows `filled` alone, so a cell with text in
  // `shown` but without `filled` still counts as empty.
  bool filled = false, boolean = false, date = false, formula = false, error = false, textual = false;
  NumberClass number = NumberClass::None;

  bool is_empty() const override { return !filled; }
  bool is_boolean() const override { return boolean; }
  bool is_date_time() const override { return date; }
  void write_text(StringColumnBuilder& column) const override { column.append(shown); }
  // A number cell has display text but no `text()`, because only `textual` opens this answer.
  std::optional<std::string> text() const override { return textual ? std::optional(shown) : std::nullopt; }
  NumberClass number_class() const override { return number; }
  bool is_formula() const override { return formula; }
  bool is_error() const override { return error; }
  std::string display_text() const override { return shown; }
};

SampleCellPtr txt(std::string s) {
  auto c = std::make_unique<Cell>();
  c->shown = std::move(s);
  c->filled = c->textual = true;
  return c;
}
// `k` sets the number class and `s` the visible text; neither is derived from the other, so
// callers must keep them in step, as in "4.5" with Float.
SampleCellPtr num(std::string s, NumberClass k = NumberClass::Integer) {
  auto c = std::make_unique<Cell>();
  c->shown = std::move(s);
  c->filled = true;
  c->number = k;
  return c;
}
// An empty cell still takes up a position in its row, unlike a cell left off the end of a short
// row.
SampleCellPtr none() { return std::make_unique<Cell>(); }

template <typename... C>
SampleRow row(C... cells) {
  // The comma fold below runs left to right, so the first argument becomes column 0. Each cell is
  // moved in, not copied.
  SampleRow r;
  (r.push_back(std::move(cells)), ...);
  return r;
}

// Turns a column-wise frame into rows of text for comparison. Nulls become "∅", which keeps them
// apart from empty strings. A frame without rows gives an empty result whatever its column count,
// so such frames need their counts checked directly.
std::vector<std::vector<std::string>> texts(const DataFrame& f) {
  std::vector<std::vector<std::string>> out(f.num_rows());
  for (size_t r = 0; r < f.num_rows(); ++r) {
    for (size_t c = 0; c < f.num_columns(); ++c) {
      out[r].push_back(f.column(c)->is_null(r) ? "∅" : value_text(*f.column(c), r));
    }
  }
  return out;
}

TEST(SampleModel, CountsEmptinessPerColumnAndForTheSample) {
  std::vector<SampleRow> rows;
  rows.push_back(row(txt("a"), none()));
  rows.push_back(row(none(), none()));
  const DataSample s = DataSample::from_rows(std::move(rows), "sheet 1");
  EXPECT_EQ(s.rows(), 2u);
  EXPECT_EQ(s.cols(), 2u);
  EXPECT_EQ(s.empty_rows(), 1u);
  EXPECT_EQ(s.empty_cols(), 1u);
  // One of the 2 × 2 cells is filled, so 3 / 4 = 0.75 is empty. By column that is 1 / 2 and 2 / 2.
  EXPECT_FLOAT_EQ(s.empty_ratio(), 0.75f);
  EXPECT_FLOAT_EQ(*s.columns()[0].empty_share(), 0.5f);
  EXPECT_FLOAT_EQ(*s.columns()[1].empty_share(), 1.0f);
  EXPECT_EQ(s.columns()[1].name(), "column_1");
  EXPECT_EQ(s.debug_string(),
            "DataSample { rows: 2, cols: 2, non_empty_rows: 1, non_empty_cols: 1, empty_ratio: 0.75, "
            "has_formulas: false, has_errors: false, source: \"sheet 1\" }");

  // Without any cells there is nothing to divide by; the ratio is defined as 1, fully empty.
  const DataSample none_at_all = DataSample::from_rows({}, "");
  EXPECT_EQ(none_at_all.rows(), 0u);
  EXPECT_EQ(none_at_all.cols(), 0u);
  EXPECT_TRUE(none_at_all.columns().empty());
  EXPECT_FLOAT_EQ(none_at_all.empty_ratio(), 1.0f);
}

TEST(SampleModel, KindsFollowTheirTestOrderAndExamplesStopAtFive) {
  // Each cell answers yes to two questions; the earlier test in the order wins.
  auto make = [](auto setup) {
    auto c = std::make_unique<Cell>();
    c->filled = true;
    c->shown = "v";
    // Runs after the defaults are set, so a setup may override them.
    setup(*c);
    return SampleCellPtr(std::move(c));
  };
  std::vector<SampleRow> rows;
  // The trailing numbers are the expected kinds. Rows go from the highest kind down to 0, so the
  // ascending result checked below cannot come from insertion order.
  rows.push_back(row(make([](Cell& c) { c.error = c.formula = true; })));           // 6
  rows.push_back(row(make([](Cell& c) { c.formula = c.date = true; })));            // 5
  rows.push_back(row(make([](Cell& c) { c.date = true, c.number = NumberClass::Float; })));  // 4
  rows.push_back(row(make([](Cell& c) { c.number = NumberClass::Integer, c.boolean = true; })));  // 3
  rows.push_back(row(make([](Cell& c) { c.boolean = c.textual = true; })));         // 2
  rows.push_back(row(make([](Cell& c) { c.textual = true; })));                      // 1
  rows.push_back(row(make([](Cell&) {})));                                           // 0
  // Counted by `cells()` but given no kind: 8 cells, 7 non-empty, and kind counts that add up to
  // 7.
  rows.push_back(row(none()));
  const DataSample s = DataSample::from_rows(std::move(rows), "");
  const ColumnSample& col = s.columns()[0];
  EXPECT_EQ(col.kinds_in_order(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(col.kind_counts(), (std::array<uint64_t, 7>{1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(col.cells(), 8u);
  EXPECT_EQ(col.non_empty_cells(), 7u);
  // All seven filled cells show "v", so this also proves that repeated values are kept as separate
  // examples.
  EXPECT_EQ(col.examples().size(), 5u);
  EXPECT_TRUE(s.has_formulas());
  EXPECT_TRUE(s.has_errors());

  // Distinct texts show which examples survive: the first five in row order, with "t5" dropped.
  std::vector<SampleRow> six;
  for (int i = 0; i < 6; ++i) six.push_back(row(txt("t" + std::to_string(i))));
  EXPECT_EQ(DataSample::from_rows(std::move(six), "").columns()[0].examples(),
            (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));
}

TEST(SampleModel, RenamesColumnsOnlyWithOneNamePerColumn) {
  std::vector<SampleRow> rows;
  rows.push_back(row(txt("a"), num("1")));
  DataSample s = DataSample::from_rows(std::move(rows), "");
  const Status refused = s.set_column_names({"x", "y", "z"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Column names count mismatch: got 3, expected 2");
  // A refused call leaves the earlier names in place.
  EXPECT_EQ(s.columns()[0].name(), "column_0");
  ASSERT_TRUE(s.set_column_names({"name", "qty"}).ok());
  EXPECT_EQ(s.to_data_frame(0, 0).value().names(), (std::vector<std::string>{"name", "qty"}));
  // Names that cannot make a frame fail the conversion with the frame's own reason.
  ASSERT_TRUE(s.set_column_names({"dup", "dup"}).ok());
  // Two names for two columns pass the count check, so the duplicate only comes to light when the
  // frame is built. `rfind` with position 0 tests for a prefix.
  auto failed = s.to_data_frame(0, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("Failed to create DataFrame: ", 0), 0u);
}

TEST(SampleModel, BuildsTextFramesFromRowRanges) {
  // Rows: a header-like row, an empty row, a short row, a full row.
  std::vector<SampleRow> rows;
  rows.push_back(row(txt("name"), txt("qty"), txt("note")));
  rows.push_back(row(none(), none(), none()));
  rows.push_back(row(txt("apple"), num("3")));
  rows.push_back(row(txt("pear"), num("4.5", NumberClass::Float), txt("ripe")));
  const DataSample s = DataSample::from_rows(std::move(rows), "");
  // The argument acts as an upper limit: these four rows give 3 under a limit of 10 and 2 under a
  // limit of 2.
  EXPECT_EQ(s.data_rows(10), 3u);
  EXPECT_EQ(s.data_rows(2), 2u);

  using T = std::vector<std::vector<std::string>>;
  // Start row 1, at most 2 rows: the empty row is kept as nulls, and the short row is padded with
  // a null in the third column.
  EXPECT_EQ(texts(s.to_data_frame(1, 2).value()), (T{{"∅", "∅", "∅"}, {"apple", "3", "∅"}}));
  // A limit of 0 means no limit, so rows 2 and 3 both come back.
  EXPECT_EQ(texts(s.to_data_frame(2, 0).value()), (T{{"apple", "3", "∅"}, {"pear", "4.5", "ripe"}}));
  EXPECT_EQ(texts(s.to_data_frame(3, 10).value()), (T{{"pear", "4.5", "ripe"}}));
  // A start beyond the four rows is not an error; the frame keeps its three columns and has no
  // rows.
  const DataFrame past_end = s.to_data_frame(5, 10).value();
  EXPECT_EQ(past_end.num_rows(), 0u);
  EXPECT_EQ(past_end.num_columns(), 3u);
  // Starts at row 1 as well, but drops the empty row instead of turning it into nulls.
  EXPECT_EQ(texts(s.to_data_frame_non_empty(1).value()), (T{{"apple", "3", "∅"}, {"pear", "4.5", "ripe"}}));
  EXPECT_EQ(s.to_data_frame_non_empty(4).value().num_rows(), 0u);
  EXPECT_EQ(s.to_data_frame(0, 1).value().column(1)->dtype(), DType::String);
}

}  // namespace
}  // namespace gw::sample
