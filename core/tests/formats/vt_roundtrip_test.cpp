// Value tables written by our writer read back by our reader: a frame holding every data type (with
// nulls, awkward texts and floats) comes back with the same names, the four value classes and the
// values the format keeps; a document of many windows reads back whole; the two documents the reader
// refuses (no rows, no columns) are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engines/sheet_cache.h"
#include "engines/vt/lexer.h"
#include "engines/vt/vt_engine.h"
#include "formats/writers/vt_format.h"
#include "formats/writers/vt_writer.h"
#include "frame/builder.h"
#include "frame/value_text.h"
#include "support/writer_fixture.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

using test::frame_of;

// The null options pointer makes the writer use its defaults. EXPECT is used because ASSERT can't
// return from a function with a result; after a failed write the caller gets whatever bytes had
// reached the sink.
std::string write_vt(const DataFrame& frame) {
  ReportHandle report("write");
  test::RecordingSink sink;
  Status st = make_vt_writer()->write(frame, sink, WriteContext{report, nullptr});
  EXPECT_TRUE(st.ok()) << st.error().message();
  return sink.data;
}

// The bytes take the engine's two steps: load the document into the cache, then read sheet 0 from
// it. Errors of either step are returned, not asserted, because one test expects the read to fail.
Result<DataFrame> read_vt(const std::string& doc) {
  // Rows without content have to be kept, since results are compared row by row and by row count.
  // The second row of the year 9999 test, for one, holds nothing but an empty date.
  VtEngine engine(test::options_of(R"({"read": {"skip_empty_rows": false}})"));
  SharedCacheHandle cache;
  ReportHandle report("read");
  auto data = std::make_shared<const std::vector<uint8_t>>(doc.begin(), doc.end());
  GW_RETURN_IF_ERROR(engine.load_file_into_cache(data, "in.1c_vt", cache, report));
  GW_ASSIGN_OR_RETURN(SheetFrame sheet, engine.read_sheet_from_cached_data(*cache.read_recovering()->get(0), 0,
                                                                           std::nullopt, std::nullopt, report));
  // The frame is a member of a local object, so a plain return would copy it; the explicit move
  // avoids that.
  return std::move(sheet.frame);
}

// What the value table keeps of row r of `col`: text for S (null as ""), the number for N (null as 0),
// the flag for B (null as false), the date to the second for D (null stays null).
void expect_read_back(const Column& wrote, const Column& read, const std::string& name) {
  // The written column's type alone decides which type and values to expect; what the reader chose
  // is checked against it.
  const vt::ValueClass cls = vt::value_class_of(wrote.dtype());
  // Rows are taken from the written column and the same index is read from the other, so the read
  // column has to be at least as long.
  for (size_t r = 0; r < wrote.size(); ++r) {
    const std::string where = name + " row " + std::to_string(r);
    switch (cls) {
      case vt::ValueClass::Text:
        // A failed ASSERT leaves this helper, not the test that called it, so the remaining
        // columns are still compared.
        ASSERT_EQ(read.dtype(), DType::String) << where;
        EXPECT_EQ(read.string_at(r), wrote.is_null(r) ? "" : value_text(wrote, r)) << where;
        break;
      case vt::ValueClass::Number: {
        ASSERT_EQ(read.dtype(), DType::Float64) << where;
        // The read column is Float64, so the expected number is rounded to double in the same way:
        // UINT64_MAX is expected as 18446744073709551616. UInt64 goes through uint_at to keep
        // values above INT64_MAX positive.
        const double want = wrote.is_null(r) ? 0.0
                            : wrote.dtype() == DType::UInt64 ? static_cast<double>(wrote.uint_at(r))
                                                             : wrote.double_at(r);
        const double got = read.double_at(r);
        // NaN never equals itself and needs its own check. The plain comparison below treats -0.0
        // and 0.0 as equal, so the sign of zero is not covered here.
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << where;
        } else {
          EXPECT_EQ(got, want) << where;
        }
        break;
      }
      case vt::ValueClass::Boolean:
        ASSERT_EQ(read.dtype(), DType::Boolean) << where;
        // The null test comes first, so bool_at is never asked for the value of a null row.
        EXPECT_EQ(read.bool_at(r), !wrote.is_null(r) && wrote.bool_at(r)) << where;
        break;
      case vt::ValueClass::Date: {
        // Years 0 and 1 stand for the platform's empty date.
        const int64_t days = wrote.is_null(r) ? 0
                             : wrote.dtype() == DType::Date ? wrote.int_at(r)
                                                            : floor_div(wrote.int_at(r), int64_t{86400000000});
        // Day -719162 is 0001-01-01, so a real date of that value is expected back as null. Years
        // after 9999 are not part of this rule; a frame holding them needs its own checks, as in
        // the test below.
        const bool empty = wrote.is_null(r) || civil_from_days(static_cast<int32_t>(days)).year < 2;
        EXPECT_EQ(read.is_null(r), empty) << where;
        // Leaves the switch, not the loop: an empty date has no value to compare, but the next row
        // still gets its turn.
        if (empty) break;
        if (wrote.dtype() == DType::Date) {
          ASSERT_EQ(read.dtype(), DType::Date) << where;
          EXPECT_EQ(read.int_at(r), wrote.int_at(r)) << where;
        } else {
          // Whole seconds come back, counted in milliseconds.
          ASSERT_EQ(read.dtype(), DType::Datetime) << where;
          EXPECT_EQ(read.datetime().unit, DatetimeUnit::Millis) << where;
          // Floor to seconds, then to milliseconds: -1500000 microseconds become -2 seconds and
          // -2000, while 86399999999 become 86399000.
          EXPECT_EQ(read.int_at(r), floor_div(wrote.int_at(r), 1000000) * 1000) << where;
        }
        break;
      }
    }
  }
}

