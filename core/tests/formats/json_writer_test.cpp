// The "json" writer: exact bytes of both layouts for every column type, the layout option, escaping,
// large frames streamed in chunks (parsed back), sink failures, and the 32-bit float text.
#include "formats/writers/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "formats/writers/registry.h"
#include "frame/builder.h"
#include "frame/value_text.h"
#include "support/writer_fixture.h"

namespace gw {
namespace {

using test::frame_of;
using test::RecordingSink;

const Json kPretty = Json::parse(R"({"write":{"options":{"json_pretty":true}}})");
// Must stay below kPretty, since globals of one file are initialised in order and this one parses
// it. It lives for the whole run, so options_of can hand out its address; options_of returns it
// for any non-null config, which makes it right for kPretty only.
const WriteOptions kPrettyOptions = parse_job_options(&kPretty).write;

// The write options of `config` (null: none).
const WriteOptions* options_of(const Json* config) { return config ? &kPrettyOptions : nullptr; }

// Runs the writer into memory and returns the bytes. A null config passes a null options pointer
// instead of default options, so both ways of asking for nothing get covered. Tests that expect a
// failure call JsonWriter directly, because this helper reports one as a test failure.
std::string write_json(const DataFrame& f, const Json* config = nullptr, SheetReport* report_out = nullptr) {
  ReportHandle report("sheet_0");
  RecordingSink sink;
  const WriteOptions options = parse_job_options(config).write;
  // The context holds a pointer to the local options, which therefore has to outlive this call.
  // The check after it is EXPECT because ASSERT cannot be used in a function that returns a value.
  Status st = JsonWriter().write(f, sink, WriteContext{report, config ? &options : nullptr});
  EXPECT_TRUE(st.ok()) << st.error().message();
  if (report_out) *report_out = report.snapshot();
  return sink.data;
}

TEST(JsonWriter, PrettyLayoutLinesAndLogs) {
  DataFrame f = frame_of({"a", "b"}, {make_int64_column({1, 2}), make_string_column({"x", std::nullopt})});
  SheetReport rep;
  // The pretty layout quotes every value, so the integer 1 becomes "1", and a null becomes an
  // empty string. The document ends with a newline, which the compact one does not have.
  EXPECT_EQ(write_json(f, &kPretty, &rep),
            "[\n  {\n    \"a\": \"1\",\n    \"b\": \"x\"\n  },\n  {\n    \"a\": \"2\",\n    \"b\": \"\"\n  }\n]\n");
  ASSERT_EQ(rep.logs.size(), 2u);
  EXPECT_EQ(rep.logs[0].msg, "Starting JSON serialization of 2 rows");
  EXPECT_EQ(rep.logs[1].msg, "JSON serialization completed (pretty)");
  ASSERT_EQ(rep.stages.size(), 1u);
  EXPECT_EQ(rep.stages[0].name, "Write:JSON generation");

  // With no rows, the line breaks after the opening and before the closing bracket both remain,
  // which leaves an empty line between them. A frame without columns gives the same bytes.
  DataFrame empty = frame_of({"a"}, {make_int64_column({})});
  EXPECT_EQ(write_json(empty, &kPretty), "[\n\n]\n");
  EXPECT_EQ(write_json(DataFrame(), &kPretty), "[\n\n]\n");
}

TEST(JsonWriter, CompactLayoutEmptyFramesAndLogs) {
  SheetReport rep;
  EXPECT_EQ(write_json(frame_of({"a"}, {make_int64_column({})}), nullptr, &rep), "[]");
  EXPECT_EQ(rep.logs.back().msg, "JSON serialization completed (compact)");
  EXPECT_EQ(write_json(DataFrame()), "[]");
}

// Compact JSON writes a zoned date-time in RFC 3339 with its offset, and refuses a zone that is not a
// fixed offset; the pretty layout writes every date-time in its text form.
TEST(JsonWriter, ZonedDateTimes) {
  Int64ColumnBuilder b(DType::Datetime);
  b.append(1'706'693'400'500LL);  // 2024-01-31 09:30:00.5 UTC, in milliseconds
  const ColumnPtr raw = b.finish();
  const auto frame = [&](const char* zone) {
    // The stored number is the same in every case; only the unit and zone attached to it change.
    // So 09:30 UTC must come out as 12:30 under +03:00, the same instant three hours further on
    // the clock.
    return frame_of({"t"}, {raw->with_datetime({DatetimeUnit::Millis, zone})});
  };
  EXPECT_EQ(write_json(frame("UTC")), R"([{"t":"2024-01-31T09:30:00.500+00:00"}])");
  EXPECT_EQ(write_json(frame("+03:00")), R"([{"t":"2024-01-31T12:30:00.500+03:00"}])");
  // Without a zone there is no offset to write, and the date and time are separated by a space
  // instead of the "T" used for zoned values.
  EXPECT_EQ(write_json(frame("")), R"([{"t":"2024-01-31 09:30:00.500"}])");
  EXPECT_NE(write_json(frame("+03:00"), &kPretty).find(R"("t": "2024-01-31 12:30:00.500+03:00")"), std::string::npos);

  ReportHandle report("sheet_0");
  RecordingSink sink;
  const Status st = JsonWriter().write(frame("Europe/Moscow"), sink, WriteContext{report, nullptr});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "column 't': the time zone 'Europe/Moscow' is not a fixed offset and has no JSON form");
}

TEST(JsonWriter, OnlyTheJsonValueTrueSelectsPretty) {
  DataFrame f = frame_of({"a"}, {make_int64_column({1})});
  // None of these may turn the pretty layout on or make the write fail: no option at all, the
  // string "true", false, the number 1, and an array where the options object belongs.
  const char* compact_configs[] = {
      R"({})",
      R"({"write":{"options":{"json_pretty":"true"}}})",
      R"({"write":{"options":{"json_pretty":false}}})",
      R"({"write":{"options":{"json_pretty":1}}})",
      R"({"write":{"options":[]}})",
  };
  for (const char* text : compact_configs) {
    Json c = Json::parse(text);
    EXPECT_EQ(write_json(f, &c), R"([{"a":1}])") << text;
  }
  EXPECT_EQ(write_json(f, nullptr), R"([{"a":1}])");
  EXPECT_EQ(write_json(f, &kPretty), "[\n  {\n    \"a\": \"1\"\n  }\n]\n");
}

// One frame with every column type; row 0 has values, row 1 nulls (or edge values).
DataFrame all_types() {
  const int64_t day_us = 86'400'000'000LL;
  // 14:07:09 is 50,829 seconds, so 50,829,000,000 microseconds. The date-time below adds this to
  // the whole days since 1970 in the same unit.
  const int64_t t_us = (14 * 3600 + 7 * 60 + 9) * 1'000'000LL;
  const int64_t dt_us = int64_t{days_from_civil(2024, 3, 5)} * day_us + t_us;
  // Offsets 0, 2, 2 give row 0 the items 1 and null, and row 1 no items. The false flag makes row
  // 1 a null list, which must be written as null and not as [].
  auto list = make_list_column({0, 2, 2}, make_int64_column({1, std::nullopt}), {true, false});
  EXPECT_TRUE(list.ok());
  // Names and columns pair up by position, so a new type needs an entry in both lists and in both
  // expected texts. Row 1 holds edge values where null would prove little: NaN, minus infinity,
  // one microsecond before 1970, a time with a fraction, and a zero duration.
  return frame_of({"b", "i8", "u64", "f64", "f32", "s", "d", "dt", "dt_ms", "dt_us", "tm", "dur", "n", "l"},
                  {make_bool_column({true, std::nullopt}),
                   make_fixed_column<int8_t>(DType::Int8, {-5, std::nullopt}),
                   make_fixed_column<uint64_t>(DType::UInt64, {std::numeric_limits<uint64_t>::max(), std::nullopt}),
                   make_float64_column({3.0, std::nan("")}),
                   make_fixed_column<float>(DType::Float32, {0.1f, -std::numeric_limits<float>::infinity()}),
                   make_string_column({"q\"\\/\b\t\n\f\r\x01\x1f é", std::nullopt}),
                   make_date_column({days_from_civil(2024, 3, 5), std::nullopt}),
                   make_fixed_column<int64_t>(DType::Datetime, {dt_us, -1}),
                   make_fixed_column<int64_t>(DType::Datetime, {dt_us + 123'000, std::nullopt}),
                   make_fixed_column<int64_t>(DType::Datetime, {dt_us + 123'456, std::nullopt}),
                   make_fixed_column<int64_t>(DType::Time, {t_us, t_us + 5'000}),
                   make_fixed_column<int64_t>(DType::Duration, {90'500'000, 0}),
                   Column::nulls(DType::Null, 2),
                   *list});
}

TEST(JsonWriter, CompactValuesKeepTheirTypes) {
  // JSON has no NaN or infinity, so both become null here. Fractions of a second are as long as
  // the value needs: none for 14:07:09, three digits for .123 and six for .123456.
  EXPECT_EQ(write_json(all_types()),
            R"([{"b":true,"i8":-5,"u64":18446744073709551615,"f64":3.0,"f32":0.1,)"
            R"("s":"q\"\\/\b\t\n\f\r\u0001\u001f é","d":"2024-03-05","dt":"2024-03-05 14:07:09",)"
            R"("dt_ms":"2024-03-05 14:07:09.123","dt_us":"2024-03-05 14:07:09.123456","tm":"14:07:09",)"
            R"("dur":"PT90.5S","n":null,"l":[1,null]},)"
            R"({"b":null,"i8":null,"u64":null,"f64":null,"f32":null,"s":null,"d":null,)"
            R"("dt":"1969-12-31 23:59:59.999999","dt_ms":null,"dt_us":null,"tm":"14:07:09.005",)"
            R"("dur":"P0D","n":null,"l":null}])");
}

TEST(JsonWriter, PrettyValuesAreTextForms) {
  // Unlike the compact layout, this one keeps NaN and -inf apart from null, which is an empty
  // string. Fractions have a fixed width, six digits for date-times and nine for times, and a list
  // becomes its JSON text inside a string.
  EXPECT_EQ(write_json(all_types(), &kPretty),
            "[\n  {"
            "\n    \"b\": \"true\",\n    \"i8\": \"-5\",\n    \"u64\": \"18446744073709551615\","
            "\n    \"f64\": \"3.0\",\n    \"f32\": \"0.1\","
            "\n    \"s\": \"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f é\","
            "\n    \"d\": \"2024-03-05\",\n    \"dt\": \"2024-03-05 14:07:09.000000\","
            "\n    \"dt_ms\": \"2024-03-05 14:07:09.123000\",\n    \"dt_us\": \"2024-03-05 14:07:09.123456\","
            "\n    \"tm\": \"14:07:09.000000000\",\n    \"dur\": \"PT90.5S\",\n    \"n\": \"\","
            "\n    \"l\": \"[1,null]\""
            "\n  },\n  {"
            "\n    \"b\": \"\",\n    \"i8\": \"\",\n    \"u64\": \"\",\n    \"f64\": \"NaN\",\n    \"f32\": \"-inf\","
            "\n    \"s\": \"\",\n    \"d\": \"\",\n    \"dt\": \"1969-12-31 23:59:59.999999\","
            "\n    \"dt_ms\": \"\",\n    \"dt_us\": \"\",\n    \"tm\": \"14:07:09.005000000\","
            "\n    \"dur\": \"P0D\",\n    \"n\": \"\",\n    \"l\": \"\""
            "\n  }\n]\n");
}

TEST(JsonWriter, ColumnNamesAreEscapedInBothLayouts) {
  // The names hold a quote, a backslash and a newline, each of which would break the document if
  // copied as it is. The value 1e16 is written with an exponent and gets no ".0".
  DataFrame f = frame_of({"a\"b", "c\\d\n"}, {make_bool_column({false}), make_float64_column({1e16})});
  EXPECT_EQ(write_json(f), R"([{"a\"b":false,"c\\d\n":1e16}])");
  EXPECT_EQ(write_json(f, &kPretty), "[\n  {\n    \"a\\\"b\": \"false\",\n    \"c\\\\d\\n\": \"1e16\"\n  }\n]\n");
}

TEST(JsonWriter, LargeFramesAreStreamedInChunksAndParseBack) {
  const size_t rows = 20000;
  StringColumnBuilder text;
  Float64ColumnBuilder num(DType::Float64);
  for (size_t k = 0; k < rows; ++k) {
    std::string s = "row " + std::to_string(k) + " \"quoted\" \x02 ";
    s.append(30 + k % 50, 'x');
    text.append(s);
    // Eighths are exact in binary, so the parsed numbers can be compared with == further down.
    num.append(static_cast<double>(k) / 8);
  }
  DataFrame f = frame_of({"text", "num"}, {text.finish(), num.finish()});
  // The cast is needed because a bare nullptr and a Json pointer in one braced list have no common
  // type to deduce.
  for (const Json* config : {static_cast<const Json*>(nullptr), &kPretty}) {
    ReportHandle report("s");
    RecordingSink sink;
    ASSERT_TRUE(JsonWriter().write(f, sink, WriteContext{report, options_of(config)}).ok());
    ASSERT_GT(sink.writes.size(), 2u) << "a document of several MiB goes out in more than one piece";
    // The extra 200 bytes let a piece run past 1 MiB by the row that filled it. The longest text
    // here has 100 characters before escaping, so one row fits in that margin in either layout.
    for (const auto& w : sink.writes) EXPECT_LT(w.size(), (1u << 20) + 200);
    Json parsed = Json::parse(sink.data);
    ASSERT_EQ(parsed.size(), rows);
    // The first, a middle and the last row, together with the row count, would show a row lost,
    // repeated or cut where two pieces meet.
    for (size_t k : {size_t{0}, size_t{12345}, rows - 1}) {
      const Json& row = parsed[k];
      EXPECT_EQ(row["text"].get<std::string>(), f.column(0)->string_at(k));
      if (config) {
        EXPECT_EQ(std::stod(row["num"].get<std::string>()), static_cast<double>(k) / 8);
      } else {
        EXPECT_EQ(row["num"].get<double>(), static_cast<double>(k) / 8);
      }
    }
  }
}

// Whatever bytes a frame holds, the document is UTF-8 that strict parsers accept: each ill-formed
// sequence becomes U+FFFD, in values, in nested values and in names; well-formed text is unchanged.
TEST(JsonWriter, IllFormedUtf8NeverReachesTheDocument) {
  // "\xD0" then "\xB6": together the bytes of "ж", each value alone ill-formed.
  const ColumnPtr bad = make_string_column({"ok ё", "a\xFF\xFE" "b", "\xD0", "\xB6", std::nullopt});
  // Well-formed text sits beside the broken cells, including a real "ж" and a four-byte character,
  // to show that the repair leaves neighbouring values alone.
  const ColumnPtr good = make_string_column({"ж", "✓", "x", "\"q\"", "😀"});
  // Only row 0 has an item; the repeated offset 1 makes the other rows empty lists. The byte C0
  // can never occur in UTF-8, so the nested text needs repair as well.
  auto items = make_list_column({0, 1, 1, 1, 1, 1}, make_string_column({"l\xC0"}));
  ASSERT_TRUE(items.ok());
  const DataFrame f = frame_of({"bad\xFF", "good", "list"}, {bad, good, *items});
  for (const Json* config : {static_cast<const Json*>(nullptr), &kPretty}) {
    SCOPED_TRACE(config ? "pretty" : "compact");
    const std::string doc = write_json(f, config);
    EXPECT_EQ(test::python_reads_strictly(doc, /*as_json=*/true), 0) << doc;
    const Json parsed = Json::parse(doc);  // nlohmann refuses ill-formed UTF-8 too
    ASSERT_EQ(parsed.size(), 5u);
    // Each bad byte is replaced by itself, so FF FE gives two marks. Rows 2 and 3 require a check
    // value by value: D0 and B6 taken together across the two cells would pass as a valid "ж".
    const std::vector<std::string> want = {"ok ё", "a\uFFFD\uFFFD" "b", "\uFFFD", "\uFFFD"};
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(parsed[k]["bad\uFFFD"].get<std::string>(), want[k]) << k;
    EXPECT_EQ(parsed[4]["good"].get<std::string>(), "😀");
    EXPECT_EQ(parsed[3]["good"].get<std::string>(), "\"q\"");
    const Json& list = parsed[0]["list"];
    // The pretty layout holds the nested value's JSON text as a string.
    EXPECT_EQ(config ? list.get<std::string>() : list.dump(), "[\"l\uFFFD\"]");
  }
}

TEST(JsonWriter, SinkFailureEndsTheWriteWithItsText) {
  DataFrame f = frame_of({"a"}, {make_int64_column({1})});
  ReportHandle report("s");
  // The sink refuses the first write with this text, which has to come back from the writer
  // unchanged.
  RecordingSink sink(1, "No space left on device (os error 28)");
  Status st = JsonWriter().write(f, sink, WriteContext{report, nullptr});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "No space left on device (os error 28)");
  SheetReport snap = report.snapshot();
  // The stage is recorded even when the write fails, while the log holds just the starting line.
  EXPECT_EQ(snap.stages.size(), 1u);
  EXPECT_EQ(snap.logs.size(), 1u) << "no completion line after a failure";
}

TEST(JsonWriter, AliasEntryWritesTheSameBytes) {
  const FormatWriter* json = writer_by_name("json");
  // The lookup ignores case: "JSONB" finds the entry whose own name is "jsonb".
  const FormatWriter* jsonb = writer_by_name("JSONB");
  ASSERT_NE(json, nullptr);
  ASSERT_NE(jsonb, nullptr);
  EXPECT_EQ(jsonb->name(), "jsonb");
  DataFrame f = all_types();
  for (const Json* config : {static_cast<const Json*>(nullptr), &kPretty}) {
    ReportHandle report("s");
    RecordingSink a, b;
    ASSERT_TRUE(json->write(f, a, WriteContext{report, options_of(config)}).ok());
    ASSERT_TRUE(jsonb->write(f, b, WriteContext{report, options_of(config)}).ok());
    EXPECT_EQ(a.data, b.data);
    // write_json parses the options afresh, so this also ties the registry entry to a JsonWriter
    // created directly.
    EXPECT_EQ(a.data, write_json(f, config));
  }
}

// The digits of a number text without sign, point, exponent and leading or trailing zeros.
std::string significant_digits(const std::string& text) {
  std::string d;
  for (char ch : text) {
    // Digits after the "e" belong to the exponent. Zeros are skipped until the first other digit
    // and trimmed at the end, so "16777216.0" and "1.6777216e+07" both give 16777216, and zero
    // gives an empty text in any notation.
    if (ch == 'e') break;
    if (ch >= '0' && ch <= '9' && !(ch == '0' && d.empty())) d += ch;
  }
  while (!d.empty() && d.back() == '0') d.pop_back();
  return d;
}

TEST(Float32Text, ShortestFormReadsBackAsTheSameFloat) {
  struct Case {
    float v;
    const char* text;
  };
  // The edges are chosen on purpose: the largest float, the smallest one above zero, whose
  // shortest text is 1e-45, and negative zero, which must keep its sign.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {16777216.0f, "16777216.0"},
      {1e-7f, "1e-7"},
      {0.3f, "0.3"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-2.5f, "-2.5"},
      {-0.0f, "-0.0"},
  };
  for (const Case& c : cases) {
    std::string s;
    append_float32_shortest(s, c.v, true);
    EXPECT_EQ(s, c.text);
  }
  // A spread of bit patterns over the whole range: the text parses back to the same float and
  // carries exactly the float's own shortest digits.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65521) {
    // The loop counter has 64 bits because a 32-bit one would wrap round before passing the upper
    // bound and never stop. The odd step varies the low bits as well as the high ones over some
    // 65,500 patterns.
    const uint32_t b32 = static_cast<uint32_t>(bits);
    float v;
    std::memcpy(&v, &b32, sizeof v);
    // Infinities and NaN have no digits to compare.
    if (!std::isfinite(v)) continue;
    std::string s;
    append_float32_shortest(s, v, false);
    float back = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << s;
    // Comparing the bytes is stricter than ==, which takes 0.0 and -0.0 for equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
    char own[32];
    // Without a precision, to_chars gives the shortest digits that read back as the same float.
    // Its notation may differ from the writer's, so only the significant digits are compared; this
    // would catch a float widened to double, where 0.1f turns into 0.10000000149011612.
    auto r = std::to_chars(own, own + sizeof own, v, std::chars_format::scientific);
    EXPECT_EQ(significant_digits(s), significant_digits(std::string(own, r.ptr))) << s;
  }
}

}  // namespace
}  // namespace gw
