// Reader threads: worker count, one result per sheet position, per-sheet read options and limits,
// failure results (missing entry, engine error, engine fault, broken lock), early stop when the
// pipeline lets go of the results, and column kinds that belong to their own sheet.
#include "pipeline/reader_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "pipeline/reader_fake_engine.h"
#include "support/executor_run.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

using test::FakeEngine;
using test::FakeScript;
using test::string_frame;

JobOptionsPtr config_of(const char* text) { return test::options_of(text); }

// Fills a cache through the fake engine's load, as the orchestrator does.
SharedCacheHandle loaded_cache(const std::shared_ptr<FakeScript>& script) {
  SharedCacheHandle cache;
  // This engine serves only for the load and is gone on return. The readers get another FakeEngine
  // over the same script, so the frames have to live in the cache and not in the engine.
  FakeEngine engine(script);
  EXPECT_TRUE(engine.load_file_into_cache(nullptr, "in.xlsx", cache, ReportHandle("file_load")).ok());
  return cache;
}

struct RunOutput {
  std::vector<SheetReadResult> results;
};

// Runs the control thread over `sheets` and collects every result until the channel closes.
RunOutput run_readers(const std::shared_ptr<FakeScript>& script, SharedCacheHandle cache,
                      std::vector<uint64_t> sheets, JobOptionsPtr config, size_t workers, SheetNames names = {}) {
  // An empty list means "use the script's names", so a test that wants a sheet without a name has
  // to pass a list that names some other sheet.
  if (names.empty()) {
    for (const auto& [index, sheet] : script->sheets) names.emplace_back(index, sheet.name);
  }
  auto [tx, rx] = make_channel<SheetReadResult>(kReaderResultCapacity);
  // The sender moves into the inputs and none stays in this function, so the channel can close
  // once the readers are done. That is what ends the receive loop below.
  ReaderControlInputs in{std::move(tx),
                         std::make_shared<const std::vector<uint64_t>>(std::move(sheets)),
                         std::make_shared<const SheetNames>(std::move(names)),
                         std::make_unique<FakeEngine>(script),
                         std::move(cache),
                         std::move(config),
                         workers};
  // The inputs are move-only because of the engine pointer. Holding them through a shared pointer
  // keeps the lambda copyable and lets its const call operator still move them out. The body may
  // therefore run only once.
  auto control = ReaderControlHandle::spawn([in = std::make_shared<ReaderControlInputs>(std::move(in))] {
    reader_control_thread(std::move(*in));
  });
  RunOutput out;
  while (true) {
    auto r = rx.recv();
    if (!r.ok()) break;
    out.results.push_back(std::move(*r.value));
  }
  // Joining comes after the channel is drained, so no worker can be waiting for room in it. The
  // check also means that each test using this helper requires the control thread to end normally,
  // even when the engine throws.
  EXPECT_TRUE(control.join());
  return out;
}

// The pointer leads into out.results, so it is good only while out lives unchanged. Null means
// that the sheet has no result or that its result is a failure.
const SheetPackage* package_for(const RunOutput& out, uint64_t index) {
  for (const auto& r : out.results) {
    if (auto* p = std::get_if<SheetPackage>(&r); p && p->sheet_index == index) return p;
  }
  return nullptr;
}
// The counterpart for failures: null also when the sheet was read well, so asserting on non-null
// proves which kind of result came.
const SheetReadFailure* failure_for(const RunOutput& out, uint64_t index) {
  for (const auto& r : out.results) {
    if (auto* f = std::get_if<SheetReadFailure>(&r); f && f->sheet_index == index) return f;
  }
  return nullptr;
}

bool has_log(const SheetReport& report, LogLevel level, const std::string& text) {
  return std::any_of(report.logs.begin(), report.logs.end(),
                     [&](const LogEntry& e) { return e.level == level && e.msg == text; });
}