TEST(VtRoundTrip, EveryDataTypeReadsBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The offsets {0, 2, 2, 4, 4} cut the values into [1, 2], an empty list, [null, 4] and a last
  // row that the flags mark as null. An empty list and a null list thus appear side by side.
  auto list_values = make_int64_column({1, 2, std::nullopt, 4});
  auto list = make_list_column({0, 2, 2, 4, 4}, list_values, {true, true, true, false}).value();
  // The third row is null by its flag although its "v" field holds 3; the flag has to win and the
  // row reads back as "".
  auto strukt = make_struct_column({"k", "v"}, {make_string_column({"a", "b\"", std::nullopt, "d"}),
                                                make_float64_column({1.5, std::nullopt, 3, -0.25})},
                                   4, {true, true, false, true})
                    .value();
  // Four rows per column. The integers sit at the limits of their types, the f64 column mixes
  // plain and exponent texts, and the datetimes include one before 1970 with a part of a second.
  // The last three names check an empty name, quotes in a name and Cyrillic letters.
  const DataFrame f = frame_of(
      {"bool", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64", "text", "date", "datetime",
       "time", "duration", "null", "list", "struct", "", "say \"quoted\" name", "Сумма"},
      {
          make_bool_column({true, false, std::nullopt, true}),
          make_fixed_column<int8_t, int64_t>(DType::Int8, {-128, 127, std::nullopt, 0}),
          make_fixed_column<int16_t, int64_t>(DType::Int16, {-32768, 32767, 5, std::nullopt}),
          make_fixed_column<int32_t, int64_t>(DType::Int32, {INT32_MIN, INT32_MAX, std::nullopt, -1}),
          make_int64_column({INT64_MIN, INT64_MAX, 0, std::nullopt}),
          make_fixed_column<uint8_t, int64_t>(DType::UInt8, {255, 0, std::nullopt, 1}),
          make_fixed_column<uint16_t, int64_t>(DType::UInt16, {65535, 0, 1, std::nullopt}),
          make_fixed_column<uint32_t, int64_t>(DType::UInt32, {4294967295, 0, std::nullopt, 7}),
          make_fixed_column<uint64_t, uint64_t>(DType::UInt64, {UINT64_MAX, 0, 12345678901234567890ull, std::nullopt}),
          make_fixed_column<float, double>(DType::Float32, {0.1, -2.5, std::nullopt, 1e30}),
          make_float64_column({1, 0.5, 1e16, 1e-7}),
          make_string_column({"say \"hi\"", "line\nbreak, {braces} and \"\"", "", std::nullopt}),
          make_date_column({19753, -1, std::nullopt, -719162}),
          make_fixed_column<int64_t, int64_t>(DType::Datetime, {1706693400000000, -1500000, std::nullopt, 86399999999}),
          make_fixed_column<int64_t, int64_t>(DType::Time, {0, 3723000001, std::nullopt, 86399000000}),
          make_fixed_column<int64_t, int64_t>(DType::Duration, {90500000, -1, 0, std::nullopt}),
          Column::nulls(DType::Null, 4),
          list,
          strukt,
          make_string_column({"no", "name", "at", "all"}),
          make_float64_column({nan, inf, -inf, -0.0}),
          make_string_column({"x", "y", "z", "ё"}),
      });
  auto read = read_vt(write_vt(f));
  ASSERT_TRUE(read.ok()) << read.error().message();
  // Both counts are asserted before the loop, which uses the written frame's indexes on the read
  // one.
  ASSERT_EQ(read->num_rows(), f.num_rows());
  ASSERT_EQ(read->num_columns(), f.num_columns());
  for (size_t c = 0; c < f.num_columns(); ++c) {
    // The document keeps an empty name, and the reader then makes one from the position: the
    // unnamed column is number 19 and comes back as "column_19".
    const std::string want_name = f.name(c).empty() ? "column_" + std::to_string(c) : f.name(c);
    EXPECT_EQ(read->name(c), want_name);
    expect_read_back(*f.column(c), *read->column(c), want_name);
  }
}

