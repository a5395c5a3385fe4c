// Outputs of the writers read back by implementations we did not write, on a table of hostile frames
// (control characters, names that are not XML names, NaN and infinities, separators and quotes in
// values, formula-looking texts, Cyrillic, empty frames): xmllint accepts every XML and 1C XML
// document, Python's csv module reads the CSV back to the frame's rows, Python's json module parses
// the 1C JSON document, and openpyxl reads every XLSX workbook with the right values, types, formats
// and sheet options. The peers are Debian's xmllint and /usr/bin/python3 with python3-openpyxl; a
// missing peer fails the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "formats/writers/csv_writer.h"
#include "formats/writers/registry.h"
#include "formats/writers/xlsx_sheet.h"
#include "formats/writers/xlsx_writer.h"
#include "frame/builder.h"
#include "frame/text_form.h"
#include "support/executor_run.h"
#include "support/writer_fixture.h"

namespace gw {
namespace {

using test::frame_of;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kReadBack = "tests/formats/peers/read_back.py";
constexpr int64_t kUs = 1'000'000;
constexpr int64_t kDayUs = 86'400 * kUs;
constexpr int32_t kMar1 = 19783;  // 2024-03-01

struct PeerRun {
  int status = -1;
  std::string output;  // stdout and stderr
};

PeerRun run_peer(const std::string& command) {
  PeerRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string quote_arg(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class WriterInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw_interop_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `f` in `format` to a file of the test directory; its path.
  std::string write(const std::string& format, const DataFrame& f, const Json* config, const std::string& name,
                    SheetReport* report_out = nullptr) {
    ReportHandle report("sheet_0");
    StringSink sink;
    const WriteOptions options = parse_job_options(config).write;
    const Status st =
        writer_by_name(format)->write(f, sink, WriteContext{report, config ? &options : nullptr, dir_.string()});
    EXPECT_TRUE(st.ok()) << format << ": " << st.error().message();
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << sink.data();
    if (report_out) *report_out = report.snapshot();
    return path;
  }

  // The peer's answer as JSON; the test fails when the peer fails.
  static Json read_back(const std::string& mode, const std::string& path, const std::string& extra = "") {
    const PeerRun r = run_peer(std::string(kPython) + " " + kReadBack + " " + mode + " " + quote_arg(path) +
                      (extra.empty() ? "" : " " + quote_arg(extra)));
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.status != 0) return Json();
    return Json::parse(r.output);
  }

  std::filesystem::path dir_;
};

ColumnPtr datetimes(std::vector<std::optional<int64_t>> v) { return make_fixed_column<int64_t>(DType::Datetime, v); }

// Frames whose data try every way of breaking a document.
std::vector<std::pair<std::string, DataFrame>> hostile_frames(bool invalid_utf8) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::optional<std::string>> texts = {"plain", std::string("ctl\x01\x02\x0b\x1f end\x7f", 12),
                                                   "Line1\nLine2\r\n\ttab", std::nullopt};
  if (invalid_utf8) texts[3] = "bad \xff\xfe utf-8 \xd0";
  std::vector<std::pair<std::string, DataFrame>> out;
  out.emplace_back(
      "hostile",
      frame_of({"text", "1st col", "a:b <x>", "Сумма", "num", "flt", "day", "at", "ok", "&amp;"},
               {make_string_column(texts),
                make_string_column({"a;b,c|d\te", "say \"hi\" 'x'", std::nullopt, "\"\""}),
                make_string_column({"=cmd|' /C calc'!A0", "+7 (495) 123", "-2+3", "@SUM(A1)"}),
                make_string_column({"Привет, мир", "", "Ёлка;\"ель\"", "ﬁ\u2028\u00a0"}),
                make_int64_column({-5, 0, std::nullopt, 9007199254740993}),
                make_float64_column({nan, inf, -inf, 1.5}),
                make_date_column({kMar1, std::nullopt, -719162 /* 0001-01-01 */, 0}),
                datetimes({kMar1 * kDayUs + 37230 * kUs + 999'000, std::nullopt, -1, 0}),
                make_bool_column({true, false, std::nullopt, true}),
                make_list_column({0, 2, 2, 2, 3}, make_int64_column({1, 2, 3}), {true, true, false, true}).value()}));
  out.emplace_back("no_columns", DataFrame());
  out.emplace_back("no_rows", frame_of({"a b", "Имя"}, {make_int64_column({}), make_string_column({})}));
  return out;
}

TEST_F(WriterInterop, XmllintAcceptsEveryXmlDocument) {
  const Json options = Json::parse(R"({"write":{"options":{"xml_root":"Данные","xml_row":"ns:row"}}})");
  for (const auto& [label, frame] : hostile_frames(/*invalid_utf8=*/true)) {
    for (const char* format : {"xml", "xml1c"}) {
      for (const Json* config : {static_cast<const Json*>(nullptr), &options}) {
        const std::string path = write(format, frame, config, label + "." + format);
        const PeerRun r = run_peer("xmllint --noout " + quote_arg(path));
        EXPECT_EQ(r.status, 0) << label << " " << format << ": " << r.output;
        // No namespace complaints either, except for the prefix the options asked for.
        if (config == nullptr) {
          EXPECT_EQ(r.output, "") << label << " " << format;
        }
      }
    }
  }
  // The 1C document's namespaces are the platform's.
  const PeerRun r = run_peer("xmllint --xpath 'namespace-uri(/*)' " + quote_arg((dir_ / "hostile.xml1c").string()));
  EXPECT_EQ(r.output, "http://v8.1c.ru/8.1/data/core\n");
}

// The rows Python's csv module must read back: the frame's text forms and an empty field for a null;
// texts that look like formulas are their own bytes.
std::vector<std::vector<std::string>> expected_csv_rows(const DataFrame& f) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header;
  for (size_t j = 0; j < f.num_columns(); ++j) header.push_back(f.name(j));
  if (!header.empty()) rows.push_back(header);
  for (size_t k = 0; k < f.num_rows(); ++k) {
    std::vector<std::string> row;
    for (size_t j = 0; j < f.num_columns(); ++j) {
      std::string text;
      ColumnTextForm(*f.column(j), TextStyle{DatetimeText::IsoFraction}).append(text, k);
      row.push_back(text);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST_F(WriterInterop, ElementTreeReadsNamesAndTextsExactly) {
  // Column names outside the name classes strict parsers know (€, a space) are mended; a CR in a text
  // arrives as a CR, not as the LF a raw one turns into.
  const DataFrame f = frame_of({"Сумма €", "a\u00B7b", "Код"},
                               {make_string_column({"line1\r\nline2", "x"}), make_string_column({"cr\ronly", "y"}),
                                make_string_column({"plain", "\r"})});
  const Json rows = read_back("xml", write("xml", f, nullptr, "names.xml"));
  const Json want = Json::parse(R"([[["Сумма__", "line1\r\nline2"], ["a·b", "cr\ronly"], ["Код", "plain"]],
                                    [["Сумма__", "x"], ["a·b", "y"], ["Код", "\r"]]])");
  EXPECT_EQ(rows, want);
  // The 1C document parses too.
  EXPECT_TRUE(read_back("xml", write("xml1c", f, nullptr, "names.xml1c")).is_array());
}

TEST_F(WriterInterop, PythonCsvReadsBackTheSameRows) {
  for (const auto& [label, frame] : hostile_frames(/*invalid_utf8=*/false)) {
    for (const char* sep : {";", ",", "\t", "|"}) {
      Json config;
      config["write"]["options"]["csv_delimiter"] = sep;
      const std::string path = write("csv", frame, &config, label + ".csv");
      const Json rows = read_back("csv", path, sep);
      EXPECT_EQ(rows, Json(expected_csv_rows(frame))) << label << " sep " << sep;
    }
  }
  // The hostile frame's formula-like texts come back exactly as they were.
  const std::string path = write("csv", hostile_frames(false)[0].second, nullptr, "f.csv");
  const Json rows = read_back("csv", path, ";");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1][2], "=cmd|' /C calc'!A0");
  EXPECT_EQ(rows[4][2], "@SUM(A1)");
  EXPECT_EQ(rows[1][4], "-5");
}

TEST_F(WriterInterop, PythonJsonParsesThe1cJsonDocument) {
  for (const auto& [label, frame] : hostile_frames(/*invalid_utf8=*/false)) {
    const Json doc = read_back("json", write("json1c", frame, nullptr, label + ".json1c"));
    ASSERT_EQ(doc["#type"], "jv8:ValueTable") << label;
    ASSERT_EQ(doc["#value"]["column"].size(), frame.num_columns()) << label;
    ASSERT_EQ(doc["#value"]["row"].size(), frame.num_rows()) << label;
    for (size_t j = 0; j < frame.num_columns(); ++j) {
      EXPECT_EQ(doc["#value"]["column"][j]["Name"]["#value"], frame.name(j)) << label;
    }
  }
  const Json doc = read_back("json", write("json1c", hostile_frames(false)[0].second, nullptr, "h.json1c"));
  const Json& rows = doc["#value"]["row"];
  EXPECT_EQ(rows[1][0], std::string("ctl\x01\x02\x0b\x1f end\x7f", 12));
  EXPECT_EQ(rows[0][5], 0);  // NaN
  EXPECT_EQ(rows[1][5], 0);  // infinity
  EXPECT_EQ(rows[3][4], 9007199254740992.0);
  EXPECT_EQ(rows[2][6], "0001-01-01T00:00:00");
  EXPECT_EQ(rows[2][7], "1969-12-31T23:59:59");
}

const Json& cell(const Json& wb, size_t row, size_t col) { return wb["rows"][row][col]; }

TEST_F(WriterInterop, OpenpyxlReadsTheWorkbookWithTypesFormatsAndOptions) {
  const auto frames = hostile_frames(/*invalid_utf8=*/true);
  const DataFrame& f = frames[0].second;
  const Json wb = read_back("xlsx", write("xlsx", f, nullptr, "h.xlsx"));
  ASSERT_TRUE(wb.is_object());
  EXPECT_EQ(wb["sheets"], Json::array({"Sheet1"}));
  EXPECT_EQ(wb["freeze"], "A2");
  EXPECT_EQ(wb["autofilter"], "A1:J5");
  ASSERT_EQ(wb["rows"].size(), 5u);
  for (size_t j = 0; j < f.num_columns(); ++j) {
    EXPECT_EQ(cell(wb, 0, j)["value"], f.name(j));
    EXPECT_TRUE(cell(wb, 0, j)["bold"].get<bool>());
  }
  // Texts stay texts, formulas included; controls and broken bytes arrive as characters, not errors.
  EXPECT_EQ(cell(wb, 1, 0)["value"], "plain");
  EXPECT_EQ(cell(wb, 2, 0)["value"], std::string("ctl\x01\x02\x0b\x1f end\x7f", 12));
  EXPECT_EQ(cell(wb, 3, 0)["value"], "Line1\nLine2\r\n\ttab");
  EXPECT_EQ(cell(wb, 4, 0)["value"], "bad \uFFFD\uFFFD utf-8 \uFFFD");
  EXPECT_EQ(cell(wb, 1, 2)["value"], "=cmd|' /C calc'!A0");
  EXPECT_EQ(cell(wb, 1, 2)["data_type"], "s");
  EXPECT_EQ(cell(wb, 1, 3)["value"], "Привет, мир");
  // Numbers, NaN and infinities as text, booleans, dates and date-times with their formats.
  EXPECT_EQ(cell(wb, 1, 4)["value"], -5);
  EXPECT_EQ(cell(wb, 1, 4)["data_type"], "n");
  EXPECT_EQ(cell(wb, 3, 4)["value"], nullptr);
  EXPECT_EQ(cell(wb, 1, 5)["value"], "NaN");
  EXPECT_EQ(cell(wb, 2, 5)["value"], "inf");
  EXPECT_EQ(cell(wb, 3, 5)["value"], "-inf");
  EXPECT_EQ(cell(wb, 4, 5)["value"], 1.5);
  EXPECT_EQ(cell(wb, 1, 6)["value"], "2024-03-01T00:00:00");
  EXPECT_EQ(cell(wb, 1, 6)["format"], "yyyy-mm-dd");
  EXPECT_EQ(cell(wb, 4, 6)["value"], "1970-01-01T00:00:00");
  EXPECT_EQ(cell(wb, 1, 7)["value"], "2024-03-01T10:20:30.999000");
  EXPECT_EQ(cell(wb, 1, 7)["format"], "yyyy-mm-dd hh:mm:ss");
  EXPECT_EQ(cell(wb, 1, 8)["value"], true);
  EXPECT_EQ(cell(wb, 1, 8)["data_type"], "b");
  EXPECT_EQ(cell(wb, 2, 8)["value"], false);
}

// NUL would cut a text short and U+FFFE / U+FFFF are not allowed in XML: openpyxl must open the file
// and see U+FFFD in their place, the rest of each text whole (in cells and in the header).
TEST_F(WriterInterop, XlsxWritesNulAndNoncharactersInSafeForms) {
  const std::string nul("a\0b", 3);
  const DataFrame f =
      frame_of({"name\uFFFF"}, {make_string_column({nul, "x\uFFFEy", "\uFFFF", "ok \uFFFD\uFFFC", "\xEF\xBF"})});
  const Json wb = read_back("xlsx", write("xlsx", f, nullptr, "nc.xlsx"));
  ASSERT_TRUE(wb.is_object());
  ASSERT_EQ(wb["rows"].size(), 6u);
  EXPECT_EQ(cell(wb, 0, 0)["value"], "name\uFFFD");
  EXPECT_EQ(cell(wb, 1, 0)["value"], "a\uFFFDb");
  EXPECT_EQ(cell(wb, 2, 0)["value"], "x\uFFFDy");
  EXPECT_EQ(cell(wb, 3, 0)["value"], "\uFFFD");
  EXPECT_EQ(cell(wb, 4, 0)["value"], "ok \uFFFD\uFFFC");
  EXPECT_EQ(cell(wb, 5, 0)["value"], "\uFFFD");  // a cut sequence: one replacement
}

TEST_F(WriterInterop, XlsxOptionsTimesWidthsAndEmptyFrames) {
  DataFrame f = frame_of({"id", "abc", "tm", "dtm"},
                         {make_int64_column({1, 2}), make_string_column({std::string(100, 'x'), "y"}),
                          make_fixed_column<int64_t>(DType::Time, std::vector<std::optional<int64_t>>{6 * 3600 * kUs, 0}),
                          datetimes({12 * 3600 * kUs, std::nullopt})});
  const Json options = Json::parse(
      R"({"write":{"options":{"xlsx_sheet_name":" Отчёт ","xlsx_bold_header":false,"xlsx_autofilter":false,
          "xlsx_freeze_header":false}}})");
  const Json wb = read_back("xlsx", write("xlsx", f, &options, "o.xlsx"));
  ASSERT_TRUE(wb.is_object());
  EXPECT_EQ(wb["sheets"], Json::array({" Отчёт "}));
  EXPECT_EQ(wb["freeze"], nullptr);
  EXPECT_EQ(wb["autofilter"], nullptr);
  EXPECT_FALSE(cell(wb, 0, 0)["bold"].get<bool>());
  EXPECT_EQ(cell(wb, 1, 2)["value"], "06:00:00");
  EXPECT_EQ(cell(wb, 1, 2)["format"], "hh:mm:ss");
  EXPECT_EQ(cell(wb, 1, 3)["value"], "1970-01-01T12:00:00");
  // Widths in characters: the short id column at least 8, the long text column at most 60 (the file
  // stores them with the library's padding, so compare the order and the cap).
  const double id_width = wb["widths"]["A"].get<double>();
  const double text_width = wb["widths"]["B"].get<double>();
  EXPECT_GE(id_width, 8.0);
  EXPECT_LT(id_width, 9.0);
  EXPECT_GE(text_width, 60.0);
  EXPECT_LT(text_width, 61.0);

  // Columns without rows: the header and the frozen row, no autofilter.
  const Json header_only = read_back("xlsx", write("xlsx", frame_of({"a"}, {make_int64_column({})}), nullptr, "h.xlsx"));
  EXPECT_EQ(header_only["rows"].size(), 1u);
  EXPECT_EQ(header_only["freeze"], "A2");
  EXPECT_EQ(header_only["autofilter"], nullptr);
  // No columns: one empty sheet, a WARN line and no size figure.
  SheetReport rep;
  const Json empty = read_back("xlsx", write("xlsx", DataFrame(), nullptr, "e.xlsx", &rep));
  EXPECT_EQ(empty["sheets"], Json::array({"Sheet1"}));
  ASSERT_EQ(rep.logs.size(), 2u);
  EXPECT_EQ(rep.logs[0].msg, "[XLSX] serialization start: 0 rows x 0 cols, sheet='Sheet1'");
  EXPECT_EQ(rep.logs[1].level, LogLevel::Warn);
  EXPECT_EQ(rep.logs[1].msg, "[XLSX] DataFrame без колонок — записан пустой лист");
  EXPECT_FALSE(rep.stats.count("xlsx_bytes"));

  const std::string path = write("xlsx", f, nullptr, "s.xlsx", &rep);
  EXPECT_EQ(rep.stats.at("xlsx_bytes"), static_cast<double>(std::filesystem::file_size(path)));
  EXPECT_EQ(rep.logs.back().msg, fmt::format("[XLSX] serialization done: {} байт (2 строк)", std::filesystem::file_size(path)));
}

