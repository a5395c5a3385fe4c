// The value-table text encoding, byte for byte: number texts, date texts, value blocks, column
// descriptions, the document pieces (assembled into the two-column example document) and the fixed
// document of a table without rows.
#include "formats/writers/vt_format.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "frame/value_text.h"

namespace gw::vt {
namespace {

// Each call starts from an empty string, so the result is the text of one value and nothing else,
// although append_number_text itself adds to whatever the string holds.
std::string number_text(double v) {
  std::string s;
  append_number_text(s, v);
  return s;
}

// The same table drives the bare text and the N block, so both must spell a value alike. Texts are
// compared rather than doubles because NaN equals nothing and -0.0 == 0.0 would hide a lost sign.
TEST(VtFormat, NumberTextFollowsTheLayoutRules) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  };
  // Rows are grouped by layout rule, with values at both edges: 0.00001 stays plain while 0.000001
  // turns into 1e-6, and 1e15 keeps ".0" while 1e16 takes an exponent.
  const Case cases[] = {
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      // whole numbers of at most 16 digits keep ".0"
      {1.0, "1.0"},
      {3.0, "3.0"},
      {-7.0, "-7.0"},
      {1000000.0, "1000000.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      // a point inside the digits
      {1.5, "1.5"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {1234567890123456.8, "1234567890123456.8"},
      // small magnitudes down to 1e-5 stay plain
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      // exponent form outside [1e-5, 1e16)
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      // a 32-bit float is widened first
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_text(c.v), c.text) << "value " << c.v;
    std::string block;
    append_number_value(block, c.v);
    // The block takes the text as it is, without quotes, also for NaN and the infinities:
    // {"N",NaN}.
    EXPECT_EQ(block, std::string("{\"N\",") + c.text + "}");
  }
}

// The year is padded to four digits and a minus sign comes in front of them, so year 999 gives
// 0999 and year -5 gives -0005. Negative years therefore make texts longer than fourteen
// characters, up to the six-digit kMinYear.
TEST(VtFormat, DateTextsAreFourteenDigitsWithTheCalendarRange) {
  struct Case {
    int year;
    unsigned month, day;
    int64_t seconds_of_day;
    const char* text;  // nullptr: outside the range
  };
  // Seconds of the day split into hours, minutes and seconds: 14 * 3600 + 7 * 60 + 9 = 50829
  // becomes 140709, and 86399 is the last second, 235959. The upper limit is tight: 9999-12-31 has
  // a text, 10000-01-01 has none.
  const Case cases[] = {
      {2024, 3, 5, 14 * 3600 + 7 * 60 + 9, "20240305140709"},
      {2024, 3, 5, 0, "20240305000000"},
      {1970, 1, 1, 0, "19700101000000"},
      {1, 1, 1, 0, "00010101000000"},
      {999, 12, 31, 86399, "09991231235959"},
      {0, 2, 29, 0, "00000229000000"},
      {-5, 6, 7, 0, "-0050607000000"},
      {-1234, 1, 1, 0, "-12340101000000"},
      {kMaxYear, 12, 31, 86399, "99991231235959"},
      {10000, 1, 1, 0, nullptr},  // five year digits would make a date no reader takes
      {12345, 1, 1, 0, nullptr},
      {kMinYear, 1, 1, 0, "-2621430101000000"},
      {kMaxYear + 1, 1, 1, 0, nullptr},
      {kMinYear - 1, 12, 31, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The leading "x" shows two things: a date text is added after existing content, and a refused
    // date leaves the string as it was, with no half-written year behind.
    std::string s = "x";
    const bool ok = append_date_text(s, days_from_civil(c.year, c.month, c.day), c.seconds_of_day);
    if (c.text == nullptr) {
      EXPECT_FALSE(ok) << c.year;
      EXPECT_EQ(s, "x");
    } else {
      EXPECT_TRUE(ok) << c.year;
      EXPECT_EQ(s, std::string("x") + c.text);
    }
  }
}

// Rounding goes down, not toward zero. One microsecond before the epoch is 1969-12-31 23:59:59;
// cutting -1 / 1000000 to zero would give midnight of 1970-01-01 instead.
TEST(VtFormat, DateAndDatetimeBlocksFloorToTheSecond) {
  // Microseconds in a day, 86400 * 1000000; day_us - 1 is thus the last microsecond of the first
  // day and must still print 235959.
  const int64_t day_us = 86'400'000'000LL;
  struct Case {
    int64_t micros;
    const char* block;
  };
  const Case cases[] = {
      {1700000000123LL * 1000, "{\"D\",20231114221320}"},  // 1700000000123 ms
      {-1000, "{\"D\",19691231235959}"},                   // -1 ms
      {-1, "{\"D\",19691231235959}"},
      {0, "{\"D\",19700101000000}"},
      {day_us - 1, "{\"D\",19700101235959}"},
      {int64_t{days_from_civil(2024, 3, 5)} * day_us + (14 * 3600 + 7 * 60 + 9) * 1'000'000LL + 999'999,
       "{\"D\",20240305140709}"},
      // beyond the calendar: the null date
      {std::numeric_limits<int64_t>::max(), "{\"D\",00010101000000}"},
      {std::numeric_limits<int64_t>::min(), "{\"D\",00010101000000}"},
  };
  for (const Case& c : cases) {
    std::string s;
    append_datetime_value(s, c.micros);
    EXPECT_EQ(s, c.block) << c.micros;
  }
  // The three blocks go into one string without a reset, so the comparison also shows that each
  // call appends and adds no separator. Day -1 is 1969-12-31, and the largest int32_t day lies far
  // past year 9999, hence the null date.
  std::string d;
  append_date_value(d, days_from_civil(2024, 3, 5));
  append_date_value(d, -1);
  append_date_value(d, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(d, "{\"D\",20240305000000}{\"D\",19691231000000}{\"D\",00010101000000}");
}

// Date blocks of the common years take a one-append path: every day from year -1 to 10001, and a spread
// of seconds, give the block the general date text makes.
TEST(VtFormat, DateBlocksMatchTheGeneralDateTextAcrossYears) {
  // The reference answer: the general date text wrapped in a block, with the null date put in when
  // append_date_text refuses. The loop needs that fallback for the years 10000 and 10001.
  auto general = [](int32_t days, int64_t seconds_of_day) {
    std::string text;
    if (!append_date_text(text, days, seconds_of_day)) text = "00010101000000";
    return "{\"D\"," + text + "}";
  };
  const int64_t day_us = 86'400'000'000LL;
  // About 3.65 million days, crossing the change of sign at year 0 and the step to five year
  // digits. ASSERT is used inside so that the first mismatch ends the test instead of printing one
  // failure per day.
  for (int32_t days = days_from_civil(-1, 1, 1); days <= days_from_civil(10001, 12, 31); ++days) {
    std::string s;
    append_date_value(s, days);
    ASSERT_EQ(s, general(days, 0)) << days;
    // The second remainder keeps the value in 0..86399 for days before 1970, where % gives a
    // negative result: day -1 gives -7919, then 78481, which is 21:48:01. As 7919 and 86400 share
    // no factor, 86400 days in a row meet each second of the day once.
    const int64_t second = ((static_cast<int64_t>(days) * 7919) % 86400 + 86400) % 86400;
    s.clear();
    // The extra 999'999 microseconds must vanish in the flooring, before the epoch as well as
    // after it, since the reference is built from the whole second.
    append_datetime_value(s, days * day_us + second * 1'000'000 + 999'999);
    ASSERT_EQ(s, general(days, second)) << days;
  }
}

// Quotes are the one thing escaped in these texts, by doubling. Line breaks, tabs, braces and
// commas go in raw, so a reader has to track quotes to find the end of a value.
TEST(VtFormat, ValueBlocksAndNullForms) {
  std::string s;
  append_text_value(s, "say \"hi\"");
  EXPECT_EQ(s, R"({"S","say ""hi"""})");
  s.clear();
  append_text_value(s, "a\nb{c},d\r\t\"\"");
  // Two quotes in the input become four, and the closing quote makes five in a row.
  EXPECT_EQ(s, "{\"S\",\"a\nb{c},d\r\t\"\"\"\"\"}");
  s.clear();
  // From here the blocks pile up in one string, which shows that no comma comes with them.
  // Integers carry no ".0", unlike whole doubles, and the 64-bit limits keep all their digits,
  // which a detour through double would round.
  append_text_value(s, "");
  append_number_value(s, uint64_t{200});
  append_number_value(s, int64_t{-5});
  append_number_value(s, int64_t{3});
  append_number_value(s, std::numeric_limits<uint64_t>::max());
  append_number_value(s, std::numeric_limits<int64_t>::min());
  append_boolean_value(s, true);
  append_boolean_value(s, false);
  EXPECT_EQ(s, R"({"S",""}{"N",200}{"N",-5}{"N",3}{"N",18446744073709551615}{"N",-9223372036854775808})"
               R"({"B",1}{"B",0})");

  // Apart from the date, a null looks just like an ordinary value: "", 0 or false. Once written,
  // the two can't be told apart.
  EXPECT_EQ(null_value(ValueClass::Text), R"({"S",""})");
  EXPECT_EQ(null_value(ValueClass::Number), R"({"N",0})");
  EXPECT_EQ(null_value(ValueClass::Boolean), R"({"B",0})");
  EXPECT_EQ(null_value(ValueClass::Date), R"({"D",00010101000000})");
}

// Integers and floats of every width share Number, and Date and Datetime share Date. Time,
// Duration, List, Struct and Null have no block of their own and travel as Text.
TEST(VtFormat, ValueClassOfEveryDtype) {
  struct Case {
    DType t;
    ValueClass c;
  };
  const Case cases[] = {
      {DType::Boolean, ValueClass::Boolean}, {DType::Int8, ValueClass::Number},
      {DType::Int16, ValueClass::Number},    {DType::Int32, ValueClass::Number},
      {DType::Int64, ValueClass::Number},    {DType::UInt8, ValueClass::Number},
      {DType::UInt16, ValueClass::Number},   {DType::UInt32, ValueClass::Number},
      {DType::UInt64, ValueClass::Number},   {DType::Float32, ValueClass::Number},
      {DType::Float64, ValueClass::Number},  {DType::Date, ValueClass::Date},
      {DType::Datetime, ValueClass::Date},   {DType::String, ValueClass::Text},
      {DType::Null, ValueClass::Text},       {DType::Time, ValueClass::Text},
      {DType::Duration, ValueClass::Text},   {DType::List, ValueClass::Text},
      {DType::Struct, ValueClass::Text},
  };
  for (const Case& c : cases) EXPECT_EQ(value_class_of(c.t), c.c) << dtype_name(c.t);
}

// Column names double their quotes as text values do. The index is printed as passed in, which the
// unordered 12, 1, 2 shows, so the caller has to number the columns. The Text pattern alone
// carries extra numbers.
TEST(VtFormat, ColumnDescriptionsAndDisplayBlock) {
  std::string s;
  append_column_description(s, 0, "a\"b", ValueClass::Text);
  EXPECT_EQ(s, R"({0,"a""b",{"Pattern",{"S",1024,1}},"",0})");
  s.clear();
  append_column_description(s, 12, "", ValueClass::Number);
  append_column_description(s, 1, "Дата", ValueClass::Date);
  append_column_description(s, 2, "ok", ValueClass::Boolean);
  EXPECT_EQ(s, R"({12,"",{"Pattern",{"N"}},"",0})"
               R"({1,"Дата",{"Pattern",{"D"}},"",0})"
               R"({2,"ok",{"Pattern",{"B"}},"",0})");

  struct Case {
    size_t columns;
    const char* text;
  };
  // Each column after the first adds its index twice, so three columns give "1, 1, 2, 2, " while
  // zero and one column give no pairs. The block is left open here; the data and the tail follow
  // inside it.
  const Case display[] = {
      {0, "{2,0,0,0,"},
      {1, "{2,1,0,0,"},
      {3, "{2,3,0,0,1, 1, 2, 2, "},
  };
  for (const Case& c : display) {
    s.clear();
    append_display_block(s, c.columns);
    EXPECT_EQ(s, c.text);
  }
}

// The pieces in order, for a text column a and a float column b with rows ("x", 1.5), (null, null).
TEST(VtFormat, PiecesAssembleTheExampleDocument) {
  // The caller supplies just the commas between columns, between values and between records; all
  // other punctuation belongs to the pieces. They fit together in this order only, since several
  // open braces that a later piece closes.
  std::string s;
  append_head(s, 2);
  append_column_description(s, 0, "a", ValueClass::Text);
  s += ',';
  append_column_description(s, 1, "b", ValueClass::Number);
  append_column_list_end(s);
  append_display_block(s, 2);
  append_data_head(s, 2);
  append_record_head(s, 0, 2);
  append_text_value(s, "x");
  s += ',';
  append_number_value(s, 1.5);
  append_record_tail(s);
  s += ',';
  append_record_head(s, 1, 2);
  s += null_value(ValueClass::Text);
  s += ',';
  s += null_value(ValueClass::Number);
  append_record_tail(s);
  append_data_end(s);
  // The tail names the last column and the last row by index, so 2 columns and 2 rows give "1,1 ".
  append_display_tail(s, 2, 2);
  append_document_end(s);
  EXPECT_EQ(s,
            R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{2,{0,"a",{"Pattern",{"S",1024,1}},"",0},)"
            R"({1,"b",{"Pattern",{"N"}},"",0}}, {2,2,0,0,1, 1, {1,2, {2,0,2,{"S","x"},{"N",1.5},0},)"
            R"({2,1,2,{"S",""},{"N",0},0}}, 1,1 },{0,0}}} )");

  // Without columns: empty records and a zero display tail.
  s.clear();
  // A record head ends with a comma and a record tail begins with one, so a record without values
  // shows two together. The display tail stops at 0 for zero columns instead of going below it.
  append_record_head(s, 4, 0);
  append_record_tail(s);
  append_display_tail(s, 0, 1);
  EXPECT_EQ(s, "{2,4,0,,0}0,0 ");
}

// One text column named "Empty" stands in for the real columns, and there is no data block. The
// closing space belongs to the text, as it does in an assembled document, and gets its own check.
TEST(VtFormat, EmptyDocumentIsTheFixedText) {
  EXPECT_EQ(kEmptyDocument,
            R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{1,{0,"Empty",{"Pattern",{"S",1024,1}},"",0}}, )"
            R"({2,1,0,0,}, {0,0}}} )");
  EXPECT_EQ(kEmptyDocument.back(), ' ');
}

}  // namespace
}  // namespace gw::vt