TEST(ReaderThreads, EveryWorkerStartsAndOneReadsASingleSheet) {
  // Has to exist before the readers start, because the test counts on all eight workers running.
  test::ExecutorRun run(8);  // room for every worker on any machine
  auto script = std::make_shared<FakeScript>();
  script->add_sheet(0, "Only", string_frame(3, 2));
  auto out = run_readers(script, loaded_cache(script), {0}, nullptr, 8);
  // The copies are counted in the script, which they all share. Eight are made although there is a
  // single sheet, so seven workers find nothing to read.
  EXPECT_EQ(script->clones.load(), 8);  // one engine copy per worker
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(script->read_calls().size(), 1u);
  const SheetPackage* p = package_for(out, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->sheet_name, "Only");
  EXPECT_EQ(p->frame.num_rows(), 3u);
  EXPECT_EQ(p->column_names, (std::vector<std::string>{"c0", "c1"}));
  EXPECT_EQ(p->section.section_name(), "sheet_0_read");
  EXPECT_GT(available_reader_threads(), 0u);
}

TEST(ReaderThreads, ManySheetsFewWorkersEachPositionReadOnce) {
  auto script = std::make_shared<FakeScript>();
  std::vector<uint64_t> sheets;
  for (uint64_t i = 0; i < 40; ++i) {
    // Width and kind both depend on the index, so mixed-up records show: sheet 7 has 1 + 7 % 5 = 3
    // columns, all Number, while sheet 8 has 4, all String.
    script->add_sheet(i, "S" + std::to_string(i), string_frame(2, 1 + i % 5));
    sheets.push_back(i);
  }
  // Without a delay one worker could get through most sheets alone; a millisecond per read makes
  // the three overlap.
  script->default_delay = std::chrono::milliseconds(1);
  auto out = run_readers(script, loaded_cache(script), sheets, nullptr, 3);
  ASSERT_EQ(out.results.size(), 40u);
  // A multiset keeps repeats, so a sheet read twice makes the comparison fail just as a skipped
  // one does. Order is left out on purpose, since the workers race.
  std::multiset<uint64_t> seen;
  for (const auto& call : script->read_calls()) seen.insert(call.sheet_index);
  EXPECT_EQ(seen, std::multiset<uint64_t>(sheets.begin(), sheets.end()));
  // Kinds and rule indices are those of the package's own read, never another worker's.
  for (uint64_t i = 0; i < 40; ++i) {
    const SheetPackage* p = package_for(out, i);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p->column_kinds, test::fake_kinds(i, 1 + i % 5)) << i;
    ASSERT_TRUE(p->rule_indices.has_value());
    EXPECT_EQ(p->rule_indices->number_rules.size(), 1 + i % 5);
  }
}

TEST(ReaderThreads, UnnamedSheetGetsGeneratedName) {
  auto script = std::make_shared<FakeScript>();
  script->add_sheet(4, "Four", string_frame(1, 1));
  // The list names only sheet 0. Being non-empty, it also stops run_readers from adding the
  // script's names, so sheet 4 falls back to a name made from its index, although the cache knows
  // it as "Four".
  auto out = run_readers(script, loaded_cache(script), {4}, nullptr, 1, SheetNames{{0, "csv_data"}});
  const SheetPackage* p = package_for(out, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->sheet_name, "Sheet_4");
}