TEST_F(WriterInterop, LargeXlsxSheetsAreWrittenInBlocksLeavingNoFiles) {
  const size_t rows = 50'010;  // many blocks of rows
  std::vector<std::optional<int64_t>> ints;
  std::vector<std::optional<std::string>> texts;
  for (size_t i = 0; i < rows; ++i) {
    ints.emplace_back(static_cast<int64_t>(i));
    texts.emplace_back(i % 3 == 0 ? "=x" + std::to_string(i) : "v" + std::to_string(i % 100));
  }
  DataFrame f = frame_of({"i", "t"}, {make_int64_column(ints), make_string_column(texts)});
  const std::string path = write("xlsx", f, nullptr, "big.xlsx");
  // Nothing but the output is left in the directory.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) entries += e.path().filename() != "big.xlsx";
  EXPECT_EQ(entries, 0u);
  const PeerRun r = run_peer(std::string(kPython) + " -c " +
                    quote_arg("import openpyxl,sys,zipfile\nwb=openpyxl.load_workbook(sys.argv[1],read_only=True)\n"
                              "rows=list(wb.active.iter_rows(values_only=True))\n"
                              "sheet=zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml')\n"
                              "print(len(rows), rows[1], rows[-1], b'inlineStr' in sheet)") +
                    " " + quote_arg(path));
  ASSERT_EQ(r.status, 0) << r.output;
  // Texts are written inline in the sheet.
  EXPECT_EQ(r.output, "50011 (0, '=x0') (50009, 'v9') True\n");
}

