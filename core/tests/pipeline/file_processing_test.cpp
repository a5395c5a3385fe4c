// process_file: the single-table road from a CSV file to sheet_0 with its report sections, the
// detection window and read limits, failures and the sections they leave, format routing, demo mode
// and a caller's pool.
#include <gtest/gtest.h>

#include <optional>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>


#include "pipeline/orchestrator.h"
#include "pipeline/writer_pool.h"
#include "support/executor_run.h"
#include "support/job_options_of.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

namespace fs = std::filesystem;

// Runs process_file on small generated inputs and checks the returned status, the files written
// and the sections left in the report. input puts a source file into a temporary directory,
// process builds an Orchestrator from a JSON config and runs it, and out_files lists what appeared
// in the output directory, which the fixture itself does not create. Verbosity is raised to 3
// because many checks compare exact log lines, and it is restored afterwards. Runs within one test
// share the output directory, so files from an earlier run stay there unless the test removes
// them.
class FileProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/gw_file_processing_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    saved_verbosity_ = report_verbosity();
    set_report_verbosity(3);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    set_report_verbosity(saved_verbosity_);
  }

  std::string input(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is handed to the code under test.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string out() const { return (dir_ / "out" / "data").string(); }
  std::set<std::string> out_files() const {
    std::set<std::string> names;
    // A run that fails early may never create the output directory. That counts as no files, where
    // iterating over a missing directory would throw.
    if (!fs::exists(out())) return names;
    for (const auto& e : fs::directory_iterator(out())) names.insert(e.path().filename().string());
    return names;
  }

  Status process(const char* config, const std::string& path, CoreReport& report, WriterPool* pool = nullptr) {
    // The orchestrator is kept in a member so a test can read its own report after the run. The
    // next call replaces it.
    orchestrator_ = std::make_unique<Orchestrator>(
        Orchestrator::create(test::options_of(config)));
    return orchestrator_->process_file(path, out(), report, pool);
  }

  static std::string rows_csv(size_t rows) {
    std::string text = "name,qty\n";
    // The header is not counted in rows: rows_csv(2) gives the header, then "item0,0" and
    // "item1,1".
    for (size_t i = 0; i < rows; ++i) text += "item" + std::to_string(i) + "," + std::to_string(i) + "\n";
    return text;
  }

  fs::path dir_;
  uint8_t saved_verbosity_ = 3;
  std::unique_ptr<Orchestrator> orchestrator_;
};