TEST(ReaderThreads, ReadLimitsAndDetectionLine) {
  struct Case {
    const char* config;  // null: no configuration
    // The start and limit are what the engine must be called with, which can differ from the
    // configured numbers.
    std::optional<uint64_t> start;
    std::optional<uint64_t> limit;
    // Unset means that the report must carry neither statistic; 0 stands for a read without a
    // limit.
    std::optional<double> read_rows_stat;
    std::string line;  // expected "Окно детекции" line, empty: none
  };
  const std::string prefix = "Окно детекции: ";
  // The engine is asked for the larger of the row limit and the detection window, so that types
  // are judged on enough rows. A limit of 5 with a window of 100 reads 100 and still reports 5 as
  // the output limit; 500 with a window of 50 reads 500. With no row limit the read has no limit
  // either, and the window does not add one.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, std::nullopt, std::nullopt, ""},
      {R"({"read":{"max_read_rows":5}})", std::nullopt, 100, 100,
       prefix + "100 строк (типы колонок и разбор значений), чтение 100 строк, вывод до Some(5) строк"},
      {R"({"read":{"max_read_rows":500},"transform":{"sample_size":50}})", std::nullopt, 500, 500,
       prefix + "50 строк (типы колонок и разбор значений), чтение 500 строк, вывод до Some(500) строк"},
      {R"({"read":{"data_start_row":3}})", 3, std::nullopt, 0,
       prefix + "100 строк (типы колонок и разбор значений), чтение все строк, вывод до None строк"},
      // Per-sheet options of sheet 0 win over the job-wide ones; 0 and fractions are "not set".
      {R"({"read":{"max_read_rows":0,"data_start_row":2.5,"sheets_options":{"0":{"max_read_rows":7}}},
          "transform":{"sample_size":-4}})",
       std::nullopt, 100, 100,
       prefix + "100 строк (типы колонок и разбор значений), чтение 100 строк, вывод до Some(7) строк"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no config");
    auto script = std::make_shared<FakeScript>();
    script->add_sheet(0, "A", string_frame(200, 1));
    auto out = run_readers(script, loaded_cache(script), {0}, c.config ? config_of(c.config) : nullptr, 1);
    auto calls = script->read_calls();
    // Asserted before calls[0] is touched: with one sheet and one worker there must be exactly one
    // read.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data_start_row, c.start);
    EXPECT_EQ(calls[0].max_read_rows, c.limit);
    const SheetPackage* p = package_for(out, 0);
    ASSERT_NE(p, nullptr);
    const SheetReport report = p->section.snapshot();
    // With no configuration the reader logs no detection line and no row statistics, but the line
    // about the shared cache and the stage, checked after this branch, are there in both cases.
    if (c.read_rows_stat) {
      EXPECT_EQ(report.stats.at("read_rows"), *c.read_rows_stat);
      EXPECT_TRUE(report.stats.count("detect_window_rows"));
      EXPECT_TRUE(has_log(report, LogLevel::Info, c.line));
    } else {
      EXPECT_FALSE(report.stats.count("read_rows"));
      EXPECT_FALSE(report.stats.count("detect_window_rows"));
    }
    EXPECT_TRUE(has_log(report, LogLevel::Info, "Reading sheet 'A' (index 0) from shared cache"));
    ASSERT_FALSE(report.stages.empty());
    EXPECT_EQ(report.stages[0].name, "Reader:Read single sheet");
  }
}

TEST(ReaderThreads, FailuresBecomeResultsAndTheOtherSheetsAreRead) {
  auto script = std::make_shared<FakeScript>();
  for (uint64_t i = 0; i < 4; ++i) script->add_sheet(i, "S" + std::to_string(i), string_frame(2, 2));
  // Sheet 1 fails through a returned error and sheet 2 through an exception, two separate paths in
  // the reader that must both end as a SheetReadFailure.
  script->fail_read = {1};
  script->throw_read = {2};
  SharedCacheHandle cache = loaded_cache(script);
  // The write guard is a temporary that is released at the end of this statement. Holding it
  // longer would keep the workers from reading the cache.
  cache.write()->remove_sheet(3);  // evicted before a worker reaches it
  auto out = run_readers(script, cache, {0, 1, 2, 3}, nullptr, 2);
  // Four answers from two workers: a throwing read must cost neither its own result nor the sheets
  // still waiting.
  ASSERT_EQ(out.results.size(), 4u);
  EXPECT_NE(package_for(out, 0), nullptr);
  ASSERT_NE(failure_for(out, 1), nullptr);
  EXPECT_EQ(failure_for(out, 1)->error, "engine failed on sheet 1");
  ASSERT_NE(failure_for(out, 2), nullptr);
  // The engine's own text, "engine exploded", is not passed on; an exception becomes this fixed
  // message.
  EXPECT_EQ(failure_for(out, 2)->error, "Panic in engine: Any { .. }");
  ASSERT_NE(failure_for(out, 3), nullptr);
  EXPECT_EQ(failure_for(out, 3)->error, "Sheet 3 not found in cache");
}

