// Job configuration: the four encodings, decoding rules, the text handed to the core, and the
// validator's refusals with their kinds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "../test_support.h"
#include "jobopts/base64.h"
#include "jobopts/client_json.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"
#include "util/log.h"

namespace {

using namespace gw;
using namespace gw;
using gw::config::Value;
using Kind = jobopts::ConfigError::Kind;

// compressBound gives the worst-case size, so the buffer is large enough for any input. n goes in
// as that capacity and comes back as the real compressed length; without the resize, the unused
// tail of NUL bytes would be base64-encoded along with the stream.
std::string zlibOf(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 9);
  out.resize(n);
  return out;
}

// Each test gets its own directory for preset files, freshly cleared presets and a captured log.
// The ok and refused helpers run the same parse-and-validate call and differ only in which outcome
// they expect, so a test reads as a list of accepted and refused texts.
class JobConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gwtest::reset_config({{"app.default_config_path", Value(dir.path() + "/")}});
    // Presets are picked up by a validation that runs after this reset, which lets a test write
    // its preset files in its own body and still see them applied.
    jobopts::reset_validator_presets_for_tests();
    log::capture_for_tests(true);
  }
  // Presets are dropped again here so that rules read from this test's directory do not reach a
  // test that uses another fixture.
  void TearDown() override {
    log::capture_for_tests(false);
    jobopts::reset_validator_presets_for_tests();
  }
  // Returns the serialised record, or an empty string when the text is refused. The expectation is
  // not fatal, so the test runs on after a failure; a caller comparing two results must first
  // check that one is not empty, because two refusals would compare equal.
  std::string ok(const std::string& text) {
    auto r = jobopts::parse_and_validate_config(text, jobopts::ValidationSettings::from(config::settings()));
    EXPECT_TRUE(r.ok()) << text << " → " << (r.error ? r.error->msg : "");
    return r.ok() ? jobopts::serialize_job_config(r.config) : "";
  }
  // The settings are built from the configuration on every call, so a reset_config in the middle
  // of a test takes effect at once. If the text is accepted by mistake, a default error is
  // returned and the caller's comparisons go on without reading an empty optional.
  jobopts::ConfigError refused(const std::string& text) {
    auto r = jobopts::parse_and_validate_config(text, jobopts::ValidationSettings::from(config::settings()));
    EXPECT_FALSE(r.ok()) << text;
    return r.error.value_or(jobopts::ConfigError{});
  }
  gwtest::TempDir dir;
};

// The complete record for a job that states only read.format=csv. The pieces join into one string
// that is compared whole, so adding a field, changing a default or reordering keys in the
// serialiser means changing this text too.
constexpr const char* kMinimalCsv =
    R"({"job":{"mode":"","debug":false},"input":{"compression":""},"read":{"sheet_ids":null,"format":"csv",)"
    R"("skip_empty_rows":true,"data_start_row":0},"transform":{"column_prefix":"","sanitize_column_names":true,)"
    R"("float_decimal_separator":"","auto_detect":true},"write":{"format":""}})";

TEST_F(JobConfigTest, FourEncodingsGiveTheSameRecord) {
  std::string json = R"({"read":{"format":"csv","sheet_ids":[0,2]},"write":{"format":"JSON"},"transform":{"filter":"a > 1"}})";
  std::string want = ok(json);
  // Stops here on a refusal: with an empty want, the comparisons below could pass by matching one
  // empty result with another.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(ok(jobopts::query_escape(json)), want);
  EXPECT_EQ(ok("base64:" + jobopts::base64_encode(json)), want);
  EXPECT_EQ(ok("base64+zlib:" + jobopts::base64_encode(zlibOf(json))), want);
  EXPECT_NE(want.find(R"("sheet_ids":[0,2])"), std::string::npos) << want;
  EXPECT_NE(want.find(R"("write":{"format":"json"})"), std::string::npos) << want;
  EXPECT_NE(want.find(R"("filter":"a \u003e 1")"), std::string::npos) << want;
}

