// Reader orchestrator: the streaming-engine refusal, per-sheet read options and the detection window
// handed to the engine, the one load, sheet selection by /read/sheet_ids (with its errors and
// warnings), the CSV naming, eviction, and the clean-up with and without a time limit.
#include "pipeline/reader_orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>

#include "pipeline/reader_fake_engine.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

using test::FakeScript;
using test::string_frame;

JobOptionsPtr config_of(const std::string& text) { return test::options_of(text); }
// FakeEngine ignores the bytes handed to its load and takes its sheets from the script, so these
// four, which look like the start of a ZIP file, need no workbook behind them.
SharedBytes some_bytes() { return std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'P', 'K', 3, 4}); }

// The members are initialised in declaration order, and makers is built from script, so script has
// to stay first. The maker keeps its own shared pointer, so a test that changes f.script changes
// what the engine inside the orchestrator does.
struct Fixture {
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  EngineMakers makers = test::fake_makers(script);

  // Indices count from 0 and names from 1: index 0 is "Sheet1" and index 2 is "Sheet3". Each sheet
  // is a 2 by 2 string frame.
  explicit Fixture(size_t sheets = 3) {
    for (uint64_t i = 0; i < sheets; ++i) script->add_sheet(i, "Sheet" + std::to_string(i + 1), string_frame(2, 2));
  }
  // The function returns a value, so it cannot use ASSERT macros. A refused create is recorded as
  // a failure and gives nullptr, which is why each caller asserts on the pointer before using it.
  std::unique_ptr<ReaderOrchestrator> make(JobOptionsPtr config, const std::string& path = "in.xlsx") {
    auto r = ReaderOrchestrator::create(path, std::move(config), some_bytes(), ReaderSetup{&makers, 2});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : nullptr;
  }
};

// Every result of a started reader, then the clean-up.
std::vector<SheetReadResult> drain(ReaderOrchestrator& o, ReaderOrchestrator::Started started) {
  std::vector<SheetReadResult> out;
  while (true) {
    // A failed recv is the only way out of the loop, so the reader must close the channel after
    // its last result, or the test hangs here.
    auto r = started.results.recv();
    if (!r.ok()) break;
    out.push_back(std::move(*r.value));
  }
  // The control handle is given up only after the results have been taken, so the time limit
  // covers the end of the threads and not the reading of sheets.
  EXPECT_TRUE(o.cleanup_with_timeout(std::move(started.control), std::chrono::seconds(30)).ok());
  return out;
}

// Packages and failures both count as delivered, so this shows that a sheet was answered, not that
// it was read well. The set also hides order and repeats; a test that cares about those has to
// check the number of results as well.
std::set<uint64_t> delivered(const std::vector<SheetReadResult>& results) {
  std::set<uint64_t> s;
  for (const auto& r : results) {
    s.insert(std::holds_alternative<SheetPackage>(r) ? std::get<SheetPackage>(r).sheet_index
                                                     : std::get<SheetReadFailure>(r).sheet_index);
  }
  return s;
}

// The whole message must match, not a part of it, and the level too, so a change of wording in the
// reader shows up in these tests.
bool has_log(const SheetReport& report, LogLevel level, const std::string& text) {
  return std::any_of(report.logs.begin(), report.logs.end(),
                     [&](const LogEntry& e) { return e.level == level && e.msg == text; });
}

TEST(ReaderOrchestrator, StreamingEngineIsRefusedInAnyCase) {
  Fixture f;
  for (const char* name : {"excelstream", "ExcelStream", "EXCELSTREAM"}) {
    // The doubled braces are fmt escapes: the first round gives {"read":{"engine":"excelstream"}}.
    auto r = ReaderOrchestrator::create("in.xlsx", config_of(fmt::format(R"({{"read":{{"engine":"{}"}}}})", name)),
                                        some_bytes(), ReaderSetup{&f.makers, 1});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), kStreamingEngineRefusal);
  }
  // Not exactly the word: left to the engine factory.
  for (const char* config : {R"({"read":{"engine":"excelstream "}})", R"({"read":{"engine":5}})"}) {
    // The trailing space and the number 5 must both get past the refusal. The workbook maker of
    // the fixture then supplies a FakeEngine, so create succeeds.
    EXPECT_TRUE(ReaderOrchestrator::create("in.xlsx", config_of(config), some_bytes(), ReaderSetup{&f.makers, 1}).ok())
        << config;
  }
}

