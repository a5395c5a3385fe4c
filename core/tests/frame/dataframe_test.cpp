// DataFrame: construction checks, shared columns on select/rename/slice, row operations, unique names.
#include <gtest/gtest.h>

#include "frame/builder.h"
#include "frame/dataframe.h"

namespace gw {
namespace {

// Four rows, with a null in name at row 2 and a null in amount at row 3. The filter and take tests
// find those nulls by position, so moving them here breaks the expectations there.
DataFrame sample() {
  auto df = DataFrame::make({"id", "name", "amount"},
                            {make_int64_column({1, 2, 3, 4}), make_string_column({"a", "b", std::nullopt, "d"}),
                             make_float64_column({0.5, 1.5, 2.5, std::nullopt})});
  EXPECT_TRUE(df.ok());
  return *df;
}

TEST(DataFrame, MakeRejectsBadShapes) {
  // The same column pointer may stand under two names, so each call below can fail for one reason
  // only.
  auto a = make_int64_column({1, 2});
  auto b = make_int64_column({1});
  EXPECT_FALSE(DataFrame::make({"a", "b"}, {a, b}).ok());   // lengths differ
  EXPECT_FALSE(DataFrame::make({"a"}, {a, a}).ok());        // counts differ
  EXPECT_FALSE(DataFrame::make({"a", "a"}, {a, a}).ok());   // repeated name
  // A null column pointer is refused with an error.
  EXPECT_FALSE(DataFrame::make({"a"}, {nullptr}).ok());
  auto empty = DataFrame::make({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // This variant repairs the names instead of refusing them: the repeat gets a suffix, and the
  // empty third name is built from its one-based position.
  auto u = DataFrame::make_unique_names({"a", "a", ""}, {a, a, a});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->names(), (std::vector<std::string>{"a", "a_1", "column_3"}));
}

TEST(DataFrame, SelectRenameSliceShareColumns) {
  const DataFrame df = sample();
  auto sel = df.select(std::vector<std::string>{"amount", "id"});
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->names(), (std::vector<std::string>{"amount", "id"}));
  // Equal pointers show that select hands over the column object itself, with no copy of the
  // values.
  EXPECT_EQ(sel->column(1).get(), df.column(0).get());
  EXPECT_EQ(sel->num_rows(), 4u);
  EXPECT_FALSE(df.select(std::vector<std::string>{"nope"}).ok());

  auto ren = df.rename(1, "title");
  ASSERT_TRUE(ren.ok());
  EXPECT_EQ(ren->column("title").get(), df.column(1).get());
  EXPECT_EQ(df.name(1), "name");  // the original frame is unchanged
  // A name held by another column is a collision, but a column may be renamed to the name it
  // already has. Index 7 lies past the three columns and is an error.
  EXPECT_FALSE(df.rename(1, "id").ok());
  EXPECT_TRUE(df.rename(1, "name").ok());
  EXPECT_FALSE(df.rename(7, "x").ok());

  EXPECT_FALSE(df.with_names({"x", "x", "y"}).ok());
  EXPECT_FALSE(df.with_names({"x"}).ok());

  // The arguments are a start row and a row count, so this covers rows 1 and 2. Its value pointer
  // is one element into the parent's buffer, which makes the slice a view; head then clamps 10 to
  // the 2 rows present.
  const DataFrame s = df.slice(1, 2);
  EXPECT_EQ(s.num_rows(), 2u);
  EXPECT_EQ(s.column(0)->values<int64_t>(), df.column(0)->values<int64_t>() + 1);
  EXPECT_EQ(s.head(10).num_rows(), 2u);
  EXPECT_EQ(df.index_of("amount"), std::optional<size_t>(2));
  EXPECT_EQ(df.column("missing"), nullptr);
}

TEST(DataFrame, WithColumnReplaceDrop) {
  const DataFrame df = sample();
  auto added = df.with_column("flag", make_bool_column({true, false, true, false}));
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->num_columns(), 4u);
  EXPECT_EQ(added->name(3), "flag");

  // A name already in the frame is replaced at its own position, so the column count stays at 3.
  // The length check applies both to new names and to replaced ones.
  auto replaced = df.with_column("id", make_int64_column({9, 9, 9, 9}));
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->num_columns(), 3u);
  EXPECT_EQ(replaced->column(0)->int_at(0), 9);
  EXPECT_FALSE(df.with_column("short", make_int64_column({1})).ok());
  EXPECT_FALSE(df.with_column("id", make_int64_column({1})).ok());
  EXPECT_FALSE(df.replace_column(5, make_int64_column({1, 2, 3, 4})).ok());

  // A frame without columns has no row count to match, so the first column sets it.
  auto first = DataFrame().with_column("x", make_int64_column({1, 2}));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->num_rows(), 2u);

  const DataFrame dropped = df.drop(0);
  EXPECT_EQ(dropped.names(), (std::vector<std::string>{"name", "amount"}));
  EXPECT_EQ(dropped.num_rows(), 4u);
}

TEST(DataFrame, FilterAndTake) {
  const DataFrame df = sample();
  // The mask holds one entry per row, and a shorter one is an error. Rows 1 and 2 are kept, so the
  // null name from row 2 lands at row 1.
  auto f = df.filter({0, 1, 1, 0});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->num_rows(), 2u);
  EXPECT_EQ(f->column(0)->int_at(0), 2);
  EXPECT_TRUE(f->column(1)->is_null(1));
  EXPECT_FALSE(df.filter({1, 0}).ok());

  // Indices may repeat and come in any order: rows 3, 3, 0 give the name "d" first, a null amount
  // at 1 and id 1 last.
  const DataFrame t = df.take({3, 3, 0});
  EXPECT_EQ(t.num_rows(), 3u);
  EXPECT_EQ(t.column(1)->string_at(0), "d");
  EXPECT_TRUE(t.column(2)->is_null(1));
  EXPECT_EQ(t.column(0)->int_at(2), 1);
}

TEST(UniqueNames, Table) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // In the third case the second "a" would become "a_1", but that name is taken further on, so it
  // moves to "a_2". A generated "column_1" gives way to a real one in the same manner and becomes
  // "column_1_1".
  const Case cases[] = {
      {{"a", "b"}, {"a", "b"}},
      {{"a", "a", "a"}, {"a", "a_1", "a_2"}},
      {{"a", "a", "a_1"}, {"a", "a_2", "a_1"}},  // a later real name keeps its own name
      {{"", "x", ""}, {"column_1", "x", "column_3"}},
      {{"", "column_1"}, {"column_1_1", "column_1"}},
      {{"", ""}, {"column_1", "column_2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_names(c.in), c.want);
  EXPECT_EQ(unique_names({"", "v"}, "field"), (std::vector<std::string>{"field1", "v"}));
}

}  // namespace
}  // namespace gw