TEST_F(JobConfigTest, InflatedOptionsAreBoundedAtTwoMebibytes) {
  // Exactly the bound inflates (and is then judged as JSON); one byte more is a zip bomb.
  std::string exact(2097152, ' ');
  // With the braces at both ends, the padding is only white space inside an empty object. That
  // text is refused anyway, as "{}" is, so the check is that the refusal does not mention the size
  // bound.
  exact[0] = '{';
  exact[exact.size() - 1] = '}';
  EXPECT_EQ(refused("base64+zlib:" + jobopts::base64_encode(zlibOf(exact))).msg.find("zip-bomb"), std::string::npos);
  // The extra space after the closing brace is still valid JSON, so size is the only thing that
  // can change the outcome: 2097153 bytes against a bound of 2097152.
  auto big = refused("base64+zlib:" + jobopts::base64_encode(zlibOf(exact + " ")));
  EXPECT_EQ(big.msg, "failed to decode x-job-options: decompressed config exceeds 2097152 bytes (zip-bomb protection)");
  EXPECT_EQ(refused("base64:@@@").msg.rfind("failed to decode x-job-options: base64 decode failed: ", 0), 0u);
  // The text passes the base64 stage and fails in the next one. Its first byte, "n", is 0x6E,
  // whose low four bits are 14, while a zlib header needs 8 there.
  EXPECT_EQ(refused("base64+zlib:" + jobopts::base64_encode("not zlib")).msg,
            "failed to decode x-job-options: zlib init failed: zlib: invalid header");
}

TEST_F(JobConfigTest, SerialisationCarriesDefaultsAndDropsWhatTheModelLacks) {
  EXPECT_EQ(ok(R"({"read":{"format":"csv"}})"), kMinimalCsv);
  std::string s = ok(R"({"Read":{"format":"csv","options":{"x":1},"date_formats":["%d"]},
                        "write":{"format":"csv","options":{"xlsx_sheet_name":"S","csv_delimiter":";"}},
                        "security":{"sql_filter":{"enabled":false}},"input":{"format":"xlsx"}})");
  // The first needle includes the member "x" because an options object is legitimately present
  // under write; searching for the bare word would fail on it.
  for (const char* gone : {"options\":{\"x\"", "xlsx_sheet_name", "security", "\"date_formats\""}) {
    EXPECT_EQ(s.find(gone), std::string::npos) << gone << " in " << s;
  }
  EXPECT_NE(s.find(R"("write":{"format":"csv","options":{"csv_delimiter":";"}})"), std::string::npos) << s;
  // skip_empty_rows defaults to true, so an explicit false has to be told apart from an absent
  // field; a decoder that merged the two would turn it back to true.
  std::string off = ok(R"({"read":{"format":"csv","skip_empty_rows":false}})");
  EXPECT_NE(off.find(R"("skip_empty_rows":false)"), std::string::npos) << off;
}

