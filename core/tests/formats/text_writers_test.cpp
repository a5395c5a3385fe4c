// The "xml", "xml1c", "csv" and "json1c" writers: exact bytes for each column type, nulls and empty
// frames, their options and fallbacks, escaping and the safe forms for hostile data (characters XML
// cannot hold, invalid element names, formula-looking CSV texts), their log lines and stages, and
// sink failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "formats/writers/csv_writer.h"
#include "formats/writers/json1c_writer.h"
#include "formats/writers/registry.h"
#include "formats/writers/xml1c_writer.h"
#include "formats/writers/xml_writer.h"
#include "frame/builder.h"
#include "support/writer_fixture.h"

namespace gw {
namespace {

using test::frame_of;
using test::RecordingSink;

constexpr int64_t kUs = 1'000'000;
// 86,400,000,000 microseconds; a day number times this gives the datetime of that day's midnight.
constexpr int64_t kDayUs = 86'400 * kUs;
// Days since 1970-01-01, the unit of date columns.
constexpr int32_t kMar1 = 19783;  // 2024-03-01

// Writes `f` with `writer`; the bytes, and the section's report in `report_out`.
std::string render(const FormatWriter& writer, const DataFrame& f, const char* config_json = nullptr,
                   SheetReport* report_out = nullptr) {
  // The checks inside are non-fatal, so a failed write still returns whatever bytes reached the
  // sink.
  ReportHandle report("sheet_0");
  const Json config = config_json ? Json::parse(config_json) : Json();
  RecordingSink sink;
  const WriteOptions options = parse_job_options(&config).write;
  // Without a config the writer gets null options rather than an empty set, which is the path that
  // uses its built-in defaults.
  const Status st = writer.write(f, sink, WriteContext{report, config_json ? &options : nullptr});
  EXPECT_TRUE(st.ok()) << st.error().message();
  // The snapshot is taken after the write, when the closing log line and the stage are already
  // recorded.
  if (report_out) *report_out = report.snapshot();
  return sink.data;
}

// The level and the whole message must match; a message that merely contains the text does not
// count.
bool has_log(const SheetReport& r, LogLevel level, const std::string& msg) {
  for (const auto& e : r.logs) {
    if (e.level == level && e.msg == msg) return true;
  }
  return false;
}

// Values are microseconds since 1970 and may be negative.
ColumnPtr datetime_column(std::vector<std::optional<int64_t>> micros) {
  return make_fixed_column<int64_t>(DType::Datetime, micros);
}

// ----------------------------------------------------------------------------------------------------
// XML

TEST(XmlWriter, LayoutNullsAndEmptyFrames) {
  // A null still gets its element, only with nothing inside, so each row has the same children.
  // The document ends right after the closing root tag, without a newline.
  DataFrame f = frame_of({"a", "b"}, {make_int64_column({1, 2}), make_string_column({"x", std::nullopt})});
  SheetReport rep;
  EXPECT_EQ(render(XmlWriter(), f, nullptr, &rep),
            "<dataset>\n    <row>\n        <a>1</a>\n        <b>x</b>\n    </row>\n"
            "    <row>\n        <a>2</a>\n        <b></b>\n    </row>\n</dataset>");
  EXPECT_TRUE(has_log(rep, LogLevel::Debug, "Starting XML serialization of 2 rows"));
  EXPECT_TRUE(has_log(rep, LogLevel::Debug, "XML serialization completed"));
  ASSERT_EQ(rep.stages.size(), 1u);
  EXPECT_EQ(rep.stages[0].name, "Write:XML generation");

  // A frame with columns but no rows and a frame without columns both give just the root, with a
  // line break between its tags.
  EXPECT_EQ(render(XmlWriter(), frame_of({"a"}, {make_int64_column({})})), "<dataset>\n</dataset>");
  EXPECT_EQ(render(XmlWriter(), DataFrame()), "<dataset>\n</dataset>");
}

TEST(XmlWriter, RootAndRowNameOptions) {
  // With no rows the row name does not show in the output, so the cases below check the root and
  // the warnings.
  const DataFrame f = frame_of({"a"}, {make_int64_column({})});
  struct Case {
    const char* options;
    const char* expect;
    const char* warn;  // the WARN line, or null for none
  };
  // Spaces around a name are trimmed. A blank name or a value that is not text falls back to the
  // default silently, while a non-blank invalid name falls back with one warning that quotes the
  // value in escaped form. A colon is accepted in this option, although column names have it
  // replaced.
  const Case cases[] = {
      {R"({"xml_root":"  items  "})", "<items>\n</items>", nullptr},
      {R"({"xml_root":"ns:data"})", "<ns:data>\n</ns:data>", nullptr},
      {R"({"xml_root":"Данные","xml_row":"Строка"})", "<Данные>\n</Данные>", nullptr},
      {R"({"xml_root":"\t"})", "<dataset>\n</dataset>", nullptr},
      {R"({"xml_row":5})", "<dataset>\n</dataset>", nullptr},
      {R"({"xml_root":"1st"})", "<dataset>\n</dataset>",
       "[WRITE] write.options.xml_root = \"1st\" не является корректным именем XML-тега; используется значение по "
       "умолчанию \"dataset\""},
      {R"({"xml_root":"my root"})", "<dataset>\n</dataset>",
       "[WRITE] write.options.xml_root = \"my root\" не является корректным именем XML-тега; используется значение "
       "по умолчанию \"dataset\""},
      {R"({"xml_root":"a\"b\\c\nd"})", "<dataset>\n</dataset>",
       "[WRITE] write.options.xml_root = \"a\\\"b\\\\c\\nd\" не является корректным именем XML-тега; используется "
       "значение по умолчанию \"dataset\""},
      // A letter the XML name rules do not take first (MICRO SIGN) would break the document.
      {R"({"xml_root":"µ"})", "<dataset>\n</dataset>",
       "[WRITE] write.options.xml_root = \"µ\" не является корректным именем XML-тега; используется значение по "
       "умолчанию \"dataset\""},
  };
  for (const Case& c : cases) {
    const std::string config = std::string(R"({"write":{"options":)") + c.options + "}}";
    SheetReport rep;
    EXPECT_EQ(render(XmlWriter(), f, config.c_str(), &rep), c.expect) << c.options;
    size_t warns = 0;
    // Each comparison adds 0 or 1, so this counts the warnings; the check below wants exactly one,
    // not just some.
    for (const auto& e : rep.logs) warns += e.level == LogLevel::Warn;
    EXPECT_EQ(warns, c.warn ? 1u : 0u) << c.options;
    if (c.warn) {
      EXPECT_TRUE(has_log(rep, LogLevel::Warn, c.warn)) << c.options;
    }
  }
  // One row is needed for the configured row name to appear at all.
  DataFrame one = frame_of({"a"}, {make_int64_column({1})});
  EXPECT_EQ(render(XmlWriter(), one, R"({"write":{"options":{"xml_row":"item"}}})"),
            "<dataset>\n    <item>\n        <a>1</a>\n    </item>\n</dataset>");
}