TEST(ReaderOrchestrator, SheetReadOptionsAndDetectionWindowReachTheEngine) {
  Fixture f;
  // The keys test how an index is written ("+3" counts, "x" does not), and the values test what
  // counts as set (-1 and the string "3" do not).
  auto o = f.make(config_of(R"({
    "read": {"data_start_row": 0, "skip_empty_rows": "no",
             "sheets_options": {"2": {"data_start_row": 4, "skip_empty_rows": false},
                                "+3": {"data_start_row": -1}, "x": {"data_start_row": 9}, "5": {"data_start_row": "3"}}},
    "transform": {"sample_size": 40}})"));
  ASSERT_TRUE(o);
  const SheetReadOptionsMap& m = o->sheet_read_options();
  // Key 0 is expected although sheets_options does not name it; its values come from the job-wide
  // settings, where a data_start_row of 0 means not set. Key "x" leaves no entry. The keys are
  // compared as a list, so the map has to iterate in ascending order.
  EXPECT_EQ(std::vector<uint64_t>({0, 2, 3, 5}), [&] {
    std::vector<uint64_t> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
  }());
  EXPECT_EQ(m.at(2).data_start_row, 4u);
  EXPECT_FALSE(m.at(2).skip_empty_rows);
  // An unusable value does not drop the sheet: 3 and 5 keep their entries, with the start row left
  // unset.
  EXPECT_EQ(m.at(3).data_start_row, std::nullopt);
  EXPECT_EQ(m.at(5).data_start_row, std::nullopt);
  EXPECT_EQ(m.at(0).data_start_row, std::nullopt);
  EXPECT_TRUE(m.at(0).skip_empty_rows);  // "no" is not a boolean
  EXPECT_EQ(o->detect_window(), 40u);
  // The engine's setters store these values under the same mutex. It is not recursive, so
  // read_calls(), which locks it too, must not be called while this guard lives.
  std::lock_guard lock(f.script->mu);
  EXPECT_EQ(f.script->detect_rows, 40u);
  EXPECT_EQ(f.script->options.size(), 4u);
}

TEST(ReaderOrchestrator, NoConfigurationGivesEmptyOptionsAndDefaultWindow) {
  Fixture f;
  auto o = f.make(nullptr);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->sheet_read_options().empty());
  EXPECT_EQ(o->detect_window(), 100u);
  std::lock_guard lock(f.script->mu);
  // An empty map looks the same as a setter that was never called, so the flag is what proves that
  // the engine was told.
  EXPECT_TRUE(f.script->options_set);
  EXPECT_EQ(f.script->detect_rows, 100u);
}

TEST(ReaderOrchestrator, ReadsAllSheetsOnceThenRefusesASecondLoad) {
  Fixture f(3);
  auto o = f.make(config_of("{}"));
  ASSERT_TRUE(o);
  auto started = o->read_all_sheets("in.xlsx");
  ASSERT_TRUE(started.ok()) << started.error().message();
  // The ids are already known when read_all_sheets returns, before a single result has been taken.
  EXPECT_EQ(o->sheet_ids(), (std::vector<uint64_t>{0, 1, 2}));
  ASSERT_TRUE(o->file_load_report().has_value());
  EXPECT_EQ(o->file_load_report()->name, "file_load");
  ASSERT_TRUE(o->last_section().has_value());
  EXPECT_TRUE(has_log(o->last_section()->snapshot(), LogLevel::Info, "Found 3 sheets in shared cache"));
  auto results = drain(*o, std::move(started).value());
  EXPECT_EQ(delivered(results), (std::set<uint64_t>{0, 1, 2}));
  EXPECT_EQ(o->cached_sheet_count(), 0u);  // the clean-up empties the cache

  // The first call used up the file bytes, so one orchestrator serves one load. The refusal is
  // written to the load report as well as returned, which the last check looks for.
  auto again = o->read_all_sheets("in.xlsx");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Data already processed or missing");
  ASSERT_TRUE(o->file_load_report().has_value());
  EXPECT_TRUE(has_log(*o->file_load_report(), LogLevel::Error,
                      "read_all_sheets failed: Data already processed or missing"));
}