TEST_F(JobConfigTest, DecodingRulesOfTheModel) {
  // One date format as a string equals one {"f","e"} object.
  std::string a = ok(R"({"read":{"format":"csv"},"transform":{"date_formats":"%d.%m.%Y"}})");
  // The sample value "e" leaves no trace in the record: both spellings come down to the plain
  // format string.
  std::string b = ok(R"({"read":{"format":"csv"},"transform":{"date_formats":[{"f":"%d.%m.%Y","e":"01.02.2024"}]}})");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find(R"("date_formats":["%d.%m.%Y"])"), std::string::npos) << a;
  // Anchors: a bare name and an object.
  std::string anchors = ok(R"({"read":{"format":"csv"},"transform":{"anchor_columns":{"names":["Сумма",
      {"name":"Дата","synonyms":["date"]}],"threshold":1.0}}})");
  // A bare name becomes an object with no synonyms member, and the threshold 1.0 is written as 1.
  EXPECT_NE(anchors.find(R"("anchor_columns":{"names":[{"name":"Сумма"},{"name":"Дата","synonyms":["date"]}],"threshold":1})"),
            std::string::npos)
      << anchors;
  // Free objects keep their members in key order and their numbers' values; plugins go on as received.
  std::string free = ok(R"({"read":{"format":"csv","sheets_options":{"1":{"z":2,"a":[1.50,true],"big":9007199254740993}}},
      "plugins" : [ {"name":"transform", "steps":[{"limit":{"n":1.50e0}}]} ]})");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a round trip through floating
  // point would show up as ...992. The 1.50 becomes 1.5 because here only the value is kept, not
  // the spelling.
  EXPECT_NE(free.find(R"("sheets_options":{"1":{"a":[1.5,true],"big":9007199254740993,"z":2}})"), std::string::npos) << free;
  // In contrast with sheets_options, the number keeps its spelling 1.50e0; only the white space
  // between tokens is gone.
  EXPECT_NE(free.find(R"("plugins":[{"name":"transform","steps":[{"limit":{"n":1.50e0}}]}]})"), std::string::npos) << free;
  // Wrong JSON types fail the decoding, shape errors keep their own text.
  EXPECT_EQ(refused(R"({"read":{"format":"csv","sheet_ids":"0"}})").msg.rfind("invalid JSON in header: ", 0), 0u);
  EXPECT_EQ(refused(R"({"read":{"format":"csv","max_read_rows":1.5}})").msg.rfind("invalid JSON in header: ", 0), 0u);
  EXPECT_EQ(refused(R"({"read":{"format":"csv"},"transform":{"date_formats":[{"e":"x"}]}})").msg,
            R"(invalid JSON in header: date_formats: в объекте {"e":"x"} нет поля "f" с форматом даты)");
  EXPECT_EQ(refused(R"({"read":{"format":"csv"},"transform":{"anchor_columns":{"names":[5]}}})").msg.rfind(
                R"(invalid JSON in header: anchor_columns.names: ожидается строка или объект {"name", "synonyms"}: )", 0),
            0u);
  // A %-sequence that is no escape turns the second, URL-decoded attempt into its own refusal.
  EXPECT_EQ(refused(R"({"read":{"format":7},"transform":{"date_formats":"%d.%m"}})").msg,
            R"(failed to decode url-encoded header: invalid URL escape "%d.")");
}

TEST_F(JobConfigTest, FormatsFromFileNamesAndCanonicalNames) {
  // The extension is matched without regard to case and stands in for a missing read.format, while
  // the name itself is recorded as it was sent.
  EXPECT_NE(ok(R"({"input":{"file_name":"Report.XLSX"}})").find(R"("compression":"","file_name":"Report.XLSX")"),
            std::string::npos);
  // An archive name sets input.compression and is accepted without any read.format.
  std::string zip = ok(R"({"input":{"file_name":"data.zip"}})");
  EXPECT_NE(zip.find(R"("input":{"compression":"zip","file_name":"data.zip"})"), std::string::npos) << zip;
  EXPECT_NE(zip.find(R"("format":"")"), std::string::npos) << zip;
  // An unknown extension is reported with structured fields, the detected extension and the list
  // of readable formats, so a caller need not parse the message.
  auto txt = refused(R"({"input":{"file_name":"notes.txt"}})");
  EXPECT_EQ(txt.kind, Kind::kUnsupportedFileType);
  EXPECT_EQ(txt.detected, "txt");
  EXPECT_EQ(txt.expected, jobopts::read_formats());
  EXPECT_EQ(refused("{}").kind, Kind::kPlain);
  EXPECT_EQ(refused("").msg, "x-job-options header is missing");
  // Surrounding spaces and case are ignored, and the alias "vt" turns into the canonical name
  // 1c_vt.
  EXPECT_NE(ok(R"({"read":{"format":" VT "},"write":{"format":"JSON1C"}})").find(R"("format":"1c_vt")"), std::string::npos);
  // The canonical spelling depends on the side: the writer's name is 1c_VT, the reader's 1c_vt.
  EXPECT_NE(ok(R"({"read":{"format":"csv"},"write":{"format":"1C_vt"}})").find(R"("write":{"format":"1c_VT"})"),
            std::string::npos);
  // The demo output format is accepted only together with the demo job mode, itself matched after
  // trimming and case folding. The next case sends the same format without the mode and is
  // refused.
  EXPECT_NE(ok(R"({"job":{"mode":" Demo "},"read":{"format":"csv"},"write":{"format":"demo"}})").find(R"("format":"demo")"),
            std::string::npos);
  auto demo = refused(R"({"read":{"format":"csv"},"write":{"format":"demo"}})");
  EXPECT_EQ(demo.kind, Kind::kUnsupportedFileType);
  EXPECT_EQ(demo.expected.front(), "1c_json");
  // Only the last extension counts, and gz is not a readable format, so the inner .csv does not
  // help.
  EXPECT_EQ(jobopts::format_from_file_name("a.csv.gz"), "");
  EXPECT_EQ(jobopts::format_from_file_name("a.vt"), "1c_vt");
  // File names are not trimmed, unlike read.format and the argument of archive_compression_ext:
  // the trailing space makes the extension unknown.
  EXPECT_EQ(jobopts::format_from_file_name("a.xlsx "), "");
  EXPECT_EQ(jobopts::archive_compression_ext(" GZ "), "gz");
  EXPECT_EQ(jobopts::detect_input_compression("A.ZIP"), "zip");
}

