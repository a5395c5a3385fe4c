// Run report: log filter, sections, probes, take_report and the exact JSON form.
#include "logging/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "logging/diag_log.h"

namespace gw {
namespace {

// Follows report data from its writers to the final JSON: a ReportHandle collects one section's
// logs, stats, stages and payload, take_report turns it into a SheetReport, and CoreReport stores
// sections by name and writes them out with to_json. The verbosity setting and the diagnostic
// collector outlive a single handle, so this fixture saves the verbosity before each of its tests,
// then restores it and uninstalls the collector afterwards. Other tests here cover the helpers for
// rates, level names, resident memory, stage timing and merging.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = report_verbosity(); }
  void TearDown() override {
    set_report_verbosity(saved_);
    diag::uninstall_collector();
  }
  uint8_t saved_ = 3;
};

std::vector<std::string> messages(const SheetReport& r) {
  std::vector<std::string> out;
  for (const auto& e : r.logs) out.push_back(e.msg);
  return out;
}

TEST_F(ReportTest, LogFilterByVerbosity) {
  const LogLevel levels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace};
  for (uint8_t v = 0; v <= 5; ++v) {
    set_report_verbosity(v);
    ReportHandle h("s");
    for (LogLevel l : levels) h.log_str(l, std::string(log_level_name(l)));
    h.log(LogLevel::Info, std::string("owned"));
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
      // The levels array runs from most to least severe, so an index is also the lowest verbosity
      // that lets that level through. Verbosity 0 keeps Error alone, 2 keeps Error, Warn and Info,
      // and 5 gives the same five entries as 4.
      if (i <= v) expected.emplace_back(log_level_name(levels[i]));
    }
    if (v >= 2) expected.emplace_back("owned");
    EXPECT_EQ(messages(h.snapshot()), expected) << "verbosity " << int(v);

    CoreReport report;
    report.add_info();
    report.add_error("bad");
    // Global logs obey the same filter. The info entry needs verbosity 2, while the error is kept
    // even at 0, which is why the count is 1 or 2 and the error is the last entry.
    ASSERT_EQ(report.global_logs().size(), v >= 2 ? 2u : 1u);
    if (v >= 2) {
      EXPECT_EQ(report.global_logs()[0].msg, "Processing completed");
    }
    EXPECT_EQ(report.global_logs().back().level, LogLevel::Error);
  }
}

TEST_F(ReportTest, EmptyReportWritesAllMembers) {
  CoreReport report;
  const double before = unix_time_now();
  const std::string json = std::move(report).to_json();
  // regex_match has to cover the whole text, so an additional or reordered member fails the test.
  // Empty containers are still written out as [] and {}.
  EXPECT_TRUE(std::regex_match(json, std::regex(R"(\{"start_time":[0-9.]+,"end_time":[0-9.]+,"global_logs":\[\],"sheets":\{\}\})")))
      << json;
  const auto v = nlohmann::ordered_json::parse(json);
  // The time was sampled after the report was constructed, so it is a lower bound for end_time but
  // not for start_time.
  EXPECT_GE(v["end_time"].get<double>(), before);
  EXPECT_GE(v["end_time"].get<double>(), v["start_time"].get<double>());
}

TEST_F(ReportTest, SectionJsonForm) {
  ReportHandle h("sheet_0_read");
  h.set_shape(3, 2);
  h.add_stat("rate", 1.0);
  h.add_stat("rate", 2000.0);  // the second value wins
  h.add_stat("nan", std::nan(""));
  h.add_stat("big", 1e16);
  h.add_stage("read", 1.5);
  // The payload keeps its insertion order, b before a, while the stats come out sorted by name:
  // big, nan, rate.
  nlohmann::ordered_json payload = {{"b", 1}, {"a", {1.5, "x"}}};
  h.set_payload(payload);
  ReportHandle empty("empty");
  CoreReport report;
  report.add_section(std::move(h).take_report());
  report.add_section(std::move(empty).take_report());
  const std::string json = std::move(report).to_json();
  // Sections are looked up as substrings because the start and end times around them differ from
  // run to run. A section nobody filled still has all its members, with null as its payload.
  EXPECT_NE(json.find(R"("empty":{"name":"empty","rows":0,"cols":0,"logs":[],"stages":[],"stats":{},"payload":null})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("sheet_0_read":{"name":"sheet_0_read","rows":3,"cols":2,"logs":[],)"
                      R"("stages":[{"name":"read","duration_ms":1.5}],)"
                      R"("stats":{"big":1e16,"nan":null,"rate":2000.0},"payload":{"b":1,"a":[1.5,"x"]}})"),
            std::string::npos)
      << json;
}

