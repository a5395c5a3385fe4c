/*
 * Builds a text column, casts it to integers and puts it in a frame, a quick check that the basic
 * frame pieces work together.
 */
#include <gtest/gtest.h>

#include "frame/builder.h"
#include "frame/cast.h"
#include "frame/dataframe.h"
#include "frame/value_text.h"

namespace gw {
TEST(FrameSmoke, BuildCastFrame) {
  auto s = make_string_column({"1", std::nullopt, "x", " 42 "});
  auto r = cast(s, DType::Int64);
  ASSERT_TRUE(r.ok());
  // The null stays null and "x" becomes one instead of failing the cast; the spaces around 42 are
  // ignored.
  EXPECT_EQ((*r)->null_count(), 2u);
  EXPECT_EQ((*r)->int_at(3), 42);
  auto df = DataFrame::make({"a"}, {s});
  ASSERT_TRUE(df.ok());
  EXPECT_EQ(df->num_rows(), 4u);
  EXPECT_EQ(double_shortest(0.1), "0.1");
}
}  // namespace gw