TEST(XmlWriter, ValuesAreEscapedAndTypedColumnsUseTheirTextForms) {
  // 37230 seconds are 10:20:30, and the extra 5 microseconds appear as .000005. This writer puts a
  // space between date and time, where the CSV and 1C writers use a T. NaN is a value and is
  // written as text, whereas a null leaves the element empty. Both quote characters are escaped
  // although this is element text.
  DataFrame f = frame_of(
      {"t", "d", "b", "x", "f"},
      {make_string_column({"A&B <1> 'q' \"w\"", "tab\there\nline"}), make_date_column({kMar1, std::nullopt}),
       make_bool_column({true, false}), datetime_column({kMar1 * kDayUs + 37230 * kUs + 5, std::nullopt}),
       make_float64_column({2.0, std::nan("")})});
  EXPECT_EQ(render(XmlWriter(), f),
            "<dataset>\n    <row>\n        <t>A&amp;B &lt;1&gt; &apos;q&apos; &quot;w&quot;</t>\n"
            "        <d>2024-03-01</d>\n        <b>true</b>\n        <x>2024-03-01 10:20:30.000005</x>\n"
            "        <f>2.0</f>\n    </row>\n    <row>\n        <t>tab\there\nline</t>\n        <d></d>\n"
            "        <b>false</b>\n        <x></x>\n        <f>NaN</f>\n    </row>\n</dataset>");
}