// Every kind of column, read back by two more readers we did not write: the npm package xlsx and
// gnumeric's ssconvert (which shows each sheet as CSV text). Texts that spell the format's own _xHHHH_
// escapes come back as written, empty texts stay blank cells, and the row numbers are the sheet's.
TEST_F(WriterInterop, XlsxReadBackBySheetJsAndGnumeric) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string long_text(32'767, 'x');
  const DataFrame f = frame_of(
      {"i", "u", "f", "t", "d", "dt", "tm", "dur", "b", "list"},
      {make_int64_column({-5, 9007199254740993, std::nullopt, 0}),
       make_fixed_column<uint64_t>(DType::UInt64,
                                   std::vector<std::optional<uint64_t>>{18446744073709551615ull, 7, 0, std::nullopt}),
       make_float64_column({0.1 + 0.2, 1e300, 5e-324, -inf}),
       make_string_column({"_x0041_ _X0042_ x", "", long_text, "=1+2 \x01"}),
       make_date_column({kMar1, std::nullopt, 0, -719162}),
       datetimes({kMar1 * kDayUs + 37230 * kUs + 500'000, 0, std::nullopt, -1}),
       make_fixed_column<int64_t>(DType::Time,
                                  std::vector<std::optional<int64_t>>{6 * 3600 * kUs, std::nullopt, 0, kDayUs - 1}),
       make_fixed_column<int64_t>(DType::Duration,
                                  std::vector<std::optional<int64_t>>{90 * kUs + 500'000, -kUs, std::nullopt, 0}),
       make_bool_column({true, std::nullopt, false, true}),
       make_list_column({0, 2, 2, 2, 3}, make_int64_column({1, 2, 3}), {true, true, false, true}).value()});
  const std::string path = write("xlsx", f, nullptr, "all.xlsx");

  const PeerRun js = run_peer("node ../tests/peers/workbook_cells.js " + quote_arg(path));
  ASSERT_EQ(js.status, 0) << js.output;
  const Json book = Json::parse(js.output);
  std::map<std::string, Json> at;  // "row,col" -> [kind, value]
  for (const Json& c : book["sheets"][0]["cells"]) {
    at[fmt::format("{},{}", c[0].get<int>(), c[1].get<int>())] = {c[2], c[3]};
  }
  EXPECT_EQ(book["sheets"][0]["name"], "Sheet1");
  EXPECT_EQ(at["0,0"], Json::parse(R"(["s","i"])"));
  EXPECT_EQ(at["1,0"], Json::parse(R"(["n",-5])"));
  EXPECT_EQ(at["2,0"], Json::parse(R"(["n",9007199254740992])"));
  EXPECT_FALSE(at.count("3,0"));  // null
  EXPECT_EQ(at["1,1"][1].get<double>(), 18446744073709551615.0);
  EXPECT_EQ(at["1,2"][1].get<double>(), 0.30000000000000004);
  EXPECT_EQ(at["2,2"][1].get<double>(), 1e300);
  EXPECT_EQ(at["3,2"][1].get<double>(), 5e-324);
  EXPECT_EQ(at["4,2"], Json::parse(R"(["s","-inf"])"));
  EXPECT_EQ(at["1,3"], Json::parse(R"(["s","_x0041_ _X0042_ x"])"));
  EXPECT_FALSE(at.count("2,3"));  // an empty text is a blank cell
  EXPECT_EQ(at["3,3"][1].get<std::string>().size(), 32'767u);
  EXPECT_EQ(at["4,3"], Json::parse("[\"s\",\"=1+2 \\u0001\"]"));
  EXPECT_EQ(at["1,4"], Json::parse(R"(["d",45352])"));
  EXPECT_EQ(at["3,4"], Json::parse(R"(["d",25569])"));
  EXPECT_EQ(at["1,5"][0], "d");
  EXPECT_DOUBLE_EQ(at["1,5"][1].get<double>(), 45352 + (37230.5 / 86400.0));
  EXPECT_EQ(at["1,6"], Json::parse(R"(["d",0.25])"));
  EXPECT_EQ(at["1,7"], Json::parse(R"(["s","PT90.5S"])"));
  EXPECT_EQ(at["1,8"], Json::parse(R"(["b",true])"));
  EXPECT_EQ(at["3,8"], Json::parse(R"(["b",false])"));
  EXPECT_EQ(at["1,9"], Json::parse(R"(["s","[1,2]"])"));

  // gnumeric reads the same workbook (it does not decode _xHHHH_ escapes: it shows them as stored).
  const std::string csv = (dir_ / "all.csv").string();
  const PeerRun gn = run_peer("ssconvert -T Gnumeric_stf:stf_csv " + quote_arg(path) + " " + quote_arg(csv));
  ASSERT_EQ(gn.status, 0) << gn.output;
  std::ifstream in(csv);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "i,u,f,t,d,dt,tm,dur,b,list");
  EXPECT_EQ(lines[1].substr(0, 46), "-5,18446744073709552000,0.30000000000000004,\"_");
  EXPECT_EQ(lines[2].substr(0, 24), "9007199254740992,7,1E+30");
  EXPECT_NE(lines[3].find(",0,5E-324," + long_text + ",1970/01/01,,00:00:00,,FALSE,"), std::string::npos)
      << lines[3].substr(0, 80);
}

// The sheet is the same whatever the number of threads that encoded it, and a text over the cell limit
// or rows and columns past the worksheet's end are refused before anything reaches the sink.
TEST_F(WriterInterop, XlsxSameSheetOnOneCpuAsOnAllAndLimitsRefusedUpFront) {
  const size_t rows = 120'000;
  std::vector<std::optional<int64_t>> ints;
  std::vector<std::optional<std::string>> texts;
  for (size_t i = 0; i < rows; ++i) {
    ints.emplace_back(i % 11 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(i * 7919)));
    texts.emplace_back("Строка " + std::to_string(i) + (i % 5 == 0 ? " <&>" : ""));
  }
  const DataFrame f = frame_of({"n", "t"}, {make_int64_column(ints), make_string_column(texts)});
  const std::string all = write("xlsx", f, nullptr, "all.xlsx");
  std::string one;
  {
    // One thread's worth of parallelism: every block is encoded on the calling thread.
    test::ExecutorRun one_cpu(1);
    one = write("xlsx", f, nullptr, "one.xlsx");
  }
  const PeerRun r = run_peer(std::string(kPython) + " -c " +
                             quote_arg("import sys,zipfile\n"
                                       "a,b=(zipfile.ZipFile(p) for p in sys.argv[1:3])\n"
                                       "x,y=(z.read('xl/worksheets/sheet1.xml') for z in (a,b))\n"
                                       "print(x==y, len(x)>5000000, a.testzip(), b.testzip())") +
                             " " + quote_arg(all) + " " + quote_arg(one));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "True True None None\n");

  struct Case {
    DataFrame frame;
    std::string error;
  };
  std::vector<ColumnPtr> wide(xlsx::kMaxColumns + 1, make_int64_column({}));
  std::vector<std::string> wide_names;
  for (size_t j = 0; j < wide.size(); ++j) wide_names.push_back("c" + std::to_string(j));
  std::vector<std::optional<int64_t>> tall(xlsx::kMaxRows, std::nullopt);
  tall.back() = 1;  // data row 1048575 is sheet row 1048577
  std::vector<Case> cases;
  cases.push_back(
      {frame_of(wide_names, wide), "XLSX: шапка (колонка 16384): Worksheet row or column index out of range."});
  std::vector<std::optional<std::string>> fits(xlsx::kMaxRows, "x");
  fits.back() = std::nullopt;  // column 0 ends within the sheet, column 1 does not
  cases.push_back({frame_of({"a", "b"}, {make_string_column(fits), make_int64_column(tall)}),
                   "XLSX: целое число (колонка 1): Worksheet row or column index out of range."});
  cases.push_back({frame_of({"a", "b"},
                            {make_int64_column({1, 2}), make_string_column({"ok", std::string(32'768, 'y')})}),
                   "XLSX: текст (колонка 1): String exceeds Excel's limit of 32,767 characters."});
  cases.push_back({frame_of({std::string(40'000, 'h')}, {make_int64_column({1})}),
                   "XLSX: шапка (колонка 0): String exceeds Excel's limit of 32,767 characters."});
  for (const Case& c : cases) {
    ReportHandle report("sheet_0");
    test::RecordingSink sink;
    const Status st = writer_by_name("xlsx")->write(c.frame, sink, WriteContext{report, nullptr, dir_.string()});
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(sink.data.empty());
  }
  // A sheet name the package cannot carry is refused too.
  const Json config = Json::parse(R"({"write":{"options":{"xlsx_sheet_name":"a\nb"}}})");
  const WriteOptions options = parse_job_options(&config).write;
  ReportHandle report("sheet_0");
  test::RecordingSink sink;
  const Status st = writer_by_name("xlsx")->write(f, sink, WriteContext{report, &options, dir_.string()});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "XLSX: не удалось задать имя листа: Worksheet name cannot contain control characters.");
}

TEST_F(WriterInterop, XlsxRefusals) {
  struct Case {
    const char* options;
    std::string error_start;
  };
  DataFrame f = frame_of({"a"}, {make_int64_column({1})});
  const Case cases[] = {
      {R"({"xlsx_sheet_name":"0123456789012345678901234567890123456789"})", "XLSX: не удалось задать имя листа: "},
      {R"({"xlsx_sheet_name":"a/b"})", "XLSX: не удалось задать имя листа: "},
      {R"({"xlsx_sheet_name":"'quoted'"})", "XLSX: не удалось задать имя листа: "},
  };
  for (const Case& c : cases) {
    const Json config = Json::parse(std::string(R"({"write":{"options":)") + c.options + "}}");
    ReportHandle report("sheet_0");
    test::RecordingSink sink;
    const WriteOptions options = parse_job_options(&config).write;
    const Status st = writer_by_name("excel")->write(f, sink, WriteContext{report, &options, dir_.string()});
    ASSERT_FALSE(st.ok()) << c.options;
    EXPECT_EQ(st.error().message().rfind(c.error_start, 0), 0u) << st.error().message();
    EXPECT_TRUE(sink.data.empty());
  }
  // A text over the cell limit fails its cell with the text label.
  DataFrame big = frame_of({"a", "b"}, {make_int64_column({1}), make_string_column({std::string(32768, 'x')})});
  ReportHandle report("sheet_0");
  test::RecordingSink sink;
  const Status st = writer_by_name("xlsx")->write(big, sink, WriteContext{report, nullptr, dir_.string()});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("XLSX: текст (колонка 1): ", 0), 0u) << st.error().message();
  EXPECT_TRUE(sink.data.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace gw