TEST(ReaderThreads, BrokenCacheLockFailsTheRead) {
  auto script = std::make_shared<FakeScript>();
  script->add_sheet(0, "A", string_frame(1, 1));
  SharedCacheHandle cache = loaded_cache(script);
  try {
    // The exception leaves the scope while the write guard is held, and a guard destroyed during
    // unwinding marks the lock as poisoned. The catch is empty because only that mark matters.
    auto guard = cache.write();
    throw std::runtime_error("writer died");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(cache.is_poisoned());
  auto out = run_readers(script, cache, {0}, nullptr, 1);
  ASSERT_NE(failure_for(out, 0), nullptr);
  EXPECT_EQ(failure_for(out, 0)->error, "Cache lock poisoned");
  // The failure comes from the lock itself, so the engine is never asked to read.
  EXPECT_TRUE(script->read_calls().empty());
}

TEST(ReaderThreads, ReleasedReceiverStopsTheWorkers) {
  auto script = std::make_shared<FakeScript>();
  std::vector<uint64_t> sheets;
  for (uint64_t i = 0; i < 50; ++i) {
    script->add_sheet(i, "S", string_frame(1, 1));
    sheets.push_back(i);
  }
  auto [tx, rx] = make_channel<SheetReadResult>(kReaderResultCapacity);
  // Releasing the receiver before the start makes the very first send fail, so the outcome does
  // not depend on timing.
  rx.reset();  // the pipeline is gone before the first result
  ReaderControlInputs in{std::move(tx),
                         std::make_shared<const std::vector<uint64_t>>(sheets),
                         std::make_shared<const SheetNames>(),
                         std::make_unique<FakeEngine>(script),
                         loaded_cache(script),
                         nullptr,
                         2};
  // Called directly and not through a handle, so the counts below are taken only after the control
  // function has returned.
  reader_control_thread(std::move(in));
  // Each worker reads at most the sheet whose send failed; the queued positions are never read.
  EXPECT_GE(script->read_calls().size(), 1u);
  // Two workers with one read each is the upper bound; a larger number means that a worker went on
  // after its send had failed.
  EXPECT_LE(script->read_calls().size(), 2u);
}

TEST(ReaderControlHandle, ReportsAbnormalEnd) {
  auto normal = ReaderControlHandle::spawn([] {});
  EXPECT_TRUE(normal.join());
  auto failing = ReaderControlHandle::spawn([] { throw std::runtime_error("control died"); });
  EXPECT_FALSE(failing.join());
  // A handle that never had a thread has nothing to wait for and counts as a normal end.
  ReaderControlHandle empty;
  EXPECT_TRUE(empty.join());
}

TEST(ReaderConfigValues, PositiveIntegersAndDetectionWindow) {
  // Positive integers only, as the per-sheet read limits and the detection window take them.
  const std::vector<std::pair<const char*, std::optional<uint64_t>>> cases = {
      {"5", 5}, {"7", 7}, {"0", std::nullopt}, {"-1", std::nullopt}, {"2.5", std::nullopt},
      {"5.0", std::nullopt}, {"\"3\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // The same value goes into three settings at once; for 5 the text is {"read":
    // {"max_read_rows": 5, "data_start_row": 5}, "transform": {"sample_size": 5}}. Bad values are
    // dropped and the parse still succeeds, so value() may be called. Even 5.0 is refused, because
    // JSON holds it as a fraction type.
    const JobOptions o = parse_job_options_text(fmt::format(
        R"({{"read": {{"max_read_rows": {0}, "data_start_row": {0}}}, "transform": {{"sample_size": {0}}}}})", value))
                             .value();
    EXPECT_EQ(o.read.sheets.base.max_read_rows, expected) << value;
    EXPECT_EQ(o.read.sheets.base.data_start_row, expected) << value;
    // An unusable sample size falls back to the default window of 100 rows, where the two read
    // settings simply stay unset.
    EXPECT_EQ(detection_window(o.transform.sheets.base), expected.value_or(100)) << value;
  }
  EXPECT_EQ(detection_window(SheetTransformSettings{}), 100u);
}

}  // namespace
}  // namespace gw