TEST_F(ReportTest, EntryJsonFormAndEscaping) {
  set_report_verbosity(3);
  ReportHandle h("s");
  h.log_str(LogLevel::Warn, "он сказал \"да\" \\ \nконец");
  h.log_str(LogLevel::Debug, "d");
  CoreReport report;
  report.add_error("global \"e\"");
  report.add_section(std::move(h).take_report());
  const std::string json = std::move(report).to_json();
  // The timestamp cannot be known in advance, so it is matched by pattern here, and the two checks
  // below stop right after "ts":. Cyrillic text stays as it is, while quotes, backslashes and
  // newlines are escaped.
  EXPECT_TRUE(std::regex_search(json, std::regex(R"("global_logs":\[\{"level":"ERROR","msg":"global \\"e\\"","ts":[0-9.]+\}\])")))
      << json;
  EXPECT_NE(json.find(R"("logs":[{"level":"WARN","msg":"он сказал \"да\" \\ \nконец","ts":)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"level":"DEBUG","msg":"d","ts":)"), std::string::npos);
  // The whole text parses back and keeps the member order.
  const auto v = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"start_time", "end_time", "global_logs", "sheets"}));
}

TEST_F(ReportTest, ChildSectionsAndReplacement) {
  ReportHandle read("sheet_0_read");
  // A child's name is the parent's name, an underscore and the suffix. A task puts "_task_" before
  // its number, so 7 gives sheet_0_read_task_7.
  EXPECT_EQ(read.child_report("write").section_name(), "sheet_0_read_write");
  EXPECT_EQ(read.task_report(7).section_name(), "sheet_0_read_task_7");

  ReportHandle first("dup");
  first.set_shape(1, 1);
  ReportHandle second("dup");
  second.set_shape(2, 2);
  CoreReport report;
  report.add_section(std::move(first).take_report());
  report.add_section(std::move(second).take_report());
  // Sections are keyed by name, so adding a second "dup" replaces the first and its 2 rows are
  // what remains.
  ASSERT_EQ(report.sheets().size(), 1u);
  EXPECT_EQ(report.sheets().at("dup").rows, 2u);
}

TEST_F(ReportTest, CarriedSectionsAreEnteredWithTheirCarrier) {
  // A parallel step's per-sheet sections travel inside the section that owns the step (also through a
  // merge) and are entered under their own names, not inside the carrier's JSON.
  ReportHandle load("file_load");
  ReportHandle child = load.child_report("sheet_2_convert");
  child.add_stat("header_detection_score", 30.5);
  load.carry(std::move(child).take_report());
  ReportHandle more("file_load");
  ReportHandle engine("engine_selection");
  engine.warn("[ENGINE_FACTORY] Unknown engine 'CSV', auto-selecting");
  more.carry(std::move(engine).take_report());
  CoreReport report;
  // Both carriers are called file_load and merge into one section that keeps what each of them
  // carried. Adding it gives three entries: file_load itself, file_load_sheet_2_convert and
  // engine_selection.
  report.add_section(SheetReport::merge(std::move(load).take_report(), std::move(more).take_report()));
  ASSERT_EQ(report.sheets().size(), 3u);
  EXPECT_EQ(report.sheets().at("file_load_sheet_2_convert").stats.at("header_detection_score"), 30.5);
  EXPECT_EQ(report.sheets().at("engine_selection").logs.size(), 1u);
  EXPECT_TRUE(report.sheets().at("file_load").carried.empty());
}

TEST_F(ReportTest, TakeReportWithLiveCopyClonesAndWarns) {
  std::ostringstream diag_out;
  diag::install_collector({std::make_shared<spdlog::sinks::ostream_sink_mt>(diag_out)},
                          *diag::Filter::parse("warn"));
  ReportHandle h("s");
  // Copying a handle gives a second reference to the same section, so entries logged through
  // either one land in the same place until the report is taken.
  ReportHandle other = h;
  h.log_str(LogLevel::Error, "before");
  // With other still alive the contents cannot simply be moved out. The taken report is a copy
  // frozen at this point, and other goes on with the shared one, so "after" shows up there and not
  // in taken.
  SheetReport taken = std::move(h).take_report();
  other.log_str(LogLevel::Error, "after");
  EXPECT_EQ(messages(taken), std::vector<std::string>{"before"});
  EXPECT_EQ(messages(other.snapshot()), (std::vector<std::string>{"before", "after"}));
  EXPECT_NE(diag_out.str().find("2 references to report, forcing clone"), std::string::npos) << diag_out.str();

  // Clearing the captured text lets the last check see just what the second take_report writes.
  // other is the sole reference by then, so no clone and no warning are expected.
  diag_out.str("");
  SheetReport last = std::move(other).take_report();
  EXPECT_EQ(last.logs.size(), 2u);
  EXPECT_EQ(diag_out.str(), "");
}

