// Workbook pipeline over a scripted engine and a real writer pool: every sheet written with its
// sections, read/transform/write failures and the run's result, file checks, reader start failures,
// max_read_rows, writes that do not finish, submission against a full queue while replies back up
// (every run is bounded in time so a stuck pipeline fails instead of hanging), and a pool shared by
// two conversions at once.
#include "pipeline/spreadsheet_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "pipeline/reader_fake_engine.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeScript;
using test::string_frame;

// Runs `fn` on its own thread; a run still going after `limit` ends the test program with a message,
// so a deadlocked pipeline fails the suite instead of hanging it.
Status run_bounded(std::function<Status()> fn, std::chrono::seconds limit = 60s) {
  // Shared with the thread because get() below can return while set_value is still finishing
  // there; the thread's own reference keeps the promise alive until then.
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  // Detached, since joining a stuck run would hang in the very case this function is meant to
  // catch.
  std::thread([promise, fn = std::move(fn)] { promise->set_value(fn()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FATAL: the workbook pipeline did not finish within %llds (stuck)\n",
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // Ends the process without running destructors or exit handlers. The stuck thread still uses
    // the caller's objects, and returning from here would destroy them under it.
    std::_Exit(3);
  }
  return future.get();
}

// Compares the whole message, so the trailing space that many expected texts carry is part of the
// check.
bool has_log(const SheetReport& report, LogLevel level, const std::string& text) {
  return std::any_of(report.logs.begin(), report.logs.end(),
                     [&](const LogEntry& e) { return e.level == level && e.msg == text; });
}
// For messages that end in a timing, a queue length or another part that differs between runs.
bool has_log_prefix(const SheetReport& report, LogLevel level, const std::string& prefix) {
  return std::any_of(report.logs.begin(), report.logs.end(),
                     [&](const LogEntry& e) { return e.level == level && e.msg.rfind(prefix, 0) == 0; });
}
// Looks in the log of the run as a whole, where sheet errors are reported, and not in any section.
bool global_has(const CoreReport& report, LogLevel level, const std::string& text) {
  return std::any_of(report.global_logs().begin(), report.global_logs().end(),
                     [&](const LogEntry& e) { return e.level == level && e.msg == text; });
}

// One workbook run with its own temporary directory, scripted engine, options and reports. A test
// builds it, adjusts script or setup, calls convert() and then inspects the public members.
class Conversion {
 public:
  explicit Conversion(const std::string& config_text, size_t sheets = 3, size_t rows = 4) {
    // The process id and the counter together give each object its own directory, and remove_all
    // clears what an earlier process with the same id may have left. The counter is not
    // synchronised, so build these objects on one thread, as the shared-pool test does.
    static int counter = 0;
    dir_ = fs::temp_directory_path() / ("gw_pipe_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    input = (dir_ / "book.xlsx").string();
    // The sheets come from the script, so the content does not matter, but it must not be empty:
    // an empty input file is refused before reading starts.
    std::ofstream(input) << "PK fake workbook bytes";
    out = (dir_ / "out").string();
    // Indices start at 0 and names at 1, so sheet 0 is called "Лист1". Expected log texts have to
    // add the one.
    for (uint64_t i = 0; i < sheets; ++i) script->add_sheet(i, "Лист" + std::to_string(i + 1), string_frame(rows, 2));
    config = test::options_of(config_text);
    // Stores the address of a member, so the object must stay where it was built: a moved or
    // copied Conversion would point at the old one's makers.
    setup.reader = ReaderSetup{&makers, 2};
    setup.limits.tick = 20ms;
    // Shorter than the 60 seconds of run_bounded, so an unfinished write can surface as the run's
    // own error before the whole test program is ended.
    setup.limits.late_writes = 20s;
  }
  ~Conversion() { fs::remove_all(dir_); }

  // Creates the orchestrator only now, after the test has made its changes. The lambda works on
  // members by reference, which holds because run_bounded either waits for the run to end or ends
  // the process.
  Status convert(WriterPool& pool, std::chrono::seconds limit = 60s) {
    orchestrator = Orchestrator::create(config);
    return run_bounded(
        [&] { return process_excel_with(orchestrator, input, out, report, file_processor, pool, setup); }, limit);
  }
  // Looks at the output directory itself, without descending, and returns bare file names to
  // compare with sheet_files().
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    return names;
  }
  // Gives nullptr for a section that was not reported, so tests can check absence as well as
  // content. The pointer leads into the report and is good only as long as the report is
  // unchanged.
  const SheetReport* section(const std::string& name) const {
    auto it = report.sheets().find(name);
    return it == report.sheets().end() ? nullptr : &it->second;
  }

  // Must stay declared ahead of makers, whose initialiser uses it; members are initialised in the
  // order of declaration.
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  EngineMakers makers = test::fake_makers(script);
  JobOptionsPtr config;
  ExcelSetup setup;
  Orchestrator orchestrator;
  CoreReport report;
  ReportHandle file_processor{"file_processor"};
  std::string input;
  std::string out;

 private:
  fs::path dir_;
};

// The names a run should leave behind, without the skipped indices: (3, "json", {1}) gives
// sheet_0.json and sheet_2.json.
std::set<std::string> sheet_files(size_t n, const std::string& ext, std::set<size_t> skip = {}) {
  std::set<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    if (!skip.count(i)) names.insert("sheet_" + std::to_string(i) + "." + ext);
  }
  return names;
}

TEST(SpreadsheetPipeline, WritesEverySheetWithItsSections) {
  // Twelve sheets take the run past the progress line at the tenth sheet, and the two left over
  // show that the end of the run adds no such line.
  Conversion run(R"({"write":{"format":"json"}})", 12);
  WriterPool pool(1, 10);
  Status s = run.convert(pool);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(run.files(), sheet_files(12, "json"));

  for (int i = 0; i < 12; ++i) {
    // Section names grow by suffix: sheet_0_read for reading, then sheet_0_read_transform and
    // sheet_0_read_write for the later steps of the same sheet.
    const std::string read = "sheet_" + std::to_string(i) + "_read";
    const SheetReport* r = run.section(read);
    ASSERT_NE(r, nullptr) << read;
    EXPECT_TRUE(has_log(*r, LogLevel::Info, "Sheet " + std::to_string(i) + " submitted successfully"));
    const SheetReport* t = run.section(read + "_transform");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(has_log(*t, LogLevel::Info,
                        "Processing package: sheet=Лист" + std::to_string(i + 1) + ", rows=4, cols=2"));
    EXPECT_TRUE(t->stats.count("transform_time_ms"));
    EXPECT_TRUE(has_log_prefix(*t, LogLevel::Info, "[PERF] Transform: 4 → 4 rows in "));
    const SheetReport* w = run.section(read + "_write");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(has_log(*w, LogLevel::Info, "Submitting sheet " + std::to_string(i) + " to writer pool, rows: 4"));
    EXPECT_TRUE(has_log_prefix(*w, LogLevel::Info, "Sheet " + std::to_string(i) + " written in "));
  }
  EXPECT_NE(run.section("file_load"), nullptr);
  ASSERT_NE(run.section("sheet_names_detection"), nullptr);
  EXPECT_TRUE(has_log(*run.section("sheet_names_detection"), LogLevel::Info, "Found 12 sheets in shared cache"));
  // Sheet errors are entered here, so an empty global log confirms that no sheet reported one.
  EXPECT_TRUE(run.report.global_logs().empty());

  const SheetReport orch = run.orchestrator.report.snapshot();
  EXPECT_TRUE(has_log(orch, LogLevel::Info, "Starting Excel processing: " + run.input + " "));
  EXPECT_TRUE(has_log(orch, LogLevel::Info, "Processing 12 sheets from cache (engine: calamine) "));
  EXPECT_TRUE(has_log_prefix(orch, LogLevel::Info, "Progress: 10/12 sheets, 0 errors, queue: "));
  EXPECT_FALSE(has_log_prefix(orch, LogLevel::Info, "Progress: 12/12"));
  EXPECT_TRUE(has_log_prefix(orch, LogLevel::Info, "Reader channel closed. Processed: 12, Errors: 0, Pending writes: "));
  EXPECT_TRUE(has_log(orch, LogLevel::Info, "Reader cleanup completed: shared cache cleared"));
  EXPECT_TRUE(has_log_prefix(orch, LogLevel::Info, "Excel processing complete in "));
  // The totals must be the last entry, after the lines about the closed channel and the reader
  // cleanup.
  EXPECT_TRUE(orch.logs.back().msg.ends_with(" | Sheets: 12/12 (0 errors) "));
  EXPECT_EQ(orch.stats.at("sheets_total"), 12);
  EXPECT_EQ(orch.stats.at("sheets_success"), 12);
  EXPECT_EQ(orch.stats.at("sheets_error"), 0);
}

TEST(SpreadsheetPipeline, EverySheetFailingToReadNamesTheFirstThree) {
  Conversion run("{}", 5);
  run.script->fail_read = {0, 1, 2, 3, 4};
  run.setup.reader.reader_workers = 1;  // failures arrive in sheet order
  WriterPool pool(1, 10);
  Status s = run.convert(pool);
  ASSERT_FALSE(s.ok());
  // Three of the five errors are spelled out and the tail counts the other two, 5 - 3 = 2.
  EXPECT_EQ(s.error().message(),
            "No sheets were successfully processed: лист 0: engine failed on sheet 0; лист 1: engine failed on "
            "sheet 1; лист 2: engine failed on sheet 2 (и ещё 2 лист(ов) с ошибками)");
  // The fourth failure is missing from the result's text but still has its own entry in the global
  // log.
  EXPECT_TRUE(global_has(run.report, LogLevel::Error, "Sheet 3 read error: engine failed on sheet 3 "));
  EXPECT_TRUE(has_log(run.file_processor.snapshot(), LogLevel::Error, s.error().message()));
  EXPECT_TRUE(run.files().empty());
}

TEST(SpreadsheetPipeline, OneFailedWriteFailsTheRunAndKeepsTheOtherFiles) {
  // The override is keyed by sheet index, so only sheet 1 gets the unknown format. It is read and
  // transformed like the others and fails at the write.
  Conversion run(R"({"write":{"format":"json","sheets_options":{"1":{"format":"foo"}}}})", 3);
  WriterPool pool(1, 10);
  Status s = run.convert(pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Sheet write failed (1 sheets) — see logs ");
  EXPECT_EQ(run.files(), sheet_files(3, "json", {1}));
  EXPECT_TRUE(global_has(run.report, LogLevel::Error, "Sheet 1 write error: Format foo not supported "));
  const SheetReport fp = run.file_processor.snapshot();
  EXPECT_TRUE(has_log(fp, LogLevel::Error, "1 sheet write(s) failed "));
  EXPECT_EQ(run.section("sheet_1_read_write"), nullptr);  // a failed write's section is not reported
  EXPECT_NE(run.section("sheet_0_read_write"), nullptr);
}

// In contrast to a failed write, a sheet that could not be read leaves the run successful as long
// as others came through. The loss shows in the error count, the global log and the missing file.
TEST(SpreadsheetPipeline, ReadFailureAmongGoodSheetsIsCountedButNotFatal) {
  Conversion run(R"({"write":{"format":"json"}})", 3);
  run.script->fail_read = {2};
  WriterPool pool(1, 10);
  Status s = run.convert(pool);
  ASSERT_TRUE(s.ok()) << s.error().message();  // the ERROR entries decide the run's status
  EXPECT_EQ(run.files(), sheet_files(3, "json", {2}));
  EXPECT_TRUE(global_has(run.report, LogLevel::Error, "Sheet 2 read error: engine failed on sheet 2 "));
  EXPECT_EQ(run.orchestrator.report.snapshot().stats.at("sheets_error"), 1);
}

// A transformation error fails its sheet only; packages were received, so the run itself is no failure
// (its ERROR entries make the run's status "error").
TEST(SpreadsheetPipeline, TransformFailuresAreCountedNotFatal) {
  // The subtraction yields the smallest int64, whose absolute value does not fit into int64, so
  // the filter fails with an overflow on every sheet. It is written as a subtraction because
  // 9223372036854775808 itself is out of range for int64.
  Conversion run(R"({"transform":{"filter":"abs(-9223372036854775807 - 1) > 0"},"write":{"format":"json"}})", 2);
  WriterPool pool(1, 10);
  Status s = run.convert(pool);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(run.files().empty());
  for (int i = 0; i < 2; ++i) {
    const std::string read = "sheet_" + std::to_string(i) + "_read";
    ASSERT_NE(run.section(read + "_transform"), nullptr);
    EXPECT_TRUE(has_log_prefix(*run.section(read + "_transform"), LogLevel::Error, "Transform failed: "));
    // A sheet that fails here is never submitted to the pool, so it has no write section.
    EXPECT_EQ(run.section(read + "_write"), nullptr);
    // The text after the prefix comes from the expression error, so global_has, which compares
    // whole messages, cannot be used.
    EXPECT_TRUE(std::any_of(run.report.global_logs().begin(), run.report.global_logs().end(), [&](const LogEntry& e) {
      return e.level == LogLevel::Error && e.msg.rfind("Sheet " + std::to_string(i) + " transform error: ", 0) == 0;
    }));
  }
  EXPECT_EQ(run.orchestrator.report.snapshot().stats.at("sheets_error"), 2);
  EXPECT_EQ(run.orchestrator.report.snapshot().stats.at("sheets_success"), 0);
}

TEST(SpreadsheetPipeline, MaxReadRowsCutsAfterTheDetectionWindow) {
  // The sheet has 120 rows, more than both limits, so each cut is visible: the engine is asked for
  // 100 rows, column types are settled on those, and the output is then cut to 50.
  Conversion run(R"({"read":{"max_read_rows":50},"write":{"format":"json"}})", 1, 120);
  WriterPool pool(1, 10);
  Status s = run.convert(pool);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto calls = run.script->read_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].max_read_rows, 100u);  // the engine reads the whole detection window
  const SheetReport* w = run.section("sheet_0_read_write");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(has_log(*w, LogLevel::Info,
                      "read.max_read_rows=50: вывод обрезан с 100 до 50 строк                  "
                      "(типы колонок и разбор значений определены по полным данным)"));
  // The cut happens before submission, so the pool and the input_rows figure below both see 50
  // rows and not 100.
  EXPECT_TRUE(has_log(*w, LogLevel::Info, "Submitting sheet 0 to writer pool, rows: 50"));
  EXPECT_EQ(w->stats.at("input_rows"), 50);
}