bool has_log(const std::vector<LogEntry>& logs, LogLevel level, std::string_view text) {
  for (const auto& e : logs) {
    if (e.level == level && e.msg == text) return true;
  }
  return false;
}
bool has_log_prefix(const std::vector<LogEntry>& logs, std::string_view prefix) {
  for (const auto& e : logs) {
    // Searching backwards from position 0 can match at the start of the text alone, which makes
    // this a prefix test.
    if (e.msg.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::set<std::string> section_names(const CoreReport& r) {
  std::set<std::string> out;
  for (const auto& [name, s] : r.sheets()) out.insert(name);
  return out;
}

TEST_F(FileProcessingTest, CsvRoadWritesSheetZeroWithItsSections) {
  const std::string path = input("prices.csv", "name,qty\napple,3\npear,5\nplum,7\n");
  CoreReport report;
  const Status st = process("{}", path, report);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.1c_VT"}));
  EXPECT_EQ(section_names(report), (std::set<std::string>{"data_reader", "file_processor"}));

  const SheetReport& reader = report.sheets().at("data_reader");
  // The header line is not a data row, so four lines of text count as 3 rows.
  EXPECT_EQ(reader.rows, 3u);
  EXPECT_EQ(reader.cols, 2u);
  EXPECT_EQ(reader.stats.at("detect_window_rows"), 100.0);
  // 0 stands for no read limit, which the log line below spells as "все" for reading and None for
  // output.
  EXPECT_EQ(reader.stats.at("read_rows"), 0.0);
  EXPECT_EQ(reader.stats.at("sheet_idx"), 0.0);
  EXPECT_EQ(reader.stats.at("input_rows"), 3.0);
  EXPECT_TRUE(has_log(reader.logs, LogLevel::Info,
                      "Окно детекции: 100 строк (типы колонок и разбор значений), чтение все строк, вывод до None строк"));
  EXPECT_TRUE(has_log(reader.logs, LogLevel::Info, "CSV loaded: 3 rows, 2 columns"));
  EXPECT_TRUE(has_log(reader.logs, LogLevel::Info, "Writing sheet 0 as format: 1c_VT"));
  // The opening message goes to the orchestrator's own report, and the file_processor section
  // entered in the caller's report has no log entries after a successful run.
  EXPECT_TRUE(has_log(orchestrator_->report.snapshot().logs, LogLevel::Info, "Processing CSV file: " + path));
  EXPECT_TRUE(report.sheets().at("file_processor").logs.empty());
  EXPECT_TRUE(report.global_logs().empty());
}

TEST_F(FileProcessingTest, TxtWithoutFormatIsCsvAndAnUnknownConfiguredFormatLetsTheExtensionDecide) {
  for (const char* config : {"{}", R"({"read":{"format":"bogus"}})", R"({"input":{"format":"CSV"}})"}) {
    CoreReport report;
    const Status st = process(config, input("data.txt", "a,b\n1,2\n"), report);
    ASSERT_TRUE(st.ok()) << config << ": " << st.error().message();
    EXPECT_TRUE(report.sheets().count("data_reader")) << config;
  }
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.1c_VT"}));
}

// The detection window is sample_size when that is a positive whole number, and 100 otherwise, so
// 0, -5 and 2.5 all give 100. With max_read_rows set, the number of rows to read is the larger of
// the window and the limit: a window of 100 and a limit of 50 read 100, while 50 and 500 read 500.
// A limit of 0 means no limit.
TEST_F(FileProcessingTest, DetectionWindowReadLimitAndTruncation) {
  const struct {
    const char* config;
    size_t rows;
    int window;
    int read_rows;
    const char* line_tail;  // read limit label and max_read_rows
    size_t written;
  } cases[] = {
      {R"({"transform":{"sample_size":0}})", 5, 100, 0, "чтение все строк, вывод до None строк", 5},
      {R"({"transform":{"sample_size":-5}})", 5, 100, 0, "чтение все строк, вывод до None строк", 5},
      {R"({"transform":{"sample_size":2.5}})", 5, 100, 0, "чтение все строк, вывод до None строк", 5},
      {R"({"transform":{"sample_size":20}})", 5, 20, 0, "чтение все строк, вывод до None строк", 5},
      {R"({"read":{"max_read_rows":50}})", 120, 100, 100, "чтение 100 строк, вывод до Some(50) строк", 50},
      {R"({"read":{"max_read_rows":50}})", 30, 100, 100, "чтение 100 строк, вывод до Some(50) строк", 30},
      {R"({"read":{"max_read_rows":500},"transform":{"sample_size":50}})", 20, 50, 500,
       "чтение 500 строк, вывод до Some(500) строк", 20},
      {R"({"read":{"max_read_rows":0}})", 5, 100, 0, "чтение все строк, вывод до None строк", 5},
  };
  for (const auto& c : cases) {
    CoreReport report;
    const Status st = process(c.config, input("t.csv", rows_csv(c.rows)), report);
    ASSERT_TRUE(st.ok()) << c.config << ": " << st.error().message();
    const SheetReport& reader = report.sheets().at("data_reader");
    EXPECT_EQ(reader.stats.at("detect_window_rows"), static_cast<double>(c.window)) << c.config;
    EXPECT_EQ(reader.stats.at("read_rows"), static_cast<double>(c.read_rows)) << c.config;
    EXPECT_TRUE(has_log_prefix(reader.logs, fmt::format("Окно детекции: {} строк (типы колонок и разбор значений), {}",
                                                         c.window, c.line_tail)))
        << c.config;
    // input_rows counts the rows left after the output limit. For the 120-row file that is 50,
    // although 100 were read to detect types.
    EXPECT_EQ(reader.stats.at("input_rows"), static_cast<double>(c.written)) << c.config;
    const bool cut = has_log_prefix(reader.logs, "read.max_read_rows=");
    // The truncation message must appear exactly when rows were dropped. A 30-row file under a
    // limit of 50 loses nothing and must not log it.
    EXPECT_EQ(cut, c.written < c.rows) << c.config;
    if (cut) {
      // Only the 120-row case is cut, so the numbers can be fixed here: 100 rows read, 50 kept.
      // The run of spaces is part of the message and has to match exactly.
      EXPECT_TRUE(has_log(reader.logs, LogLevel::Info,
                          "read.max_read_rows=50: вывод обрезан с 100 до 50 строк                  "
                          "(типы колонок и разбор значений определены по полным данным)"));
    }
  }
}

TEST_F(FileProcessingTest, ReadFailuresAreLoggedInThreePlaces) {
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {input("empty.csv", ""), "CSV input file is empty"},
      {(dir_ / "missing.csv").string(), "CSV file read error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    CoreReport report;
    const Status st = process("{}", c.path, report);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
    // Even when nothing could be read, the reader section is entered in the report, so the error
    // can be found there, in file_processor and in the global logs.
    EXPECT_EQ(section_names(report), (std::set<std::string>{"data_reader", "file_processor"}));
    EXPECT_TRUE(has_log(report.sheets().at("data_reader").logs, LogLevel::Error, c.message));
    EXPECT_TRUE(has_log(report.sheets().at("file_processor").logs, LogLevel::Error, c.message));
    EXPECT_TRUE(has_log(report.global_logs(), LogLevel::Error, c.message));
  }
  EXPECT_TRUE(out_files().empty());
}

// The filter parses and then fails on the data. With a = 1, 1 - 9223372036854775807 is
// -9223372036854775806, and taking 2 more gives -9223372036854775808. That still fits in 64 bits,
// but its absolute value does not.
TEST_F(FileProcessingTest, TransformFailureKeepsTheReaderSectionAndWritesNothing) {
  CoreReport report;
  // A row filter that fails while it runs (integer overflow inside abs()).
  const Status st = process(R"({"transform":{"filter":"abs(a - 9223372036854775807 - 2) > 0"}})",
                            input("t.csv", "a,b\n1,2\n"), report);
  ASSERT_FALSE(st.ok());
  const std::string line = "CSV transform error: " + st.error().message();
  EXPECT_EQ(section_names(report), (std::set<std::string>{"data_reader", "file_processor"}));
  EXPECT_TRUE(has_log(report.sheets().at("file_processor").logs, LogLevel::Error, line));
  EXPECT_TRUE(has_log(report.global_logs(), LogLevel::Error, line));
  // Reading itself succeeded, so the reader section is kept without this error, which belongs to
  // the later step.
  EXPECT_FALSE(has_log(report.sheets().at("data_reader").logs, LogLevel::Error, line));
  EXPECT_TRUE(out_files().empty());
}

TEST_F(FileProcessingTest, Routing) {
  const std::string csv = input("t.csv", "a,b\n1,2\n");
  {
    CoreReport report;
    const Status st = process(R"({"read":{"format":"arrow"}})", csv, report);
    ASSERT_FALSE(st.ok());
    // The configured name "arrow" is reported as ipc, so the message shows the resolved format and
    // not the user's spelling. The run stops before a reader section is entered.
    EXPECT_EQ(st.error().message(), "Unsupported format: ipc");
    EXPECT_EQ(section_names(report), (std::set<std::string>{"file_processor"}));
  }
  // Workbook formats leave the single-table road: no "data_reader" section. An unknown file fails
  // there and writes nothing.
  {
    CoreReport report;
    EXPECT_FALSE(process("{}", input("t.dat", "a,b\n1,2\n"), report).ok());
    EXPECT_FALSE(report.sheets().count("data_reader"));
    EXPECT_TRUE(report.sheets().count("file_processor"));
    EXPECT_TRUE(out_files().empty());
  }
  // On the workbook road the engine factory picks the data-file engine for a .csv file, which reads it.
  {
    CoreReport report;
    EXPECT_TRUE(process(R"({"read":{"format":"xlsx"}})", csv, report).ok());
    EXPECT_FALSE(report.sheets().count("data_reader"));
    EXPECT_TRUE(report.sheets().count("file_processor"));
    EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.1c_VT"}));
  }
}

TEST_F(FileProcessingTest, WriteFailuresReportOnlyTheFileProcessorSection) {
  const std::string csv = input("t.csv", "a,b\n1,2\n");
  {
    CoreReport report;
    // The input is readable here, yet a failure while writing leaves no data_reader section in the
    // report, unlike the read and transform failures above.
    const Status st = process(R"({"write":{"format":"foo"}})", csv, report);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Format foo not supported");
    EXPECT_EQ(section_names(report), (std::set<std::string>{"file_processor"}));
    EXPECT_TRUE(out_files().empty());
  }
  {
    fs::create_directories(dir_ / "out");
    // A regular file at the output path makes it impossible to create the directory there.
    // out_files cannot be used after this, because the path exists but cannot be iterated.
    std::ofstream(dir_ / "out" / "data") << "a file where the directory should be";
    CoreReport report;
    const Status st = process("{}", csv, report);
    ASSERT_FALSE(st.ok());
    // Just the start of the system error suffix is checked, so the test does not depend on which
    // error number is returned.
    EXPECT_NE(st.error().message().find("(os error "), std::string::npos) << st.error().message();
    EXPECT_EQ(section_names(report), (std::set<std::string>{"file_processor"}));
  }
}

TEST_F(FileProcessingTest, DemoWritesNoFile) {
  CoreReport report;
  const Status st = process(R"({"read":{"is_demo":true}})", input("t.csv", "a,b\n1,2\n"), report);
  // The files are checked before the status, so a run that fails is still tested for having
  // written nothing. The demo result is returned as the reader section's payload instead.
  EXPECT_TRUE(out_files().empty());
  ASSERT_TRUE(st.ok()) << st.error().message();
  const auto& payload = report.sheets().at("data_reader").payload;
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 6u);
}

TEST_F(FileProcessingTest, CallersPoolStaysRunning) {
  WriterPool pool(1, 2);
  CoreReport report;
  ASSERT_TRUE(process("{}", input("t.csv", "a,b\n1,2\n"), report, &pool).ok());
  auto [tx, rx] = make_channel<WriteReply>(1);
  WriteJob job;
  job.reply = tx;
  job.output_dir = out();
  job.sheet_index = 7;
  // Submitting another job after process_file has returned shows that the caller's pool was not
  // shut down by it. Sheet index 7 gives this job a file name of its own, so both files can be
  // seen at the end.
  ASSERT_TRUE(pool.submit(std::move(job), nullptr).ok());
  // The time limit turns a pool that no longer answers into a failed test where it would otherwise
  // hang.
  auto reply = rx.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply.value->ok()) << reply.value->error;
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.1c_VT", "sheet_7.1c_VT"}));
}

// The sheets of a workbook are written side by side (and each sheet's rows in blocks on several
// threads): every file is byte for byte what one CPU writing them one after another gives, and the
// report holds the same sections.
TEST_F(FileProcessingTest, WorkbookSheetsWrittenSideBySideMatchOneCpu) {
  test::XlsxParts parts;
  for (int s = 0; s < 12; ++s) {
    std::string rows = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>name</t></is></c><c r="B1" t="inlineStr"><is><t>qty</t></is></c></row>)";
    // Sheet s has 1500 + 200 * s data rows, from 1500 in the first to 3700 in the last, so the
    // sheets do not all take the same amount of work. The Cyrillic text with quotes inside also
    // puts escaping in the written formats to use.
    for (int r = 2; r < 2 + 1500 + 200 * s; ++r) {
      rows += fmt::format(R"(<row r="{0}"><c r="A{0}" t="inlineStr"><is><t>лист {1} строка "{0}"</t></is></c><c r="B{0}"><v>{2}</v></c></row>)",
                          r, s, r * 0.25 + s);
    }
    parts.sheets.emplace_back("S" + std::to_string(s), test::wrap_sheet(rows));
  }
  const std::string path = input("book.xlsx", test::build_xlsx(parts));

  const auto run = [&](const char* config, bool one_cpu) {
    // One thread's worth of parallelism: every stage runs on the calling thread alone.
    std::optional<test::ExecutorRun> narrow;
    if (one_cpu) narrow.emplace(1);
    // Output of the previous run is removed first, so its files cannot be mistaken for this run's
    // or mixed with those of another format.
    fs::remove_all(out());
    CoreReport report;
    const Status st = process(config, path, report);
    narrow.reset();
    // The ASSERT macros return from the enclosing function without a value, which does not compile
    // in a lambda that returns a pair, so this check is an EXPECT.
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
    std::map<std::string, std::string> files;
    for (const std::string& name : out_files()) files[name] = test::read_file_bytes((fs::path(out()) / name).string());
    std::set<std::string> sections;
    for (const auto& [name, section] : report.sheets()) sections.insert(name);
    return std::make_pair(files, sections);
  };
  for (const char* config : {"{}", R"({"write":{"format":"json"}})", R"({"write":{"format":"csv"}})"}) {
    const auto one = run(config, true);
    const auto all = run(config, false);
    // The file count is checked first, because two runs that wrote nothing would also compare
    // equal.
    ASSERT_EQ(one.first.size(), 12u) << config;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the full contents of all the
    // files, as EXPECT_EQ would try to do.
    EXPECT_TRUE(one.first == all.first) << config;
    EXPECT_EQ(one.second, all.second) << config;
  }
}

}  // namespace
}  // namespace gw