TEST(XmlWriter, HostileNamesAndCharactersStayWellFormed) {
  // Controls XML 1.0 forbids, U+FFFE and bytes that are not UTF-8 become U+FFFD; tab, LF, CR and all
  // other characters stay.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Strings with control characters that could end a literal early are built with an explicit
  // length; without it the NUL case would be an empty string. Each invalid byte gets its own
  // U+FFFD, so 0xFF 0xFE gives two, while the three bytes that encode U+FFFE form one character
  // and give one.
  const Case cells[] = {
      {std::string("a\x01z", 3), "a" + r + "z"},
      {std::string("\x00", 1), r},
      {"bell\x07\x1F", "bell" + r + r},
      {"\xFF\xFEx", r + r + "x"},
      {"\xEF\xBF\xBE", r},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "Привет"},
      {"\xD0", r},  // a sequence cut short
      {"ok\r\n", "ok&#13;\n"},  // a raw CR would reach every reader as LF
      {"\xF0\x9F\x98\x80", "😀"},
  };
  for (const Case& c : cells) {
    DataFrame f = frame_of({"v"}, {make_string_column({c.in})});
    EXPECT_EQ(render(XmlWriter(), f), "<dataset>\n    <row>\n        <v>" + c.out + "</v>\n    </row>\n</dataset>")
        << c.out;
    // The 1C writer must give the same cell text. Only the row is searched for, because the head
    // of that document is long and is checked in its own tests.
    EXPECT_EQ(render(Xml1cWriter(), f).find("<row><Value>" + c.out + "</Value></row>") != std::string::npos, true)
        << c.out;
  }

  // Column names become valid element names, each change logged.
  const std::pair<const char*, const char*> names[] = {
      {"1st col", "_1st_col"}, {"a:b", "a_b"}, {"x<y>", "x_y_"}, {"", "_"}, {"-x", "_-x"}, {"Сумма", "Сумма"},
      {"ok_name", "ok_name"}, {"Сумма€", "Сумма_"}, {"a\u00B7b", "a\u00B7b"}, {"\u2070x", "_x"}};
  // Each character not accepted in a name becomes one underscore, whatever its length in bytes:
  // the euro sign gives one. A character that is accepted but may not come first stays and gets an
  // underscore in front, as in "_1st_col" and "_-x". The middle dot stays because it is not the
  // first character.
  for (auto [name, element] : names) {
    DataFrame f = frame_of({name}, {make_int64_column({7})});
    SheetReport rep;
    EXPECT_EQ(render(XmlWriter(), f, nullptr, &rep),
              std::string("<dataset>\n    <row>\n        <") + element + ">7</" + element + ">\n    </row>\n</dataset>")
        << name;
    bool warned = false;
    for (const auto& e : rep.logs) warned |= e.level == LogLevel::Warn;
    // A warning must appear exactly when the name was changed, so names that pass through
    // unaltered stay silent.
    EXPECT_EQ(warned, std::string(name) != element) << name;
  }
}

// ----------------------------------------------------------------------------------------------------
// 1C XML

constexpr std::string_view kRoot =
    "<ValueTable xmlns=\"http://v8.1c.ru/8.1/data/core\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"ValueTable\">";

// The caller passes the name already escaped. The declaration is the same for each column dtype,
// because this writer declares all of them as strings without a length.
std::string column_decl(std::string_view escaped_name) {
  return "<column><Name xsi:type=\"xs:string\">" + std::string(escaped_name) +
         "</Name><ValueType><Type>xs:string</Type><StringQualifiers/></ValueType></column>";
}

TEST(Xml1cWriter, DocumentLayout) {
  SheetReport rep;
  // Unlike the plain XML writer, this one puts no line breaks or indentation between elements.
  EXPECT_EQ(render(Xml1cWriter(), frame_of({"a"}, {make_string_column({"x<y"})}), nullptr, &rep),
            std::string(kRoot) + column_decl("a") + "<row><Value>x&lt;y</Value></row></ValueTable>");
  EXPECT_TRUE(has_log(rep, LogLevel::Debug, "Starting 1C XML serialization of 1 rows"));
  EXPECT_TRUE(has_log(rep, LogLevel::Debug, "1C XML serialization completed"));
  ASSERT_EQ(rep.stages.size(), 1u);
  EXPECT_EQ(rep.stages[0].name, "Writer: 1C XML Generation (optimized)");

  EXPECT_EQ(render(Xml1cWriter(), DataFrame()), std::string(kRoot) + "</ValueTable>");
  // Columns are declared even when there are no rows, so the receiver still gets the table's
  // structure.
  EXPECT_EQ(render(Xml1cWriter(), frame_of({"a", "b"}, {make_int64_column({}), make_string_column({})})),
            std::string(kRoot) + column_decl("a") + column_decl("b") + "</ValueTable>");
}