TEST_F(ReportTest, Throughput) {
  set_report_verbosity(2);
  ReportHandle h("s");
  // A rate needs both rows and a positive duration. Without them the call must leave neither a
  // stat nor a log entry, which the two checks on emptiness below confirm.
  h.log_throughput("Write Total", 500);  // 0 rows: nothing
  h.set_shape(1000, 3);
  h.log_throughput("Write Total", 0);    // zero duration: nothing
  h.log_throughput("Write Total", -1);
  EXPECT_TRUE(h.snapshot().stats.empty());
  EXPECT_TRUE(h.snapshot().logs.empty());

  h.log_throughput("Write Total", 500);
  auto r = h.snapshot();
  // 1000 rows in 500 ms is 1000 / 0.5 = 2000 rows per second. The stat's name comes from the
  // label, in lower case with underscores.
  EXPECT_EQ(r.stats.at("write_total_rows_sec"), 2000.0);
  EXPECT_EQ(messages(r),
            std::vector<std::string>{"Performance [Write Total]: 2000 rows/sec (processed 1000 rows in 500.00 ms)"});

  h.log_last_stage_throughput("Parse");  // no stage yet: nothing
  EXPECT_EQ(h.snapshot().stats.count("parse_rows_sec"), 0u);
  h.add_stage("parse", 250);
  // The duration is taken from the most recently added stage: 1000 rows in 250 ms gives 4000 per
  // second.
  h.log_last_stage_throughput("Parse");
  EXPECT_EQ(h.snapshot().stats.at("parse_rows_sec"), 4000.0);
}

TEST(RowsPerSecond, TruncatesAndSaturates) {
  EXPECT_EQ(rows_per_second(1000, 500), 2000u);
  // 10 rows in 3 ms is 3333.33 per second, and the fraction is dropped. A zero duration saturates
  // at the largest value, while a negative or NaN duration gives 0.
  EXPECT_EQ(rows_per_second(10, 3), 3333u);
  EXPECT_EQ(rows_per_second(1, 0), UINT64_MAX);
  EXPECT_EQ(rows_per_second(5, -1), 0u);
  EXPECT_EQ(rows_per_second(5, std::nan("")), 0u);
  EXPECT_EQ(throughput_key("Write Total"), "write_total_rows_sec");
  // Lowercasing must work beyond ASCII, since labels may be in Cyrillic.
  EXPECT_EQ(throughput_key("Запись Листа"), "запись_листа_rows_sec");
}

TEST(ParseLogLevel, Names) {
  const struct {
    const char* text;
    std::optional<LogLevel> level;
  } cases[] = {
      {"info", LogLevel::Info},   {"INFO", LogLevel::Info},     {"WARNING", LogLevel::Warn},
      {"warn", LogLevel::Warn},   {"Error", LogLevel::Error},   {"debug", LogLevel::Debug},
      {"TRACE", LogLevel::Trace}, {" info", std::nullopt},      {"info ", std::nullopt},
      {"errors", std::nullopt},   {"", std::nullopt},           {"\xC4\xB0NFO", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
}

class MemoryProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique, so tests running at the same
    // time do not overwrite each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("gw_mem_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const auto p = (dir_ / name).string();
    std::ofstream(p) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(MemoryProbeTest, StatusThenStatm) {
  const std::string statm = write("statm", "100 25 3 0 0 0 0\n");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(resident_memory_bytes(write("s1", "Name:\tx\nVmRSS:\t  1234 kB\n").c_str(), statm.c_str()), 1234u * 1024);
  // The first VmRSS line with a number wins; "+" is allowed.
  EXPECT_EQ(resident_memory_bytes(write("s2", "VmRSS: x kB\nVmRSS: +7 kB\n").c_str(), statm.c_str()), 7u * 1024);
  // No VmRSS line: the second field of statm in 4096-byte pages.
  EXPECT_EQ(resident_memory_bytes(write("s3", "Name:\tx\n").c_str(), statm.c_str()), 25u * 4096);
  EXPECT_EQ(resident_memory_bytes(missing.c_str(), statm.c_str()), 25u * 4096);
  // A statm file that opens but lacks its second field gives 0, whereas nullopt is kept for the
  // case where neither file can be read.
  EXPECT_EQ(resident_memory_bytes(missing.c_str(), write("statm1", "100\n").c_str()), 0u);
  EXPECT_EQ(resident_memory_bytes(missing.c_str(), missing.c_str()), std::nullopt);
  EXPECT_GT(resident_memory_bytes().value_or(0), 0u);
}

TEST_F(ReportTest, RecordMemory) {
  set_report_verbosity(3);
  ReportHandle h("s");
  h.record_memory("before_read");
  auto r = h.snapshot();
  ASSERT_EQ(r.stats.count("before_read_memory_mb"), 1u);
  EXPECT_GT(r.stats.at("before_read_memory_mb"), 0.0);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.logs[0].level, LogLevel::Debug);
  EXPECT_TRUE(std::regex_match(r.logs[0].msg, std::regex(R"(\[MEM\] before_read memory: [0-9]+\.[0-9]{2} MB)")))
      << r.logs[0].msg;

  // The memory log entry is at Debug level, so verbosity 2 drops it, yet the stat is recorded all
  // the same.
  set_report_verbosity(2);
  ReportHandle quiet("q");
  quiet.record_memory("x");
  EXPECT_EQ(quiet.snapshot().stats.count("x_memory_mb"), 1u);
  EXPECT_TRUE(quiet.snapshot().logs.empty());
}

TEST_F(ReportTest, StageTimer) {
  set_report_verbosity(2);
  ReportHandle h("s");
  { StageTimer t(h, "scope"); }
  {
    StageTimer t(h, "finished");
    t.finish();
    // A second finish must add nothing, and neither may the destructor that follows it, so exactly
    // one "finished" stage is expected below.
    t.finish();
  }
  {
    StageTimer t(h, "Parse Rows");
    // This way of finishing writes a log line and a rate but no stage, so the section ends with
    // two stages although three timers ran. The label "Parse Rows" becomes parse_rows and then
    // gets the _rows_sec ending, hence parse_rows_rows_sec.
    t.finish_with_rows(10, h);
  }
  auto r = h.snapshot();
  ASSERT_EQ(r.stages.size(), 2u);
  EXPECT_EQ(r.stages[0].name, "scope");
  EXPECT_EQ(r.stages[1].name, "finished");
  EXPECT_GE(r.stages[0].duration_ms, 0.0);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(r.logs[0].msg, std::regex(R"(\[PERF\] Parse Rows: 10 rows in [0-9]+\.[0-9]{2} ms \([0-9]+/sec\))")))
      << r.logs[0].msg;
  EXPECT_EQ(r.stats.count("parse_rows_rows_sec"), 1u);
}