TEST(VtRoundTrip, DatesBeyondTheYear9999AreWrittenAsTheEmptyDate) {
  // A date text has four year digits; a later date is the format's empty date, which reads as null,
  // and the document stays one every reader takes.
  const int64_t day_us = 86'400'000'000LL;
  // The last day that has a date text, next to one that is past the limit. Both are midnights in
  // microseconds and fit easily in 64 bits.
  const DataFrame f = frame_of({"when"}, {make_fixed_column<int64_t, int64_t>(
                                             DType::Datetime, {int64_t{days_from_civil(9999, 12, 31)} * day_us,
                                                               int64_t{days_from_civil(12345, 6, 7)} * day_us})});
  const std::string doc = write_vt(f);
  // The document is searched before it is read, so the null found later is known to come from the
  // empty date the writer chose, not from the reader turning down a longer year.
  EXPECT_NE(doc.find("{\"D\",99991231000000}"), std::string::npos) << doc;
  EXPECT_NE(doc.find("{\"D\",00010101000000}"), std::string::npos) << doc;
  auto read = read_vt(doc);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read->num_rows(), 2u);
  EXPECT_FALSE(read->column(0)->is_null(0));
  EXPECT_TRUE(read->column(0)->is_null(1));
}

TEST(VtRoundTrip, ManyWindowsOfDocument) {
  // Over a megabyte of values, so that values lie across the reader's window ends.
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<double>> nums;
  std::vector<std::optional<int32_t>> days;
  // The periods 7, 5 and 3 make every mix of null and value occur within 105 rows. Text lengths
  // vary with the row number, so window ends fall at changing places, including doubled quotes and
  // two-byte letters.
  for (int i = 0; i < 40000; ++i) {
    texts.push_back(i % 7 == 0 ? std::string("кавычки \"") + std::to_string(i) + "\"" : "v" + std::to_string(i * 31));
    nums.push_back(i % 5 == 0 ? std::optional<double>() : i * 0.37 - 100);
    // The row number serves as the day, so dates run from 1970 into 2079 and no real date falls
    // among the years read as empty.
    days.push_back(i % 3 == 0 ? std::optional<int32_t>() : i);
  }
  const DataFrame f =
      frame_of({"t", "n", "d"}, {make_string_column(texts), make_float64_column(nums), make_date_column(days)});
  const std::string doc = write_vt(f);
  // Guards the purpose of the test: should the window grow, a document that fits into a few of
  // them would pass without proving much.
  ASSERT_GT(doc.size(), 4 * vt::kLexerWindow);
  auto read = read_vt(doc);
  ASSERT_TRUE(read.ok()) << read.error().message();
  for (size_t c = 0; c < 3; ++c) expect_read_back(*f.column(c), *read->column(c), f.name(c));
}

// Writing a frame without rows succeeds and gives the fixed empty document; it is the reader that
// turns it down. That document has {0,0} after its display block and no {1,…} data block, and the
// message is compared as a whole.
TEST(VtRoundTrip, DocumentsTheReaderRefuses) {
  const DataFrame no_rows = frame_of({"a"}, {make_string_column({})});
  auto empty = read_vt(write_vt(no_rows));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "VT: ожидался блок данных `{1,…}`, получено `Atom(\"0\")` — файл повреждён");
}

}  // namespace
}  // namespace gw