TEST(Xml1cWriter, EveryColumnIsTextInItsTextForm) {
  // Datetimes are cut to whole seconds: 999,000 microseconds after 10:20:30 are dropped. One
  // microsecond before 1970 must give 1969-12-31T23:59:59, so the cut goes down to the earlier
  // second; cutting towards zero would give 1970-01-01T00:00:00.
  DataFrame f = frame_of({"A&B", "q\"", "n", "d", "dt", "s"},
                         {make_bool_column({true, std::nullopt}), make_int64_column({12, -3}),
                          make_float64_column({1.5, std::numeric_limits<double>::infinity()}),
                          make_date_column({kMar1, std::nullopt}),
                          datetime_column({kMar1 * kDayUs + 37230 * kUs + 999'000, -1}),
                          make_string_column({"it's", "two\nlines"})});
  // Cells carry no column name and are matched by position, so a null must still write an empty
  // Value or the later cells would shift to the left.
  EXPECT_EQ(render(Xml1cWriter(), f),
            std::string(kRoot) + column_decl("A&amp;B") + column_decl("q&quot;") + column_decl("n") +
                column_decl("d") + column_decl("dt") + column_decl("s") +
                "<row><Value>true</Value><Value>12</Value><Value>1.5</Value><Value>2024-03-01</Value>"
                "<Value>2024-03-01T10:20:30</Value><Value>it&apos;s</Value></row>"
                "<row><Value></Value><Value>-3</Value><Value>inf</Value><Value></Value>"
                "<Value>1969-12-31T23:59:59</Value><Value>two\nlines</Value></row></ValueTable>");
}

// ----------------------------------------------------------------------------------------------------
// CSV

std::string csv_config(const char* options) { return std::string(R"({"write":{"options":)") + options + "}}"; }

TEST(CsvWriter, DefaultsTypesAndEmptyFrames) {
  // 8 hours and 5 minutes after midnight give 08:05:00, and the fraction is written with six
  // digits even when it is zero. A null of any type used here leaves its field empty, which is why
  // the second row starts with two separators.
  DataFrame f = frame_of({"name", "qty", "price", "day", "at", "ok"},
                         {make_string_column({"apple", std::nullopt}), make_int64_column({3, std::nullopt}),
                          make_float64_column({1.5, 2.0}), make_date_column({kMar1, std::nullopt}),
                          datetime_column({kMar1 * kDayUs + 8 * 3600 * kUs + 5 * 60 * kUs, std::nullopt}),
                          make_bool_column({true, false})});
  SheetReport rep;
  EXPECT_EQ(render(CsvWriter(), f, nullptr, &rep),
            "name;qty;price;day;at;ok\napple;3;1.5;2024-03-01;2024-03-01T08:05:00.000000;true\n;;2.0;;;false\n");
  EXPECT_TRUE(has_log(rep, LogLevel::Debug, "Starting CSV serialization of 2 rows"));
  EXPECT_TRUE(has_log(rep, LogLevel::Debug, "CSV serialization completed"));
  EXPECT_EQ(rep.stages.at(0).name, "Write:CSV generation");

  DataFrame none = frame_of({"a", "b"}, {make_int64_column({}), make_int64_column({})});
  // The header does not depend on there being rows.
  EXPECT_EQ(render(CsvWriter(), none), "a;b\n");
  EXPECT_EQ(render(CsvWriter(), none, csv_config(R"({"csv_has_header":false})").c_str()), "");
  // The text "false" is not a JSON boolean, so the option is ignored and the header stays.
  EXPECT_EQ(render(CsvWriter(), none, csv_config(R"({"csv_has_header":"false"})").c_str()), "a;b\n");
}

TEST(CsvWriter, SeparatorOption) {
  DataFrame f = frame_of({"a", "b"}, {make_int64_column({1}), make_bool_column({true})});
  // Only the first byte of the option is used, so "||" acts as "|". A character outside ASCII and
  // a number fall back to the semicolon silently. A quote, LF or CR would clash with the quoting
  // and row ends, so these fall back with a warning.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"csv_delimiter":"\t"})", "a\tb\n1\ttrue\n"},
      {R"({"csv_delimiter":"|"})", "a|b\n1|true\n"},
      {R"({"csv_delimiter":"||"})", "a|b\n1|true\n"},
      {R"({"csv_delimiter":","})", "a,b\n1,true\n"},
      // The word tab gives the letter t, which the boolean's text holds: that field is quoted.
      {R"({"csv_delimiter":"tab"})", "atb\n1t\"true\"\n"},
      {R"({"csv_delimiter":"€"})", "a;b\n1;true\n"},
      {R"({"csv_delimiter":""})", "a;b\n1;true\n"},
      {R"({"csv_delimiter":44})", "a;b\n1;true\n"},
      {R"({"csv_delimiter":"\""})", "a;b\n1;true\n"},
      {R"({"csv_delimiter":"\n"})", "a;b\n1;true\n"},
      {R"({"csv_delimiter":"\r"})", "a;b\n1;true\n"},
  };
  for (auto [options, expect] : cases) {
    SheetReport rep;
    EXPECT_EQ(render(CsvWriter(), f, csv_config(options).c_str(), &rep), expect) << options;
    // The options are raw JSON text, so the search is for the backslash and the letter as spelled
    // there, not for the control character itself.
    const bool refused = std::string(options).find(R"("\")") != std::string::npos ||
                         std::string(options).find(R"("\n")") != std::string::npos ||
                         std::string(options).find(R"("\r")") != std::string::npos;
    bool warned = false;
    for (const auto& e : rep.logs) warned |= e.level == LogLevel::Warn;
    EXPECT_EQ(warned, refused) << options;
  }
  // A separator the number texts use quotes those fields.
  DataFrame nums = frame_of({"x"}, {make_float64_column({1.5, 2.0})});
  // Quoting is decided on the text of the field, so numbers get quotes as well once the separator
  // occurs in them.
  EXPECT_EQ(render(CsvWriter(), nums, csv_config(R"({"csv_delimiter":"."})").c_str()), "x\n\"1.5\"\n\"2.0\"\n");
}