TEST(ReaderOrchestrator, FailedLoadKeepsItsReportAndAnErrorContext) {
  Fixture f;
  // The fake tests this on every load, before it touches the cache, so setting it after the
  // fixture is built is early enough.
  f.script->load_error = "corrupt workbook";
  auto o = f.make(config_of("{}"));
  ASSERT_TRUE(o);
  auto r = o->read_all_sheets("in.xlsx");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "corrupt workbook");
  ASSERT_TRUE(o->file_load_report().has_value());
  // One failure leaves two lines in the report: the first names the step that failed, the second
  // the call that gave up.
  EXPECT_TRUE(has_log(*o->file_load_report(), LogLevel::Error, "Failed to load file into cache: corrupt workbook"));
  EXPECT_TRUE(has_log(*o->file_load_report(), LogLevel::Error, "read_all_sheets failed: corrupt workbook"));
  ASSERT_TRUE(o->last_section().has_value());
  // The current section after a failed load is a fresh one without log lines; the details stay in
  // the load report.
  EXPECT_EQ(o->last_section()->section_name(), "error_context");
  EXPECT_TRUE(o->last_section()->snapshot().logs.empty());
}

TEST(ReaderOrchestrator, SheetSelection) {
  struct Case {
    std::string sheet_ids;  // JSON value of /read/sheet_ids
    std::optional<std::string> error;
    std::vector<uint64_t> sheets;
    std::vector<std::string> warnings;
  };
  // An array without a usable index counts as empty. If none of the wanted sheets exists the call
  // fails, but if at least one does, each missing one costs only a warning: [2, 9] reads sheet 2
  // and warns about 9.
  const std::vector<Case> cases = {
      {"[]", "Empty sheet_ids", {}, {}},
      {R"(["a", -1, 1.5])", "Empty sheet_ids", {}, {}},
      {"[7]",
       "Ни один из запрошенных листов не найден: запрошены [7], в книге 3 шт. (индексы: 0, 1, 2)",
       {},
       {}},
      {"[2, 9]",
       std::nullopt,
       {2},
       {"Лист 9 отсутствует в книге (доступны: [0, 1, 2]); лист пропущен, остальные обработаны"}},
      {"[2, 0, 2]", std::nullopt, {2, 0}, {}},  // requested order, a repeat read once
      {R"("1")", std::nullopt, {0, 1, 2}, {}},  // not an array: every sheet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheet_ids);
    // Each case needs its own orchestrator, since a second load on the same one is refused.
    Fixture f(3);
    auto o = f.make(config_of(R"({"read":{"sheet_ids":)" + c.sheet_ids + "}}"));
    ASSERT_TRUE(o);
    auto r = o->read_all_sheets("in.xlsx");
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), *c.error);
      ASSERT_TRUE(o->last_section().has_value());
      // The refusal happens after the load and before reading starts, so there are no results to
      // drain and the section is still the one for sheet detection.
      EXPECT_EQ(o->last_section()->section_name(), "sheet_names_detection");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(o->sheet_ids(), c.sheets);
    for (const auto& w : c.warnings) EXPECT_TRUE(has_log(*o->file_load_report(), LogLevel::Warn, w)) << w;
    auto results = drain(*o, std::move(r).value());
    // The count catches what the set below cannot: for [2, 0, 2] exactly two results must come, so
    // a second read of sheet 2 would fail here.
    EXPECT_EQ(results.size(), c.sheets.size());
    EXPECT_EQ(delivered(results), std::set<uint64_t>(c.sheets.begin(), c.sheets.end()));
  }
}

TEST(ReaderOrchestrator, CsvFormatNamesTheOneSheet) {
  Fixture f(1);
  // The path still ends in .xlsx and the script calls the sheet "Sheet1", so the expected name can
  // come only from the format setting, here in capitals.
  auto o = f.make(config_of(R"({"read":{"format":"CSV"}})"));
  ASSERT_TRUE(o);
  auto r = o->read_all_sheets("in.xlsx");
  ASSERT_TRUE(r.ok());
  auto results = drain(*o, std::move(r).value());
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<SheetPackage>(results[0]));
  EXPECT_EQ(std::get<SheetPackage>(results[0]).sheet_name, "csv_data");
}

