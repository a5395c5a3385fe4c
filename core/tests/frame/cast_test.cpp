// Casts: lenient casts null what does not convert, strict casts name the first offending value.
#include <gtest/gtest.h>

#include "frame/builder.h"
#include "frame/cast.h"
#include "frame/concat.h"
#include "frame/datetime_column.h"
#include "frame/value_text.h"
#include "support/column_texts.h"

namespace gw {
namespace {

using test::texts;

// Most conversions are table rows run twice: the lenient cast must give the listed texts, with
// nulls for values that do not convert, and the strict cast must either fail or give those same
// texts. The tests after the table cover what a row cannot show: flooring before 1970, datetime
// units and zones, the wording of the strict error, sharing of an unchanged column, nested input
// and slices. Results are compared as texts, so one list type serves for every dtype.
struct CastCase {
  const char* name;
  ColumnPtr input;
  DType to;
  std::vector<std::string> lenient;  // texts after a lenient cast
  bool strict_ok;                    // whether the strict cast succeeds
};

TEST(Cast, LenientAndStrictTable) {
  // Outer spaces and a leading plus are accepted; a fraction, a word and the empty text are not,
  // and none of them reads as 0.
  const std::vector<std::optional<std::string>> ints{" 42 ", "-7", "+3", std::nullopt, "1.5", "x", ""};
  // Out-of-range values become null and do not wrap: 9223372036854775808 is one past the Int64
  // maximum, and 256 does not fit UInt8. Floats are cut towards zero, so -2.9 gives -2, while 1e19
  // exceeds Int64. A date text may carry a time part, but "2024-1-5" fails for want of two-digit
  // fields.
  const CastCase cases[] = {
      {"str->i64", make_string_column(ints), DType::Int64, {"42", "-7", "3", "<null>", "<null>", "<null>", "<null>"},
       false},
      {"str->i64 overflow", make_string_column({"9223372036854775807", "9223372036854775808"}), DType::Int64,
       {"9223372036854775807", "<null>"}, false},
      {"str->i8 range", make_string_column({"127", "128", "-128"}), DType::Int8, {"127", "<null>", "-128"}, false},
      {"str->u32", make_string_column({"4294967295", "-1"}), DType::UInt32, {"4294967295", "<null>"}, false},
      {"str->f64", make_string_column({"0.1", " 1e3", "-2.50", "inf", "NaN", "1,5", "abc"}), DType::Float64,
       {"0.1", "1000", "-2.5", "inf", "NaN", "<null>", "<null>"}, false},
      {"str->f64 all good", make_string_column({"1", std::nullopt, "2.5e-7"}), DType::Float64,
       {"1", "<null>", "2.5e-7"}, true},
      {"str->bool", make_string_column({"true", "FALSE", "1", "0", "yes"}), DType::Boolean,
       {"true", "false", "true", "false", "<null>"}, false},
      {"str->date", make_string_column({"2024-02-29", "2023-02-29", "1969-12-31", "2024-1-5", "2024-03-01T00:00:00"}),
       DType::Date, {"2024-02-29", "<null>", "1969-12-31", "<null>", "2024-03-01"}, false},
      {"str->datetime",
       make_string_column({"2024-01-02 03:04:05", "2024-01-02T03:04", "2024-01-02", "2024-01-02 03:04:05.25",
                           "2024-01-02 25:00"}),
       DType::Datetime,
       {"2024-01-02T03:04:05", "2024-01-02T03:04:00", "2024-01-02T00:00:00", "2024-01-02T03:04:05.250000",
        "<null>"},
       false},
      {"str->time", make_string_column({"23:59:59.000001", "7:00"}), DType::Time, {"23:59:59.000001", "<null>"},
       false},
      {"f64->i64 truncates", make_float64_column({2.9, -2.9, 1e19, std::nullopt}), DType::Int64,
       {"2", "-2", "<null>", "<null>"}, false},
      {"f64->i64 whole", make_float64_column({3.0, -0.0}), DType::Int64, {"3", "0"}, true},
      {"f64->f32 overflow", make_float64_column({1.5, 1e300}), DType::Float32, {"1.5", "<null>"}, false},
      {"i64->str", make_int64_column({-9223372036854775807LL - 1, 0, std::nullopt}), DType::String,
       {"-9223372036854775808", "0", "<null>"}, true},
      {"f64->str", make_float64_column({2000, 0.1, 1e16}), DType::String, {"2000", "0.1", "1e16"}, true},
      {"bool->i64", make_bool_column({true, false}), DType::Int64, {"1", "0"}, true},
      {"i64->bool", make_int64_column({0, 5}), DType::Boolean, {"false", "true"}, true},
      {"date->datetime", make_date_column({-1, 19723}), DType::Datetime,
       {"1969-12-31T00:00:00", "2024-01-01T00:00:00"}, true},
      {"date->str", make_date_column({0}), DType::String, {"1970-01-01"}, true},
      {"i64->u8", make_int64_column({255, 256, -1}), DType::UInt8, {"255", "<null>", "<null>"}, false},
      {"null->i64", Column::nulls(DType::Null, 2), DType::Int64, {"<null>", "<null>"}, true},
      {"i64->null", make_int64_column({1}), DType::Null, {"<null>"}, false},
  };
  for (const auto& c : cases) {
    auto lenient = cast(c.input, c.to, CastMode::Lenient);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(lenient.ok()) << c.name << ": " << lenient.error().message();
    EXPECT_EQ((*lenient)->dtype(), c.to) << c.name;
    EXPECT_EQ(texts(**lenient), c.lenient) << c.name;
    // Checked against strict_ok instead of asserted, because many rows expect a failure.
    auto strict = cast(c.input, c.to, CastMode::Strict);
    EXPECT_EQ(strict.ok(), c.strict_ok) << c.name;
    if (strict.ok()) {
      EXPECT_EQ(texts(**strict), c.lenient) << c.name;
    }
  }
}

TEST(Cast, DatetimeToDateFloorsNegativeTimes) {
  FixedColumnBuilder<int64_t> b(DType::Datetime);
  b.append(-1);                         // 1969-12-31T23:59:59.999999
  b.append(86'400'000'000LL + 5);       // 1970-01-02T00:00:00.000005
  auto dt = b.finish();
  // Flooring matters for the first row: -1 divided by the microseconds of a day would truncate to
  // day 0, which is 1970-01-01, whereas the floor is day -1.
  auto d = cast(dt, DType::Date);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(texts(**d), (std::vector<std::string>{"1969-12-31", "1970-01-02"}));
  // The time is what remains above the floored day: -1 + 86,400,000,000 = 86,399,999,999
  // microseconds, so it cannot be negative.
  auto t = cast(dt, DType::Time);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(texts(**t), (std::vector<std::string>{"23:59:59.999999", "00:00:00.000005"}));
}

// Unit and zone survive slices, gathers and joins; casts work on microsecond wall times, and the cast
// to text keeps every digit and the offset.
TEST(Cast, DatetimeUnitAndZoneAreKeptOrConvertedDeliberately) {
  Int64ColumnBuilder b(DType::Datetime);
  b.append(1'706'693'400'123'456'789LL);  // 2024-01-31 09:30:00.123456789 UTC
  b.append_null();
  b.append(-1);                           // a nanosecond before 1970
  // The stored integers stay as they are; only the meaning changes, to nanoseconds since 1970 in
  // UTC, shown at +03:00.
  const ColumnPtr ns = b.finish()->with_datetime({DatetimeUnit::Nanos, "+03:00"});
  EXPECT_EQ(ns->slice(1, 2)->datetime(), ns->datetime());
  EXPECT_EQ(ns->take({2, 0})->datetime(), ns->datetime());
  EXPECT_EQ(ns->filter({1, 0, 1})->datetime(), ns->datetime());

  // 09:30 UTC is printed as 12:30 with its offset, and all nine fraction digits survive.
  auto text = cast(ns, DType::String);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(texts(**text), (std::vector<std::string>{"2024-01-31 12:30:00.123456789+03:00", "<null>",
                                                     "1970-01-01 02:59:59.999999999+03:00"}));
  // The day is that of the local wall time. One nanosecond before 1970 in UTC is already 02:59 on
  // 1 January at +03:00, so the last row is 1970-01-01.
  auto day = cast(ns, DType::Date);
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(texts(**day), (std::vector<std::string>{"2024-01-31", "<null>", "1970-01-01"}));
  const ColumnPtr wall = datetime_wall_micros(ns);
  EXPECT_EQ(wall->datetime(), DatetimeMeta{});
  // 1,706,693,400,123,456,789 ns drops to 1,706,693,400,123,456 microseconds, and three hours add
  // 10,800,000,000.
  EXPECT_EQ(wall->int_at(0), 1'706'704'200'123'456LL);
  EXPECT_TRUE(wall->is_null(1));
  // -1 ns floors to -1 microsecond and not to 0, which is why the result is one short of three
  // hours.
  EXPECT_EQ(wall->int_at(2), 3 * 3'600'000'000LL - 1);

  // Pieces in one unit keep it; pieces in different units meet in microseconds.
  Int64ColumnBuilder mb(DType::Datetime);
  mb.append(1'000);
  const ColumnPtr ms = mb.finish()->with_datetime({DatetimeUnit::Millis, ""});
  auto same = concat_columns(std::vector<ColumnPtr>{ms, ms});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)->datetime().unit, DatetimeUnit::Millis);
  EXPECT_EQ((*same)->int_at(1), 1'000);
  // The zone is cleared on the second piece so that the two differ in unit alone. Row 0 comes from
  // ms, rows 1 to 3 from ns.
  auto mixed = concat_columns(std::vector<ColumnPtr>{ms, ns->with_datetime({DatetimeUnit::Nanos, ""})});
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ((*mixed)->datetime(), DatetimeMeta{});
  // 1,000 ms is 1,000,000 microseconds.
  EXPECT_EQ((*mixed)->int_at(0), 1'000'000);
  EXPECT_EQ((*mixed)->int_at(1), 1'706'693'400'123'456LL);
  EXPECT_EQ((*mixed)->int_at(3), -1);
}

TEST(Cast, StrictErrorNamesDtypesRowAndValue) {
  auto r = cast(make_string_column({"1", "2", "abc"}), DType::Int64, CastMode::Strict);
  ASSERT_FALSE(r.ok());
  // Rows are counted from 1 in the message: "abc" sits at index 2 and is reported as row 3.
  EXPECT_EQ(r.error().message(), "cast from str to i64 failed at row 3: value \"abc\" does not convert");
}

TEST(Cast, SameDtypeSharesAndNestedOnlyToText) {
  auto c = make_int64_column({1});
  auto same = cast(c, DType::Int64, CastMode::Strict);
  ASSERT_TRUE(same.ok());
  // Equal pointers show that a cast to the column's own dtype returns the input itself, without a
  // copy.
  EXPECT_EQ(same->get(), c.get());

  auto list = make_list_column({0, 1}, make_string_column({"a"}));
  ASSERT_TRUE(list.ok());
  auto s = cast(*list, DType::String);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->string_at(0), "[\"a\"]");
  // Unsupported pairs fail as a whole, with an error in place of a column of nulls; a null column
  // pointer is reported the same way.
  EXPECT_FALSE(cast(*list, DType::Int64).ok());
  EXPECT_FALSE(cast(c, DType::List).ok());
  EXPECT_FALSE(cast(nullptr, DType::Int64).ok());
}

TEST(Cast, SlicedStringColumn) {
  // The slice begins after "x". A cast that ignored the slice's start would read "x" and fail in
  // strict mode.
  auto s = make_string_column({"x", "5", std::nullopt, "6"})->slice(1, 3);
  auto r = cast(s, DType::Int64, CastMode::Strict);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(texts(**r), (std::vector<std::string>{"5", "<null>", "6"}));
}

}  // namespace
}  // namespace gw