TEST(CsvWriter, QuotingAndTextsThatStartLikeFormulas) {
  // Texts are their own bytes, whatever they start with; only quoting is added where needed.
  const std::pair<std::optional<std::string>, std::string> cells[] = {
      {"plain", "plain"},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rx", "\"cr\rx\""},
      {"", "\"\""},
      {std::nullopt, ""},
      {"Сумма, руб.", "Сумма, руб."},
      {"=cmd|' /C calc'!A0", "=cmd|' /C calc'!A0"},
      {"=1;2", "\"=1;2\""},
      {"@home", "@home"},
      {"+7 (495) 123-45-67", "+7 (495) 123-45-67"},
      {"-2+3+cmd", "-2+3+cmd"},
      {"\tx", "\tx"},
      {"-5", "-5"},
      {"-", "-"},
      {"'quoted", "'quoted"},
  };
  // The second column keeps a plain negative number next to each text, so a line shows both that
  // the number is left bare and that the separator after a quoted field is in place.
  for (const auto& [in, out] : cells) {
    DataFrame f = frame_of({"v", "n"}, {make_string_column({in}), make_int64_column({-5})});
    // A null text leaves nothing before the separator, and a line break inside quotes does not end
    // the row.
    EXPECT_EQ(render(CsvWriter(), f), "v;n\n" + out + ";-5\n") << out;
  }
  // Header names are text fields too.
  DataFrame f = frame_of({"=x", "a;b"}, {make_int64_column({}), make_int64_column({})});
  EXPECT_EQ(render(CsvWriter(), f), "=x;\"a;b\"\n");
}

// ----------------------------------------------------------------------------------------------------
// 1C JSON

constexpr std::string_view kJsonHead = R"({"#type":"jv8:ValueTable","#value":{"column":)";

// Expected declaration of a text column. The name is inserted as it is, so this helper suits only
// names that need no JSON escaping.
std::string text_decl(std::string_view name, size_t length) {
  return R"({"Name":{"#type":"jxs:string","#value":")" + std::string(name) +
         R"("},"ValueType":{"Type":["{http://www.w3.org/2001/XMLSchema}string"],"StringQualifiers":{"Length":)" +
         std::to_string(length) + R"(,"AllowedLength":"Variable"}}})";
}