TEST(SheetReportMerge, AppendsOverridesAndTakesLargerShape) {
  SheetReport a;
  a.name = "a";
  a.rows = 5;
  a.cols = 1;
  a.logs.push_back({LogLevel::Info, "a1", 1});
  a.stats["k"] = 1;
  a.stats["only_a"] = 3;
  SheetReport b;
  b.name = "b";
  b.rows = 9;
  b.cols = 4;
  b.logs.push_back({LogLevel::Info, "b1", 2});
  b.stages.push_back({"st", 1});
  b.stats["k"] = 2;
  b.payload = nlohmann::ordered_json{{"p", 1}};
  // a and b are passed without std::move, so both can be used again for the second merge below.
  // Where both have a stat, the second report's value wins: k becomes 2.
  SheetReport m = SheetReport::merge(a, b);
  EXPECT_EQ(m.name, "a");
  EXPECT_EQ(messages(m), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(m.stages.size(), 1u);
  EXPECT_EQ(m.stats.at("k"), 2);
  EXPECT_EQ(m.stats.at("only_a"), 3);
  EXPECT_EQ(m.rows, 9u);
  EXPECT_EQ(m.cols, 4u);
  ASSERT_TRUE(m.payload);
  // Rows and columns are taken together from the report with more rows. Now b has 2 rows against
  // 5, so the result is 5 by 1, and b's larger column count of 4 is not mixed in.
  b.rows = 2;
  m = SheetReport::merge(a, b);
  EXPECT_EQ(m.rows, 5u);
  EXPECT_EQ(m.cols, 1u);
}

TEST_F(ReportTest, ConcurrentWritersOnOneSection) {
  set_report_verbosity(3);
  ReportHandle h("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread captures its own copy of the handle, and all the copies write to the one shared
    // section.
    threads.emplace_back([h, t] {
      for (int i = 0; i < 500; ++i) {
        h.log(LogLevel::Debug, "t" + std::to_string(t));
        h.add_stat("t" + std::to_string(t), i);
        // The timer adds its stage when it goes out of scope at the end of the iteration, giving
        // one stage per pass.
        StageTimer timer(h, "x");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto r = h.snapshot();
  // Eight threads times 500 passes is 4000 logs and as many stages, so a single lost update shows
  // up. Each thread overwrites its own stat, which leaves 8 names, each holding the last value,
  // 499.
  EXPECT_EQ(r.logs.size(), 4000u);
  EXPECT_EQ(r.stages.size(), 4000u);
  EXPECT_EQ(r.stats.size(), 8u);
  EXPECT_EQ(r.stats.at("t3"), 499);
}

}  // namespace
}  // namespace gw
