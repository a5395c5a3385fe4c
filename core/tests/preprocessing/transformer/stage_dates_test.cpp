// Date detection stage: rule choice by hint, sample and dirty auto-detection, fallback formats, the
// error column, Russian month names and values embedded in longer text.
#include "preprocessing/transformer/date_parsing.h"

#include "frame/value_text.h"
#include "tf_test_util.h"

namespace gw {
namespace {

using testing_tf::frame_of;
using testing_tf::has_log;
using testing_tf::make_transformer;
using testing_tf::StageRun;
using testing_tf::texts;

// Checks parse() value by value, then convert() on a small column, where failures have to land in
// a separate errors column.
TEST(DateColumnParser, FormatsFallbacksAndEmbeddedValues) {
  // The list is in order of preference: the first format is the main one and the other two are
  // fallbacks. The flag false asks for plain dates; the parser below passes true and gets a
  // Datetime column.
  DateColumnParser p({"%d.%m.%Y", "%Y-%m-%d", "%d %B %Y"}, false);
  // A failed parse is turned into "<null>", so matches and misses can be compared as plain texts.
  auto days = [&](const char* s) -> std::string {
    auto v = p.parse(s);
    if (!v) return "<null>";
    std::string out;
    append_date_iso(out, static_cast<int32_t>(*v));
    return out;
  };
  EXPECT_EQ(days("05.03.2024"), "2024-03-05");
  EXPECT_EQ(days("2024-03-05"), "2024-03-05");   // first fallback
  EXPECT_EQ(days("5 марта 2024"), "2024-03-05");  // Russian genitive month name
  // The nominative form in capitals has to work as well as the genitive above, so neither letter
  // case nor grammatical form may decide the match.
  EXPECT_EQ(days("5 МАРТ 2024"), "2024-03-05");
  EXPECT_EQ(days("05.03.2024 г."), "2024-03-05");  // the format may match a part of the text
  EXPECT_EQ(days("Дата: 01.12.2023"), "2023-12-01");
  // The text fits "%d.%m.%Y" in shape, so a check against the calendar has to reject it; rolling
  // the extra days over would give 2 March.
  EXPECT_EQ(days("31.02.2024"), "<null>");
  EXPECT_EQ(days("abc"), "<null>");

  DateColumnParser t({"%d.%m.%Y %H:%M:%S"}, true);
  // One repeated value, one text that is no date and one null: the three outcomes convert() has to
  // tell apart.
  auto col = make_string_column({"05.03.2024 10:20:30", "05.03.2024 10:20:30", "x", std::nullopt});
  DateColumnParser::Converted c = t.convert(*col);
  ASSERT_EQ(c.values->dtype(), DType::Datetime);
  EXPECT_EQ(value_text(*c.values, 0), "2024-03-05T10:20:30");
  EXPECT_TRUE(c.values->is_null(2));
  EXPECT_EQ(c.errors->string_at(2), "x");
  // A null cell is missing, not wrong, so it leaves no error text. An error marks a cell that had
  // text and could not be converted.
  EXPECT_TRUE(c.errors->is_null(3));
}

// The column conversion in row blocks on several threads gives, row for row, what parse() gives:
// values, nulls and the "_errors" texts, for dates and date-times alike.
TEST(DateColumnParser, BlocksGiveWhatParseGives) {
  // The texts mix good dates, impossible days, blank cells and a null. For the date-time parser
  // below, a bare date such as "2024-03-05" is a failure, so both parsers meet values and errors.
  const std::vector<std::optional<std::string>> texts_in = {
      "05.03.2024", "2024-03-05", "05.03.2024 г.", "31.02.2024", "", "  ", "завтра", std::nullopt,
      "5 марта 2024", "01.01.1900", "29.02.2023", "05.03.2024 10:11:12", "99.99.9999", "12.12.2012"};
  std::vector<std::optional<std::string>> cells;
  // 14 texts repeated 40 times give 560 rows, so the same text turns up at many different places
  // in the column.
  for (size_t r = 0; r < 40; ++r) cells.insert(cells.end(), texts_in.begin(), texts_in.end());
  const ColumnPtr col = make_string_column(cells);
  const DateColumnParser dates({"%d.%m.%Y", "%Y-%m-%d", "%d %B %Y"}, false);
  const DateColumnParser stamps({"%d.%m.%Y %H:%M:%S", "%Y-%m-%d %H:%M"}, true);
  for (const DateColumnParser* parser : {&dates, &stamps}) {
    for (const tf::RowBlockOptions blocks : {tf::RowBlockOptions{8, 1}, tf::RowBlockOptions{5, 4}}) {
      const DateColumnParser::Converted c = parser->convert(*col, blocks);
      ASSERT_EQ(c.values->size(), col->size());
      size_t parsed = 0;
      for (size_t i = 0; i < col->size(); ++i) {
        SCOPED_TRACE(i);
        // Nulls are settled first because there is no text to hand to parse(); both output columns
        // must be null there.
        if (col->is_null(i)) {
          EXPECT_TRUE(c.values->is_null(i));
          EXPECT_TRUE(c.errors->is_null(i));
          continue;
        }
        const std::optional<int64_t> want = parser->parse(col->string_at(i));
        // An ASSERT, because the value read below means something just where the row is valid.
        ASSERT_EQ(c.values->is_valid(i), want.has_value());
        if (want) {
          ++parsed;
          EXPECT_EQ(c.values->int_at(i), *want);
          EXPECT_TRUE(c.errors->is_null(i));
        } else {
          ASSERT_TRUE(c.errors->is_valid(i));
          // The error keeps the cell exactly as it came: a cell of two blanks is recorded as two
          // blanks, not trimmed to nothing.
          EXPECT_EQ(c.errors->string_at(i), col->string_at(i));
        }
      }
      // Keeps the loop from passing emptily: if parse() rejected every text, the comparisons above
      // would still agree.
      EXPECT_GT(parsed, 0u);
    }
  }
}

// Rules are numbered from 0, so with six of them the hint 7 is past the last one, #5. The stage
// must warn and choose from the sample instead of failing, and '%Y-%m-%d' wins with two of the
// three values.
TEST(DateDetectionStage, HintOutOfRangeFallsBackToSample) {
  StageRun run{make_transformer("{}")};  // the six built-in rules
  run.kinds = {ColumnKind::Date};
  run.date_hints = RuleHints{7};
  const DataFrame f = frame_of({"d"}, {make_string_column({"2024-01-05", "2024-02-06", "31.02.2024"})});
  auto out = tf::detect_date_columns(run.context(f), f);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(has_log(run.report, LogLevel::Warn,
                      "Column 'd': date rule #7 is out of range (6 rules) — choosing format by sample (CORE-0025)"));
  EXPECT_TRUE(has_log(run.report, LogLevel::Info, "Column 'd' → Date using format '%Y-%m-%d' (rule #1)"));
  EXPECT_EQ(out->column("d")->dtype(), DType::Date);
  // "%d.%m.%Y" is a fallback of the same class: the third value names no real day and stays an error.
  EXPECT_EQ(texts(*out, "d"), (std::vector<std::string>{"2024-01-05", "2024-02-06", "<null>"}));
  EXPECT_EQ(texts(*out, "d_errors"), (std::vector<std::string>{"<null>", "<null>", "31.02.2024"}));
  EXPECT_TRUE(has_log(run.report, LogLevel::Debug, "Column 'd': date fallback formats enabled (2)"));
  EXPECT_TRUE(has_log(run.report, LogLevel::Info, "Date detection complete: processed 1 columns"));
}

// There is one hint for three columns: "a" has a hint that contradicts its data, "b" has the Date
// kind but no hint, and "c" looks like a date but is declared as text.
TEST(DateDetectionStage, HintThatMatchesNothingAndKindsWithoutHints) {
  StageRun run{make_transformer("{}")};
  run.kinds = {ColumnKind::Date, ColumnKind::Date, ColumnKind::String};
  run.date_hints = RuleHints{0};
  const DataFrame f = frame_of({"a", "b", "c"}, {make_string_column({"2024-01-05"}), make_string_column({"hello"}),
                                                 make_string_column({"05.01.2024"})});
  auto out = tf::detect_date_columns(run.context(f), f);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(has_log(run.report, LogLevel::Warn,
                      "Column 'a': date rule #0 ('(?i)^[\\s\\u00A0]*\\d{1,2}\\.\\d{1,2}\\.\\d{4}[\\s\\u00A0]*$') does "
                      "not match any value — rule lists diverged, choosing format by sample (CORE-0025)"));
  EXPECT_EQ(out->column("a")->dtype(), DType::Date);
  EXPECT_EQ(out->column("b")->dtype(), DType::String);  // Date kind, no rule matches: stays text
  EXPECT_EQ(out->column("c")->dtype(), DType::String);  // String kind, auto_detect off
}

// No kinds are set, so the date column can be found through auto_detect alone.
TEST(DateDetectionStage, DirtyAutoDetectAndTimeClassFallbacks) {
  StageRun run{make_transformer(R"({"transform":{"auto_detect":true,
      "date_formats":["%Y","%d.%m.%Y %H:%M:%S","%d.%m.%Y","%Y-%m-%d %H:%M:%S"]}})")};
  const DataFrame f = frame_of(
      {"when", "other"},
      {make_string_column({"05.03.2024 10:00:00", "06.03.2024 11:00:00", "2024-03-07 12:00:00", "x", std::nullopt}),
       make_string_column({"a", "b", "c", "d", "e"})});
  auto out = tf::detect_date_columns(run.context(f), f);
  ASSERT_TRUE(out.ok());
  // The null is left out of the total, and matches are counted for the chosen format alone: two of
  // the four present values, 50 %. The third value has the other format and "x" has none.
  EXPECT_TRUE(has_log(run.report, LogLevel::Debug, "Column 'when' auto-detected as dirty Date (matched 2/4 = 50%)"));
  EXPECT_TRUE(has_log(run.report, LogLevel::Info,
                      "Column 'when' → Date using format '%d.%m.%Y %H:%M:%S' (rule #1) [dirty auto-detect]"));
  // Of the three remaining formats, '%Y-%m-%d %H:%M:%S' is the one that also carries a time. '%Y'
  // and '%d.%m.%Y' belong to another class and are not tried.
  EXPECT_TRUE(has_log(run.report, LogLevel::Debug, "Column 'when': date fallback formats enabled (1)"));
  // The third value was not among the matches counted above; it is converted through the fallback.
  EXPECT_EQ(texts(*out, "when"),
            (std::vector<std::string>{"2024-03-05T10:00:00", "2024-03-06T11:00:00", "2024-03-07T12:00:00", "<null>",
                                      "<null>"}));
  EXPECT_EQ(out->column("other")->dtype(), DType::String);
}

}  // namespace
}  // namespace gw