TEST(Json1cWriter, EmptyFramesAndLogs) {
  // Guards the expected text itself: 45 bytes of head and 13 bytes of `[],"row":[]}}` make the 58
  // checked below.
  EXPECT_EQ(kJsonHead.size(), 45u);
  SheetReport rep;
  const std::string empty = render(Json1cWriter(), DataFrame(), nullptr, &rep);
  EXPECT_EQ(empty, std::string(kJsonHead) + R"([],"row":[]}})");
  EXPECT_EQ(empty.size(), 58u);
  EXPECT_TRUE(has_log(rep, LogLevel::Debug, "Starting 1C JSON serialization of 0 rows"));
  EXPECT_TRUE(has_log(rep, LogLevel::Debug, "1C JSON serialization completed"));
  EXPECT_EQ(rep.stages.at(0).name, "Writer: 1C JSON Generation (streaming)");

  // A text column without any values is declared with length 1 and not 0.
  EXPECT_EQ(render(Json1cWriter(), frame_of({"a"}, {make_string_column({})})),
            std::string(kJsonHead) + "[" + text_decl("a", 1) + R"(],"row":[]}})");
}

TEST(Json1cWriter, KindsDescriptionsAndCells) {
  // Three rows mix ordinary values, nulls and extremes. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it comes out as 9007199254740992.0. The float 0.1f is widened to double
  // and shows the digits 0.10000000149011612.
  DataFrame f = frame_of(
      {"b", "i", "f32", "f", "t", "d", "dt", "tm"},
      {make_bool_column({true, std::nullopt, false}), make_int64_column({42, 9007199254740993, std::nullopt}),
       make_fixed_column<float>(DType::Float32, std::vector<std::optional<float>>{0.1f, std::nullopt, -0.0f}),
       make_float64_column({std::nan(""), std::numeric_limits<double>::infinity(), 1e16}),
       make_string_column({"Иванов \"И\"\\", std::nullopt, ""}),
       make_date_column({kMar1, std::nullopt, 3'652'059 /* 11969-12-31 */}),
       datetime_column({kMar1 * kDayUs + 37230 * kUs + 999'999, std::nullopt, -1}),
       make_fixed_column<int64_t>(DType::Time, std::vector<std::optional<int64_t>>{6 * 3600 * kUs, std::nullopt,
                                                                                  std::nullopt})});
  // These pieces begin with the quote that closes the column name, so `name + "i" + number_decl`
  // forms one whole declaration. The qualifiers are fixed for integers and floats alike, and cells
  // are not rounded to the two fraction digits stated.
  const std::string number_decl = R"("},"ValueType":{"Type":["{http://www.w3.org/2001/XMLSchema}decimal"],)"
                                  R"("NumberQualifiers":{"Digits":19,"FractionDigits":2,"AllowedSign":"Any"}}})";
  // Date and datetime columns share this declaration, and dates are written with a midnight time
  // to match it.
  const std::string date_decl = R"("},"ValueType":{"Type":["{http://www.w3.org/2001/XMLSchema}dateTime"],)"
                                R"("DateQualifiers":{"DateFractions":"DateTime"}}})";
  const std::string name = R"({"Name":{"#type":"jxs:string","#value":")";
  // Cells hold no JSON null: a missing boolean is false, a missing number 0, a missing text or
  // time an empty string, and a missing date the first day of year 1. NaN and infinity also become
  // 0, while negative zero keeps its sign. A date past year 9999 is capped at 9999-12-31. Length
  // 18 fits both text columns: the name takes 18 bytes before escaping, and a time with nine
  // fraction digits has 18 characters.
  EXPECT_EQ(render(Json1cWriter(), f),
            std::string(kJsonHead) + "[" + name + R"(b"},"ValueType":{"Type":["{http://www.w3.org/2001/XMLSchema}boolean"]}},)" +
                name + "i" + number_decl + "," + name + "f32" + number_decl + "," + name + "f" + number_decl + "," +
                text_decl("t", 18) + "," + name + "d" + date_decl + "," + name + "dt" + date_decl + "," +
                text_decl("tm", 18) + R"(],"row":[)" +
                R"([true,42.0,0.10000000149011612,0,"Иванов \"И\"\\","2024-03-01T00:00:00","2024-03-01T10:20:30","06:00:00.000000000"],)"
                R"([false,9007199254740992.0,0,0,"","0001-01-01T00:00:00","0001-01-01T00:00:00",""],)"
                R"([false,0,-0.0,1e16,"","9999-12-31T00:00:00","1969-12-31T23:59:59",""]]}})");
}