TEST(SpreadsheetPipeline, FailuresBeforeTheLoop) {
  // One way for a run to fail before any sheet is processed. prepare changes the fresh Conversion
  // before convert() is called, and sections names what the report must contain by then.
  struct Case {
    std::string config;
    std::function<void(Conversion&)> prepare;
    std::string error;           // exact, or a prefix when `prefix`
    bool prefix = false;
    // Not used when prefix is set: the system's error text varies, so the test then looks for the
    // returned message itself in the log.
    std::string file_processor_line;
    std::vector<std::string> sections;  // entered into the run report
  };
  const std::vector<Case> cases = {
      {"{}", [](Conversion& r) { fs::remove(r.input); }, "File access error: ", true, "", {}},
      {"{}", [](Conversion& r) { std::ofstream(r.input, std::ios::trunc).flush(); }, "Input file is empty", false,
       "Input file is empty", {}},
      {R"({"read":{"engine":"ExcelStream"}})", [](Conversion&) {}, std::string(kStreamingEngineRefusal), false,
       "ReaderOrchestrator creation failed: " + std::string(kStreamingEngineRefusal) + " ", {}},
      {"{}", [](Conversion& r) { r.script->load_error = "corrupt workbook"; }, "corrupt workbook", false,
       "Failed to start reading: corrupt workbook ", {"file_load", "error_context"}},
      {R"({"read":{"sheet_ids":[]}})", [](Conversion&) {}, "Empty sheet_ids", false, "Failed to start reading: Empty sheet_ids ",
       {"sheet_names_detection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Conversion run(c.config);
    c.prepare(run);
    WriterPool pool(1, 10);
    Status s = run.convert(pool);
    ASSERT_FALSE(s.ok());
    if (c.prefix) {
      EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
      EXPECT_TRUE(s.error().message().ends_with(" "));
      EXPECT_TRUE(has_log(run.file_processor.snapshot(), LogLevel::Error, s.error().message()));
    } else {
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_TRUE(has_log(run.file_processor.snapshot(), LogLevel::Error, c.file_processor_line));
    }
    // Checks only that these sections are present; others in the report would not fail the test.
    for (const auto& name : c.sections) EXPECT_NE(run.section(name), nullptr) << name;
    EXPECT_TRUE(run.files().empty());
  }
}

// The naive loop blocks in submit while the queue is full, and the writer thread blocks on a full reply
// channel that only the loop drains: with a small queue and many sheets it hangs. The loop must keep
// taking replies while it waits for queue room.
TEST(SpreadsheetPipeline, FullQueueAndFullReplyChannelDoNotDeadlock) {
  struct Case {
    size_t workers;
    size_t queue;
  };
  // Covers a single writer with one queue slot, a queue with no slots at all, and two writers
  // sharing one slot. Sixty sheets are far more than any of these can hold.
  for (const Case c : {Case{1, 1}, Case{1, 0}, Case{2, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " writer(s), queue " << c.queue);
    Conversion run(R"({"write":{"format":"json"}})", 60, 3);
    WriterPool pool(c.workers, c.queue);
    // Slow writers keep the queue full, so the loop spends its time waiting to submit.
    pool.set_job_hook_for_testing([](uint64_t) { std::this_thread::sleep_for(2ms); });
    // With one writer the sleeps add up to 60 * 2 ms = 120 ms, so 30 seconds leaves ample room on
    // a slow machine and running out means the loop is stuck.
    Status s = run.convert(pool, 30s);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(run.files(), sheet_files(60, "json"));
    size_t write_sections = 0;
    // Adds 1 for each matching name. Together with the files this shows that every write was not
    // only carried out but also answered, since the section reaches the report with the reply.
    for (const auto& [name, sheet] : run.report.sheets()) write_sections += name.ends_with("_read_write");
    EXPECT_EQ(write_sections, 60u);
  }
}

// A write still running when the wait for late writes ends must not pass for success.
TEST(SpreadsheetPipeline, WriteThatDoesNotFinishFailsTheRun) {
  Conversion run(R"({"write":{"format":"json"}})", 2);
  // Cuts the wait down from 20 seconds, as this test has to sit through all of it.
  run.setup.limits.late_writes = 300ms;
  WriterPool pool(2, 10);  // sheet 0 never queues behind the stuck write, whichever arrives first
  auto gate = std::make_shared<std::promise<void>>();
  // Shared and captured by value, so the hook can be copied and called from either writer thread
  // while each call waits on the same gate.
  std::shared_future<void> opened = gate->get_future().share();
  pool.set_job_hook_for_testing([opened](uint64_t sheet) {
    if (sheet == 1) opened.wait();
  });
  Status s = run.convert(pool);
  // Opens the gate only after the run has given up, and before the first ASSERT, which could leave
  // the test with the writer still blocked.
  gate->set_value();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Sheet write did not finish (1 sheets) — see logs ");
  const SheetReport fp = run.file_processor.snapshot();
  EXPECT_TRUE(has_log(fp, LogLevel::Warn, "Write timeout with 1 pending jobs "));
  EXPECT_TRUE(has_log(fp, LogLevel::Error, "1 sheet write(s) did not finish "));
  // Done while run and its directory still exist, because the released job for sheet 1 may still
  // be working with them.
  pool.shutdown();
}

// The queue worker shares one pool between conversions; each run gets exactly its own replies.
TEST(SpreadsheetPipeline, TwoConversionsShareOnePool) {
  // Two writers and a single queue slot make the conversions compete for room. They differ in
  // sheet count and format, so a reply delivered to the wrong run would upset its count or its
  // result.
  WriterPool pool(2, 1);
  Conversion a(R"({"write":{"format":"json"}})", 20, 3);
  Conversion b(R"({"write":{"format":"1c_VT"}})", 15, 3);
  // Each status is written by one thread and read only after that thread is joined, so no lock is
  // needed.
  Status sa, sb;
  std::thread ta([&] { sa = a.convert(pool); });
  std::thread tb([&] { sb = b.convert(pool); });
  // Both joins come before the first ASSERT: leaving the test with a joinable thread would
  // terminate the program.
  ta.join();
  tb.join();
  ASSERT_TRUE(sa.ok()) << sa.error().message();
  ASSERT_TRUE(sb.ok()) << sb.error().message();
  EXPECT_EQ(a.files(), sheet_files(20, "json"));
  EXPECT_EQ(b.files(), sheet_files(15, "1c_VT"));
}

// The message is trimmed, no errors means no colon, and up to three errors are listed without a
// tail. With four, the tail reports 4 - 3 = 1 more.
TEST(SpreadsheetPipelineTexts, NoSheetsMessage) {
  EXPECT_EQ(no_sheets_error_message({}), "No sheets were successfully processed");
  EXPECT_EQ(no_sheets_error_message({"  лист 0: a \n"}), "No sheets were successfully processed: лист 0: a");
  EXPECT_EQ(no_sheets_error_message({"a", "b", "c"}), "No sheets were successfully processed: a; b; c");
  EXPECT_EQ(no_sheets_error_message({"a", "b", "c", "d"}),
            "No sheets were successfully processed: a; b; c (и ещё 1 лист(ов) с ошибками)");
  // The fields are, in order, the column index, its name, the row count and the number of empty
  // cells.
  EXPECT_EQ((ColumnSummary{2, "Сумма", 10, 3}.display()), "Col[2]: 'Сумма' (10 rows, 3 empty)");
}

}  // namespace
}  // namespace gw