TEST(ReaderOrchestrator, EvictAndClear) {
  Fixture f(3);
  auto o = f.make(config_of("{}"));
  ASSERT_TRUE(o);
  // Filling the cache through a copy of the engine leaves the orchestrator's own load unused and
  // starts no reader threads, so nothing else touches the cache during the test.
  auto engine_copy = o->engine().clone_box();
  ASSERT_TRUE(engine_copy->load_file_into_cache(nullptr, "in.xlsx", o->shared_cache(), ReportHandle("x")).ok());
  // Index 7 is not in the cache; evicting it must change nothing, so the count stays at 3.
  o->evict_sheet(7);
  EXPECT_EQ(o->cached_sheet_count(), 3u);
  o->evict_sheet(1);
  EXPECT_EQ(o->cached_sheet_count(), 2u);
  EXPECT_FALSE(o->shared_cache().read().value()->contains(1));
  o->clear_shared_cache();
  EXPECT_EQ(o->cached_sheet_count(), 0u);
}

TEST(ReaderOrchestrator, CleanupTimeLimitAndAbnormalEnd) {
  Fixture f(2);
  auto o = f.make(config_of("{}"));
  ASSERT_TRUE(o);
  auto engine_copy = o->engine().clone_box();
  ASSERT_TRUE(engine_copy->load_file_into_cache(nullptr, "in.xlsx", o->shared_cache(), ReportHandle("x")).ok());

  // A control thread still running when the limit passes: timeout, and the cache is empty anyway.
  auto release = std::make_shared<std::latch>(1);
  // The lambda shares ownership of the latch because the thread outlives the clean-up call that
  // gave up on it, and may still be inside wait() when this test returns.
  auto stuck = ReaderControlHandle::spawn([release] { release->wait(); });
  Status s = o->cleanup_with_timeout(std::move(stuck), std::chrono::milliseconds(200));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Cleanup timeout after 200ms");
  // Running out of time must not keep the sheets in memory: the cache is emptied even though the
  // thread is still blocked.
  EXPECT_EQ(o->cached_sheet_count(), 0u);
  release->count_down();  // the waiter thread finishes on its own

  // Without a limit: an abnormal end of the control thread is reported.
  auto failing = ReaderControlHandle::spawn([] { throw std::runtime_error("control died"); });
  // With nullopt the clean-up waits for as long as the thread takes, then reports an exception
  // under a fixed text that leaves out "control died".
  Status p = o->cleanup_with_timeout(std::move(failing), std::nullopt);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "Panic in cleanup: Any { .. }");

  // With a limit, how the thread ended is not looked into.
  auto failing2 = ReaderControlHandle::spawn([] { throw std::runtime_error("control died"); });
  EXPECT_TRUE(o->cleanup_with_timeout(std::move(failing2), std::chrono::seconds(5)).ok());
}

TEST(ReaderOrchestratorHelpers, Texts) {
  // From one second up the text is in seconds, with a fraction where needed (1500 ms gives
  // "1.5s"); 200 ms stays in milliseconds.
  EXPECT_EQ(limit_text(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(limit_text(std::chrono::seconds(5)), "5s");
  EXPECT_EQ(limit_text(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(limit_text(std::chrono::milliseconds(200)), "200ms");

  // One leading plus and leading zeros are accepted, while signs alone, spaces and a minus are
  // not. The two long numbers are the largest uint64_t and the one after it, which must be refused
  // and not wrap to 0.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> names = {
      {"2", 2}, {"+3", 3}, {"007", 7}, {"x", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
      {"", std::nullopt}, {"1 ", std::nullopt}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(parse_sheet_option_index(name), expected) << name;

  EXPECT_EQ(leading_bytes_checksum({}), 0u);
  // Byte i is shifted left by i modulo 24 and added, so three ones give 1 + 2 + 4 = 7.
  EXPECT_EQ(leading_bytes_checksum({1, 1, 1}), 1u + 2u + 4u);
  std::vector<uint8_t> big(2000, 1);
  uint32_t expected = 0;
  // 1024 ones make 42 full rounds of 24 shifts and 16 more: 42 * 16777215 + 65535 = 704708565,
  // which fits in 32 bits. The other 976 bytes of big must add nothing.
  for (size_t i = 0; i < 1024; ++i) expected += 1u << (i % 24);
  EXPECT_EQ(leading_bytes_checksum(big), expected);  // only the first KiB counts
}

}  // namespace
}  // namespace gw
