// ValueColumnBuilder: the dtype picked for a mix of values, and conversion with a given dtype.
#include <gtest/gtest.h>

#include "frame/builder.h"
#include "frame/value_text.h"
#include "support/column_texts.h"

namespace gw {
namespace {

using test::texts;

// Feeds mixed tagged values into ValueColumnBuilder and reads the finished column back as texts.
// The finish call settles the dtype: finish derives it from the values seen, while finish_as
// imposes one and converts each value to it. Finishing also empties the builder, which the null
// test relies on when it goes on appending.
TEST(ValueColumnBuilder, PicksNarrowestDtype) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    DType want;
    std::vector<std::string> text;
  };
  // Nulls have no say in the dtype. An unsigned 2 fits Int64, but UINT64_MAX forces UInt64;
  // integers with floats widen to Float64, and a date beside a datetime becomes midnight of its
  // day. Other mixes, even a boolean with an integer, fall back to text.
  const Case cases[] = {
      {"bools", {true, Value{}, false}, DType::Boolean, {"true", "<null>", "false"}},
      {"ints", {int64_t{1}, uint64_t{2}, Value{}}, DType::Int64, {"1", "2", "<null>"}},
      {"ints and floats", {int64_t{1}, 2.5}, DType::Float64, {"1", "2.5"}},
      {"big unsigned", {uint64_t{UINT64_MAX}, int64_t{1}}, DType::UInt64, {"18446744073709551615", "1"}},
      {"dates", {DateValue{0}, DateValue{-1}}, DType::Date, {"1970-01-01", "1969-12-31"}},
      {"date and datetime", {DateValue{1}, DatetimeValue{1'500'000}}, DType::Datetime,
       {"1970-01-02T00:00:00", "1970-01-01T00:00:01.500000"}},
      {"times", {TimeValue{3'600'000'000LL}}, DType::Time, {"01:00:00"}},
      {"durations", {DurationValue{-1'500'000}, DurationValue{0}}, DType::Duration, {"-PT1.5S", "P0D"}},
      {"text with others",
       {std::string("x"), int64_t{7}, 2000.0, true, DateValue{19358}, Value{}},
       DType::String,
       {"x", "7", "2000", "true", "2023-01-01", "<null>"}},
      {"bool and int", {true, int64_t{3}}, DType::String, {"true", "3"}},
      {"date and float", {DateValue{0}, 0.1}, DType::String, {"1970-01-01", "0.1"}},
  };
  for (const auto& c : cases) {
    ValueColumnBuilder b;
    for (const auto& v : c.values) b.append(v);
    EXPECT_EQ(b.size(), c.values.size());
    auto col = b.finish();
    EXPECT_EQ(col->dtype(), c.want) << c.name;
    EXPECT_EQ(texts(*col), c.text) << c.name;
  }
}

TEST(ValueColumnBuilder, AllNullsUseTheGivenDtype) {
  ValueColumnBuilder b;
  b.append_null();
  b.append(Value{});
  auto c = b.finish();
  EXPECT_EQ(c->dtype(), DType::Null);
  EXPECT_EQ(c->null_count(), 2u);
  b.append_null();
  // With no value to judge by, the dtype passed in is used. The size of 1 below shows that the two
  // earlier nulls left with the first column.
  auto s = b.finish(DType::String);
  EXPECT_EQ(s->dtype(), DType::String);
  EXPECT_EQ(s->size(), 1u);
  EXPECT_TRUE(s->is_null(0));
}

TEST(ValueColumnBuilder, FinishAsConvertsLeniently) {
  ValueColumnBuilder b;
  // The text " 12 " is trimmed and parsed, 2.9 loses its fraction and true becomes 1, while "x"
  // turns into a null instead of an error.
  for (Value v : {Value{std::string(" 12 ")}, Value{std::string("x")}, Value{2.9}, Value{true}, Value{}}) b.append(v);
  auto c = b.finish_as(DType::Int64);
  EXPECT_EQ(c->dtype(), DType::Int64);
  EXPECT_EQ(texts(*c), (std::vector<std::string>{"12", "<null>", "2", "1", "<null>"}));

  // 2023 has no 29 February, hence the null. The datetime of -1 is one microsecond before 1970, so
  // it falls on the last day of 1969.
  auto d = make_column(DType::Date, {std::string("2024-02-29"), std::string("2023-02-29"), DatetimeValue{-1}});
  EXPECT_EQ(texts(*d), (std::vector<std::string>{"2024-02-29", "<null>", "1969-12-31"}));
}

}  // namespace
}  // namespace gw