TEST(Json1cWriter, TextLengthIsInBytesAndCapped) {
  // Ten Cyrillic letters take two bytes each and give 20. The lower bound is 1, and 40,000 bytes
  // are capped at 32,768.
  const std::pair<std::vector<std::optional<std::string>>, size_t> cases[] = {
      {{"абвгдежзий"}, 20},
      {{std::nullopt, ""}, 1},
      {{std::string(40000, 'x'), "y"}, 32768},
  };
  for (const auto& [values, length] : cases) {
    const std::string doc = render(Json1cWriter(), frame_of({"c"}, {make_string_column(values)}));
    EXPECT_NE(doc.find(text_decl("c", length)), std::string::npos) << length;
  }
  // The long value is still written whole.
  const std::string doc = render(Json1cWriter(), frame_of({"c"}, {make_string_column({std::string(40000, 'x')})}));
  // The cap applies to the declared length alone; the quotes on both sides of the search text
  // prove that the cell was not cut.
  EXPECT_NE(doc.find("\"" + std::string(40000, 'x') + "\""), std::string::npos);
}

// ----------------------------------------------------------------------------------------------------
// All four

TEST(TextWriters, AliasesWriteTheSameBytesAndSinkFailuresStopTheWrite) {
  DataFrame f = frame_of({"a"}, {make_string_column({"x"})});
  // Only the registry knows the aliases, so both names are looked up there and the bytes compared.
  for (auto [alias, main] : {std::pair{"1c_xml", "xml1c"}, {"1c_json", "json1c"}}) {
    EXPECT_EQ(render(*writer_by_name(alias), f), render(*writer_by_name(main), f)) << alias;
  }
  for (const char* format : {"xml", "xml1c", "csv", "json1c"}) {
    ReportHandle report("sheet_0");
    RecordingSink sink(1, "No space left on device (os error 28)");
    const Status st = writer_by_name(format)->write(f, sink, WriteContext{report, nullptr});
    // A fatal check, because reading the error below makes sense only for a failed status.
    ASSERT_FALSE(st.ok()) << format;
    EXPECT_EQ(st.error().message(), "No space left on device (os error 28)") << format;
    // One recorded write means that the writer stopped at the failure and did not try the sink
    // again.
    EXPECT_EQ(sink.writes.size(), 1u) << format;
    const SheetReport rep = report.snapshot();
    EXPECT_EQ(rep.stages.size(), 1u) << format;  // the stage is timed on the way out
    // The completion line is reserved for successful writes, so a failed one must not log it.
    for (const auto& e : rep.logs) EXPECT_EQ(e.msg.find("completed"), std::string::npos) << format;
  }
}

TEST(TextWriters, LargeFramesAreStreamedInChunks) {
  // Large enough for several chunks in each format. The CSV is the most compact case at about 1.36
  // million bytes, below the 2 MiB bound used further down, yet it must still arrive in more than
  // one write.
  const size_t rows = 60'000;
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<int64_t>> ints;
  for (size_t i = 0; i < rows; ++i) {
    texts.emplace_back("row number " + std::to_string(i));
    ints.emplace_back(static_cast<int64_t>(i));
  }
  DataFrame f = frame_of({"t", "i"}, {make_string_column(texts), make_int64_column(ints)});
  for (const char* format : {"xml", "xml1c", "csv", "json1c"}) {
    ReportHandle report("sheet_0");
    RecordingSink sink;
    ASSERT_TRUE(writer_by_name(format)->write(f, sink, WriteContext{report, nullptr}).ok()) << format;
    EXPECT_GT(sink.writes.size(), 1u) << format;
    // 2 << 20 is 2,097,152 bytes, an upper bound for a single write; without it a writer could
    // collect the whole document in memory and still pass the count check.
    for (const std::string& w : sink.writes) EXPECT_LE(w.size(), 2u << 20) << format;
    // 59999 is the last row, so finding it shows that the final, partly filled chunk was handed
    // over as well.
    EXPECT_NE(sink.data.find("row number 59999"), std::string::npos) << format;
  }
}

}  // namespace
}  // namespace gw