TEST_F(JobConfigTest, ValidatorRefusalsAndTheirKinds) {
  struct Case {
    std::string json;
    Kind kind;
    std::string msg;  // prefix
  };
  // Left without its closing brace so that a case can append more; the cases using it add "}}",
  // which closes read and then the whole object.
  const std::string csv = R"("read":{"format":"csv")";
  // Cases with a parenthesis in a regular expression use the j delimiter, because )" inside the
  // text would end a plain raw string. In the expected messages plugins are counted from 0 and
  // their steps from 1.
  std::vector<Case> cases = {
      {R"({"job":{"mode":"webhook"},)" + csv + "}}", Kind::kValidation, R"(job.mode must be one of sync|async|demo, got "webhook")"},
      {R"({"read":{"format":"csv","sheet_ids":[]}})", Kind::kValidation, "read.sheet_ids: пустой массив"},
      {R"j({"read":{"format":"csv","header_patterns":["ok","(a"]}})j", Kind::kValidation, "read.header_patterns[1]: невалидная регулярка ("},
      {R"j({"read":{"format":"csv","header_patterns":["(?=x)"]}})j", Kind::kValidation, "read.header_patterns[0]"},
      {R"({"read":{"format":"tsv"}})", Kind::kUnsupportedFileType, "неподдерживаемый тип файла: tsv"},
      {R"({"read":{"format":"csv","engine":"excelstream"}})", Kind::kValidation, "read.engine=excelstream не поддерживается"},
      {R"({"read":{"format":"csv","engine":"vt"}})", Kind::kValidation, R"(read.engine="vt" неизвестен)"},
      {R"({"input":{"compression":"rar"},)" + csv + "}}", Kind::kValidation, R"(input.compression must be one of none|zip|gzip, got "rar")"},
      {R"({"read":{"format":"csv","max_read_rows":-1}})", Kind::kValidation, "read.max_read_rows must be >= 0 (0 = все строки), got -1"},
      {R"({"read":{"format":"csv","data_start_row":-2}})", Kind::kValidation, "read.data_start_row must be >= 0"},
      {R"({"read":{"format":"csv"},"transform":{"max_string_length":-3}})", Kind::kValidation, "transform.max_string_length must be >= 0, got -3"},
      {R"({"read":{"format":"csv"},"transform":{"float_decimal_separator":";"}})", Kind::kValidation, R"(transform.float_decimal_separator must be "." or ",", got ";")"},
      {R"({"read":{"format":"csv"},"write":{"options":{"parquet_compression":"xz"}}})", Kind::kValidation, "write.options.parquet_compression must be one of"},
      {R"({"read":{"format":"csv"},"transform":{"map_column_types_by_name":{"a":"money"}}})", Kind::kValidation,
       R"(transform.map_column_types_by_name["a"]: unknown data type "money" (allowed: str, int, float, date, bool))"},
      {R"({"read":{"format":"csv"},"transform":{"plugins":[]},"plugins":[]})", Kind::kPlain, R"("plugins" внутри "transform" игнорируется)"},
      {R"({"read":{"format":"csv"},"plugins":{"name":"x"}})", Kind::kPlain, "plugins должен быть массивом объектов"},
      {R"({"read":{"format":"csv"},"plugins":[{"steps":[]}]})", Kind::kPlain, R"(plugins[0]: требуется строковое поле "name")"},
      {R"({"read":{"format":"csv"},"plugins":[{"name":"sql","steps":[]}]})", Kind::kPlain, R"(unknown plugin "sql" (available: transform))"},
      {R"({"read":{"format":"csv"},"plugins":[{"name":"transform","steps":[]}]})", Kind::kPlain, "plugins[0] (transform): требуется непустой массив"},
      {R"({"read":{"format":"csv"},"plugins":[{"name":"transform","steps":[{"limit":{},"sort":{}}]}]})", Kind::kPlain,
       "plugins[0] (transform) шаг 1: объект шага должен содержать ровно одну категорию (transform|filter|aggregate|sort|select|limit), получено 2 ключей"},
      {R"({"read":{"format":"csv"},"plugins":[{"name":"transform","steps":[{"limit":{}},{"join":{}}]}]})", Kind::kPlain,
       R"(plugins[0] (transform) шаг 2: неизвестная категория "join")"},
      {R"({"input":{"file_name":"../a.csv"}})", Kind::kPlain, "input.file_name contains invalid characters"},
      {R"({"input":{"file_name":")" + std::string(256, 'a') + R"(.csv"}})", Kind::kPlain, "input.file_name is too long"},
  };
  for (const auto& c : cases) {
    jobopts::ConfigError e = refused(c.json);
    EXPECT_EQ(e.kind, c.kind) << c.json;
    // rfind with position 0 tests for a prefix, which leaves the variable tail of a message, such
    // as a regex engine's explanation, out of the comparison.
    EXPECT_EQ(e.msg.rfind(c.msg, 0), 0u) << c.json << "\n → " << e.msg;
  }
  // The closing brace right after data_start_row shows that the engine "auto" is accepted and
  // leaves no member behind it.
  EXPECT_NE(ok(R"({"read":{"format":"csv","engine":" Auto "}})").find(R"("data_start_row":0})"), std::string::npos);
  ok(R"j({"read":{"format":"csv","header_patterns":["(?i)итого\\s+\\u00A0", "(?<name>a)"]},"plugins":null})j");
}

TEST_F(JobConfigTest, PresetsAreAppendedAndFilteredByTheDecimalSeparator) {
  std::ofstream(dir.path() + "/custom_dates.json") << R"([{"f":"%d/%m/%Y","e":"01/02/2024"},{"e":"no f"}])";
  // With "," as the separator only the first rule fits, since it turns a comma into a point. The
  // second deletes commas and the third matches numbers with a point, hence one rule out of three.
  std::ofstream(dir.path() + "/custom_floats.json")
      << R"([{"pattern":"\\d+,\\d+","replaces":{",":"."}},{"pattern":"x","replaces":{",":""}},{"pattern":"\\d+\\.\\d+"}])";
  // The client's own format stays first and the preset follows it. The preset entry without "f" is
  // skipped, so the log counts one format.
  std::string s = ok(R"({"read":{"format":"csv"},"transform":{"date_formats":["%Y"],"float_decimal_separator":","}})");
  EXPECT_NE(s.find(R"("date_formats":["%Y","%d/%m/%Y"])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("float_rules":[{"pattern":"\\d+,\\d+","replaces":{",":"."}}])"), std::string::npos) << s;
  EXPECT_NE(log::captured().find("Loaded 1 date formats from"), std::string::npos);
  EXPECT_NE(log::captured().find(R"([validator] float_decimal_separator=",": применено 1 правил из 3)"), std::string::npos);
  // When no rule fits, all are kept.
  std::vector<nlohmann::json> only_dot = {nlohmann::json{{"pattern", "\\d+\\.\\d+"}}};
  // The only rule is for a decimal point, so filtering by "," would leave nothing; the list comes
  // back unfiltered and the log says so.
  EXPECT_EQ(jobopts::apply_decimal_separator(only_dot, ",").size(), 1u);
  EXPECT_NE(log::captured().find("совместимых правил нет"), std::string::npos);
}

TEST_F(JobConfigTest, WebhookAddressesAreChecked) {
  auto hook = [](const std::string& url) {
    return R"({"read":{"format":"csv"},"job":{"webhook":{"url":")" + url + R"(","user_pass":"s"}}})";
  };
  EXPECT_EQ(refused(hook("ftp://example.com/x")).msg, R"(webhook URL scheme "ftp" is not allowed)");
  EXPECT_EQ(refused(hook("http://localhost:8080/x")).msg, "webhook URL resolves to localhost");
  EXPECT_EQ(refused(hook("http://10.1.2.3/x")).msg, "webhook URL resolves to private/loopback IP 10.1.2.3");
  // An IPv4 address mapped into IPv6 is unwrapped before the range check, and the refusal names
  // the inner address.
  EXPECT_EQ(refused(hook("http://[::ffff:192.168.1.1]/x")).msg, "webhook URL resolves to private/loopback IP 192.168.1.1");
  // A literal address keeps the accepted case independent of name resolution. Retries and timeout
  // appear as 0 though the client sent neither.
  EXPECT_NE(ok(hook("https://93.184.216.34/hook")).find(R"("webhook":{"url":"https://93.184.216.34/hook","retries":0,"timeout":0,"user_pass":"s"})"),
            std::string::npos);
  gwtest::reset_config({{"webhook.allow_local", Value(true)}, {"app.default_config_path", Value(dir.path() + "/")}});
  ok(hook("http://127.0.0.1/x"));
  EXPECT_EQ(refused(hook("http://10.0.0.1/x")).msg, "webhook URL resolves to private IP 10.0.0.1");
  EXPECT_TRUE(jobopts::is_private_or_loopback_ip("100.64.0.1"));
  EXPECT_TRUE(jobopts::is_private_or_loopback_ip("fe80::1"));
  EXPECT_FALSE(jobopts::is_private_or_loopback_ip("8.8.8.8"));
}

TEST_F(JobConfigTest, IntegersAreTakenExactlyOrRefused) {
  // 9223372036854775807 is 2^63 - 1, the largest int64; a detour through a double would round it
  // up to 2^63.
  EXPECT_NE(ok(R"({"read":{"format":"csv","max_read_rows":9223372036854775807}})").find(R"("max_read_rows":9223372036854775807)"),
            std::string::npos);
  EXPECT_NE(ok(R"({"read":{"format":"csv","sheet_ids":[0,9223372036854775807]}})").find(R"("sheet_ids":[0,9223372036854775807])"),
            std::string::npos);
  // Beyond int64 the parser holds an unsigned or a float: refused by type, never wrapped to a negative.
  struct Case {
    const char* text;
    const char* msg;
  };
  // The cases start at 2^63, the first value past the range, and go on to 2^64 - 1, which would
  // become -1 if cast to a signed integer. 1e2 is a whole number but is parsed as a float, so it
  // is refused and shown as 100.0.
  for (const Case& c : std::vector<Case>{
           {R"({"read":{"format":"csv","max_read_rows":9223372036854775808}})",
            "invalid JSON in header: json: cannot unmarshal number 9223372036854775808 into field read.max_read_rows of type int"},
           {R"({"read":{"format":"csv","data_start_row":18446744073709551615}})",
            "invalid JSON in header: json: cannot unmarshal number 18446744073709551615 into field read.data_start_row of type int"},
           {R"({"read":{"format":"csv","sheet_ids":[18446744073709551615]}})",
            "invalid JSON in header: json: cannot unmarshal number 18446744073709551615 into field read.sheet_ids of type int"},
           {R"({"job":{"webhook":{"url":"","retries":1e2}},"read":{"format":"csv"}})",
            "invalid JSON in header: json: cannot unmarshal number 100.0 into field job.webhook.retries of type int"},
       }) {
    EXPECT_EQ(refused(c.text).msg, c.msg);
  }
}

TEST_F(JobConfigTest, NestingIsBoundedBeforeAnythingWalksTheText) {
  auto nested = [](size_t depth, const std::string& inner = "1") {
    // {"read":{"format":"csv","sheets_options":{"0":{"a":…}}}} with `depth` levels of objects.
    std::string t = R"({"read":{"format":"csv","sheets_options":{"0":)";
    // The opening text already holds three objects, so the loop adds depth - 3 more: for 128 that
    // is 125, and 128 closing braces match them. The depth must be at least 3.
    for (size_t i = 3; i < depth; ++i) t += R"({"a":)";
    return t + inner + std::string(depth, '}');
  };
  ok(nested(128));
  const std::string refusal = "invalid JSON in header: json: nesting depth exceeds 128";
  // The depths far above the bound would strain a parser that recurses per level, so the count has
  // to come first. The encoded texts check that it also runs after base64 and after inflating, and
  // the last one reaches 201 levels with arrays inside an object.
  for (const std::string& text : {nested(129), nested(100000), "base64:" + jobopts::base64_encode(nested(5000)),
                                  "base64+zlib:" + jobopts::base64_encode(zlibOf(nested(5000))),
                                  R"({"plugins":)" + std::string(200, '[') + std::string(200, ']') + "}"}) {
    EXPECT_EQ(refused(text).msg.rfind(refusal, 0), 0u) << refused(text).msg;
  }
  // The URL-encoded form is bounded once decoded.
  std::string encoded;
  // Only the braces are escaped, so the raw text has no visible nesting and the 300 levels appear
  // after URL decoding.
  for (char ch : nested(300)) encoded += ch == '{' ? std::string("%7B") : ch == '}' ? std::string("%7D") : std::string(1, ch);
  EXPECT_EQ(refused(encoded).msg.rfind(refusal, 0), 0u);
  // Brackets inside strings do not count, escaped quotes included; siblings do not add up.
  ok(nested(120, R"("[[[[\"{{{{{{ )" + std::string(200, '[') + R"(")"));
  // The first 12 characters are a closed array, so depth is back at 0 and the 129th bracket after
  // them is at offset 12 + 128 = 140. The string ends in an escaped backslash and then a real
  // quote; reading that quote as escaped would keep the string open and hide the brackets that
  // follow.
  EXPECT_EQ(jobopts::json_nesting_error(R"(["\"[[[[\\"])" + std::string(129, '[')),
            "json: nesting depth exceeds 128 at offset 140");
  std::string siblings = "[";
  // 100000 inner brackets in all, yet the depth never passes 101, the outer array plus 100.
  for (int i = 0; i < 1000; ++i) siblings += (i ? "," : "") + std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(jobopts::json_nesting_error(siblings + "]"), std::nullopt);
  // Unclosed brackets are no error here: the function judges depth alone and leaves validity to
  // the parser.
  EXPECT_EQ(jobopts::json_nesting_error(std::string(128, '[')), std::nullopt);
  EXPECT_EQ(jobopts::json_nesting_error(std::string(129, '[')), "json: nesting depth exceeds 128 at offset 128");
  // The blank check is given text this deep directly, without the validator in front of it, and
  // must answer false rather than exhaust the stack.
  EXPECT_FALSE(jobopts::blank_job_options(std::string(200000, '[') + std::string(200000, ']')));
}

TEST_F(JobConfigTest, BlankOptions) {
  EXPECT_TRUE(jobopts::blank_job_options("{}"));
  EXPECT_TRUE(jobopts::blank_job_options("null"));
  // Blankness is judged on the decoded text, so an empty object counts as blank in its base64 and
  // URL-encoded forms too, inner space included.
  EXPECT_TRUE(jobopts::blank_job_options("base64:" + jobopts::base64_encode("{ }")));
  EXPECT_TRUE(jobopts::blank_job_options("%7B%7D"));
  EXPECT_FALSE(jobopts::blank_job_options(R"({"a":1})"));
  // Text that cannot be decoded is not blank; calling it blank would pass off a broken header as
  // one with no options.
  EXPECT_FALSE(jobopts::blank_job_options("base64:@@"));
}

}  // namespace
