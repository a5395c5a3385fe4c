// CalamineEngine without files: settings from the job configuration, the small operations, copies and
// their last-read records, and reads of cached sheets (data frames, cell ranges, refused kinds).
#include "engines/workbook/calamine_engine.h"

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "engines/workbook/workbook_test_util.h"
#include "frame/builder.h"
#include "settings/core_settings.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

using namespace gw::wbtest;

JobOptionsPtr config(const char* json) { return test::options_of(json); }

// Core settings live outside the engine objects and would otherwise carry over from one test to
// the next, so each test starts and ends with them reset.
class CalamineEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::set_core_config_for_testing(""); }
  // Runs even when an ASSERT leaves the test body early, so a parser choice made inside a test
  // cannot leak into the next one.
  void TearDown() override { settings::set_core_config_for_testing(""); }
};

// A cell grid as a reader that caches ranges would store it.
CachedData grid_of(const Table& t) {
  // Built as a mutable grid and handed over as cached data only after finish() has run.
  auto grid = std::make_shared<CellGrid>();
  for (size_t r = 0; r < t.size(); ++r) {
    for (size_t c = 0; c < t[r].size(); ++c) {
      const TCell& v = t[r][c];
      const auto row = static_cast<uint32_t>(r), col = static_cast<uint32_t>(c);
      switch (v.kind) {
        // Blank cells are not stored at all. An empty text takes the default branch and is stored,
        // a difference the empty-row test relies on.
        case CellKind::Empty: break;
        case CellKind::Float: grid->add(row, col, CellValue::number(v.number)); break;
        case CellKind::Int: grid->add(row, col, CellValue::integer(v.integer)); break;
        case CellKind::Bool: grid->add(row, col, CellValue::boolean(v.boolean)); break;
        // Dates travel as serial numbers, in the same field that plain numbers use.
        case CellKind::DateTime: grid->add(row, col, CellValue::datetime_serial(v.number)); break;
        default: grid->add(row, col, CellValue::text(v.text)); break;
      }
    }
  }
  // Called once, after the last add and before the grid is shared.
  grid->finish();
  return CachedData::cell_range(std::move(grid));
}

// Makes an integer "id" column counting from 0 and a text column "n0", "n1" and so on. Reads of it
// are therefore expected to report the kinds Number, String.
CachedData frame_of_rows(size_t rows) {
  std::vector<std::optional<int64_t>> ids;
  std::vector<std::optional<std::string>> names;
  for (size_t i = 0; i < rows; ++i) {
    ids.push_back(static_cast<int64_t>(i));
    names.push_back("n" + std::to_string(i));
  }
  return CachedData::frame(
      DataFrame::make({"id", "name"}, {make_int64_column(ids), make_string_column(names)}).value());
}

TEST_F(CalamineEngineTest, DefaultsWithoutConfiguration) {
  CalamineEngine engine(nullptr);
  ASSERT_EQ(engine.float_rules().size(), 1u);
  const FloatRule& rule = engine.float_rules()[0];
  EXPECT_EQ(rule.pattern, "^[\\s\\u00A0]*[\\d\\s.,]+[\\s\\u00A0]*$");
  EXPECT_EQ(rule.pattern.size(), 33u);
  EXPECT_EQ(rule.replaces, (std::map<std::string, std::string>{{"  ", " "}, {",", "."}}));
  EXPECT_EQ(engine.date_rules(), date_rules_from_formats({}));
  // Absent sheet ids are a missing value, while absent header patterns are an empty list behind a
  // pointer that can be dereferenced.
  EXPECT_FALSE(engine.sheet_ids().has_value());
  EXPECT_TRUE(engine.header_patterns()->empty());
  EXPECT_FALSE(engine.last_column_types().has_value());
  EXPECT_FALSE(engine.last_rule_indices().has_value());
  EXPECT_FALSE(engine.detect_sample_rows().has_value());
  EXPECT_EQ(engine.name(), "calamine");
  EXPECT_EQ(std::vector<std::string_view>(engine.supported_formats().begin(), engine.supported_formats().end()),
            (std::vector<std::string_view>{"xls", "xlsx", "xlsb", "xlsm", "ods"}));
  EXPECT_EQ(engine.memory_profile(), MemoryProfile{});
  // Both direct calls fail with fixed texts that point the caller to the cached route.
  EXPECT_EQ(engine.read_sheet("a.xlsx", 0).error().message(),
            "Direct read_sheet not supported. Use read_sheet_from_cached_data via Orchestrator.");
  EXPECT_EQ(engine.load_file("a.xlsx").error().message(),
            "Direct load_file not supported. Use load_file_into_cache via Orchestrator.");
  // Only the beginning is compared, so fields added later in the text do not break the test.
  EXPECT_EQ(engine.debug_string().rfind("CalamineEngine { last_column_types: None, last_rule_indices: None, ", 0), 0u);
}

TEST_F(CalamineEngineTest, NumberRulesFromConfiguration) {
  struct Case {
    std::string name;
    std::string json;
    // An empty list here means that the engine must fall back to its built-in rule.
    std::vector<FloatRule> rules;  // empty: the default rule alone
  };
  // In the first case transform has the key but with an object instead of a list. The built-in
  // rule then applies, and the rules under read are not consulted. In the third, each entry fails
  // differently: a number as pattern, an empty pattern, no pattern, and a bare text. In the last,
  // the replacement with the number 1 is dropped while its neighbour is kept.
  const std::vector<Case> cases = {
      {"transform holds an object", R"({"transform": {"float_rules": {"pattern": "x"}},
                                         "read": {"float_rules": [{"pattern": "^r$"}]}})",
       {}},
      {"read rules when transform has none", R"({"read": {"float_rules": [{"pattern": "^r$"}]}})", {{"^r$", {}}}},
      {"only unusable entries", R"({"transform": {"float_rules": [{"pattern": 5}, {"pattern": ""},
                                     {"replaces": {"a": "b"}}, "text"]}})",
       {}},
      {"text replacements only", R"({"transform": {"float_rules": [{"pattern": "^p$", "replaces": {"a": "b", "c": 1}}]}})",
       {{"^p$", {{"a", "b"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalamineEngine engine(config(c.json.c_str()));
    const std::vector<FloatRule> expected = c.rules.empty() ? std::vector<FloatRule>{default_workbook_float_rule()} : c.rules;
    EXPECT_EQ(engine.float_rules(), expected);
  }
}

TEST_F(CalamineEngineTest, SheetIdsAndHeaderPatterns) {
  struct Case {
    std::string json;
    // Missing and empty differ: a value that is not a list gives no ids setting, while an empty
    // list is kept as an empty list.
    std::optional<std::vector<uint64_t>> ids;
  };
  // Only non-negative integers pass. From the first list, the text "1", the floating-point forms
  // 2.0 and 1e0, and -3 are dropped, leaving 0 and 4.
  const std::vector<Case> cases = {
      {R"({"read": {"sheet_ids": [0, "1", 2.0, -3, 4, 1e0]}})", std::vector<uint64_t>{0, 4}},
      {R"({"read": {"sheet_ids": []}})", std::vector<uint64_t>{}},
      {R"({"read": {"sheet_ids": 2}})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalamineEngine(config(c.json.c_str())).sheet_ids(), c.ids) << c.json;
  }
  // Texts in order; other elements are passed over and patterns that do not compile are dropped.
  CalamineEngine with(config(R"({"read": {"header_patterns": ["^Арт\\.", 7, "(", "Код"]}})"));
  // Of four elements, 7 is not a text and "(" does not compile, so two remain in their original
  // order.
  ASSERT_EQ(with.header_patterns()->size(), 2u);
  EXPECT_EQ((*with.header_patterns())[0]->pattern(), "^Арт\\.");
  EXPECT_EQ((*with.header_patterns())[1]->pattern(), "Код");
  // A single text is not treated as a list of one.
  EXPECT_TRUE(CalamineEngine(config(R"({"read": {"header_patterns": "Код"}})")).header_patterns()->empty());
}

TEST_F(CalamineEngineTest, FactoryBuildsTheEngine) {
  ReportHandle report("engine_selection");
  // Ten zero bytes carry no workbook signature, so the upper-case extension has to lead to this
  // engine.
  auto data = std::make_shared<const std::vector<uint8_t>>(10, 0);
  auto engine = create_engine(EngineOptions{}, data, "in/REPORT.XLSX", nullptr, report);
  EXPECT_NE(dynamic_cast<CalamineEngine*>(engine.get()), nullptr);
}

TEST_F(CalamineEngineTest, CachedFrameReads) {
  // Inputs first, then the expected header index and row count.
  struct Case {
    std::optional<uint64_t> data_start_row;
    std::optional<uint64_t> max_read_rows;
    uint64_t header_row;
    size_t rows;
  };
  // A data start never removes rows from a cached frame; it only moves the reported header. The
  // start is 1-based and the header 0-based, so 5 gives 5 - 2 = 3, while 2, 1 and no value all
  // give 0. The limit caps the rows: 4 of 10 gives 4, and 50 still gives 10.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0, 10}, {1, std::nullopt, 0, 10}, {2, std::nullopt, 0, 10},
      {5, std::nullopt, 3, 10},            {std::nullopt, 4, 0, 4},  {std::nullopt, 10, 0, 10},
      {std::nullopt, 50, 0, 10},
  };
  const CachedData cached = frame_of_rows(10);
  for (const Case& c : cases) {
    // A new engine and report for each case keep an earlier case's log lines and column kinds from
    // satisfying the checks.
    CalamineEngine engine(nullptr);
    ReportHandle report("sheet_0_read");
    auto r = engine.read_sheet_from_cached_data(cached, 0, c.data_start_row, c.max_read_rows, report);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->header_row_index, c.header_row);
    EXPECT_EQ(r->frame.num_rows(), c.rows);
    EXPECT_EQ(r->column_names, (std::vector<std::string>{"id", "name"}));
    EXPECT_TRUE(has_log(report, LogLevel::Info, "[CALAMINE] Reading sheet 0 from cached data "));
    EXPECT_TRUE(has_log(report, LogLevel::Debug, "[CALAMINE] Using cached DataFrame (fast path)"));
    EXPECT_TRUE(has_log(report, LogLevel::Info, fmt::format("Header from config: row={}, columns=2", c.header_row)));
    EXPECT_TRUE(has_log(report, LogLevel::Info, fmt::format("[CALAMINE] Sheet 0 read from DataFrame cache: {} rows", c.rows)));
    EXPECT_TRUE(has_log(report, LogLevel::Info, "[CALAMINE] Column types: String=1, Number=1, Date=0, Boolean=0"));
    EXPECT_EQ(engine.last_column_types(), (ColumnKinds{ColumnKind::Number, ColumnKind::String}));
    EXPECT_EQ(report.snapshot().rows, c.rows);
    // Statistics are stored as doubles, hence the cast.
    EXPECT_EQ(report.snapshot().stats.at("header_row_index"), static_cast<double>(c.header_row));
  }
}

TEST_F(CalamineEngineTest, RowListsAreRefused) {
  CalamineEngine engine(nullptr);
  ReportHandle report("sheet_0_read");
  // A successful read first, so that there is a record for the refused read to damage.
  ASSERT_TRUE(engine.read_sheet_from_cached_data(frame_of_rows(3), 0, std::nullopt, std::nullopt, report).ok());
  const auto before = engine.last_column_types();
  auto rows = CachedData::row_list(std::make_shared<const RowList>());
  auto r = engine.read_sheet_from_cached_data(rows, 0, std::nullopt, std::nullopt, report);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid cache type for Calamine engine");
  // The refusal must come before the record is touched: the kinds still describe the last
  // successful read.
  EXPECT_EQ(engine.last_column_types(), before);
}

TEST_F(CalamineEngineTest, CellRangeWithoutHeader) {
  CalamineEngine engine(nullptr);
  ReportHandle report("sheet_0_read");
  const CachedData cached = grid_of({{C("Имя"), C("Город")}, {C("Иван"), F(3)}, {C("Анна"), F(4)}});
  // A data start of 1 leaves no row above the data for a header. The names are generated, and the
  // first row, though it looks like a header, is returned as data.
  auto r = engine.read_sheet_from_cached_data(cached, 0, 1, std::nullopt, report);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->column_names, (std::vector<std::string>{"column_0", "column_1"}));
  // The second column mixes a text with numbers, so its numbers come back as the texts "3" and
  // "4".
  EXPECT_EQ(frame_texts(r->frame), (std::vector<std::vector<std::string>>{{"Имя", "Город"}, {"Иван", "3"}, {"Анна", "4"}}));
  EXPECT_FALSE(has_log_starting(report, LogLevel::Info, "Header detected"));
  // The statistic is absent, not zero, when no header was detected.
  EXPECT_FALSE(report.snapshot().stats.count("actual_header_row_index"));
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "[CALAMINE] Using cached Range (fallback path - slower)"));
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "[CALAMINE] Params: forced_start=Some(1), max_rows=None, skip_empty_rows=true"));
  EXPECT_TRUE(has_log(report, LogLevel::Info,
                      "[CALAMINE] Using STANDARD parser (engine.calamine.use_fast_parser=false)"));
  EXPECT_TRUE(has_log_starting(report, LogLevel::Info, "[PERF] [CALAMINE] Parsed 3 rows in "));
  EXPECT_TRUE(has_log_starting(report, LogLevel::Info, "✅ [CALAMINE] Sheet 0 complete: 3 rows, 2 cols, "));
}

TEST_F(CalamineEngineTest, CellRangeWithHeaderBlockAboveTheDataStart) {
  // Rows 1 to 4 (1-based) hold text; the data start at row 5.
  Table t = concat({{C("Отчет"), E()}, {C("Группа"), C("Сумма")}, {C("Код"), C("Итого")}, {C("A"), C("B")}},
                   repeat({I(1), F(2.5)}, 196));
  // Both parsers must give the same names, rows and kinds; only the log line naming the parser
  // differs.
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    // Set before the engine is built and the sheet is read, so the choice is in place for the
    // whole iteration.
    settings::set_core_config_for_testing(fast ? "[engine.calamine]\nuse_fast_parser = true\n" : "");
    CalamineEngine engine(nullptr);
    ReportHandle report("sheet_0_read");
    auto r = engine.read_sheet_from_cached_data(grid_of(t), 0, 5, std::nullopt, report);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The header rows are joined from top to bottom with underscores. The second column is blank
    // in the first row, so its name starts with the second row's text and has no leading
    // underscore.
    EXPECT_EQ(r->column_names, (std::vector<std::string>{"Отчет_Группа_Код_A", "Сумма_Итого_B"}));
    // Zero-based, while the log line below counts header rows from 1: base_row=1 is this index 0.
    // Its data_start=4 is zero-based again and means the fifth row.
    EXPECT_EQ(r->header_row_index, 0u);
    // The table has 200 rows, and the four header rows are not part of the data.
    EXPECT_EQ(r->frame.num_rows(), 196u);
    EXPECT_TRUE(has_log(report, LogLevel::Info, "Header detected: base_row=1, actual_row=4, columns=2, data_start=4"));
    EXPECT_TRUE(has_log(report, LogLevel::Info,
                        fast ? "[CALAMINE] Using FAST parser (engine.calamine.use_fast_parser=true)"
                             : "[CALAMINE] Using STANDARD parser (engine.calamine.use_fast_parser=false)"));
    // Whole and fractional numbers share one kind.
    EXPECT_EQ(engine.last_column_types(), (ColumnKinds{ColumnKind::Number, ColumnKind::Number}));
  }
}

TEST_F(CalamineEngineTest, CellRangeEmptyRowsAndTexts) {
  // Row 3 holds only an empty text (not blank); row 4 has no cells at all.
  Table t = {{C("Имя"), C("Кол")}, {C("a"), F(1)}, {C(""), E()}, {E(), E()}, {C("b"), F(2)}};
  // skip_empty is the sheet option under test, rows the expected texts, and skipped the expected
  // statistic.
  struct Case {
    bool skip_empty;
    std::vector<std::vector<std::string>> rows;
    double skipped;
  };
  // "∅" marks a null cell. The row with an empty text survives in both cases because it has a
  // value. The row without cells is dropped and counted once when skipping is on; otherwise it
  // comes back as two nulls with a count of 0.
  const std::vector<Case> cases = {
      {true, {{"a", "1"}, {"", "∅"}, {"b", "2"}}, 1},
      {false, {{"a", "1"}, {"", "∅"}, {"∅", "∅"}, {"b", "2"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip_empty);
    CalamineEngine engine(nullptr);
    // Options are keyed by sheet index. This entry sets no data start of its own; the start of 2
    // is passed to the read below.
    engine.set_sheet_read_options({{0, SheetReadOptions{std::nullopt, c.skip_empty}}});
    ReportHandle report("sheet_0_read");
    auto r = engine.read_sheet_from_cached_data(grid_of(t), 0, 2, std::nullopt, report);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(frame_texts(r->frame), c.rows);
    EXPECT_EQ(report.snapshot().stats.at("empty_rows_skipped"), c.skipped);
  }
}

TEST_F(CalamineEngineTest, CellRangeWithoutDataRows) {
  CalamineEngine engine(nullptr);
  ReportHandle report("sheet_0_read");
  // The data start lies just past the only row, which is a valid sheet with no data and not an
  // error.
  auto r = engine.read_sheet_from_cached_data(grid_of({{C("Имя"), C("Город")}}), 0, 2, std::nullopt, report);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->frame.num_rows(), 0u);
  EXPECT_FALSE(has_log_starting(report, LogLevel::Info, "[PERF]"));
  // The skip statistic is written even when there was nothing to parse, so code that reads it with
  // at() finds it.
  EXPECT_EQ(report.snapshot().stats.at("empty_rows_skipped"), 0.0);
}

TEST_F(CalamineEngineTest, CopiesShareSettingsAndKeepTheirOwnRecord) {
  CalamineEngine engine(config(R"({"read": {"sheet_ids": [1, 3]}})"));
  // Given to the engine before it is copied, so that the copy starts with these options.
  engine.set_sheet_read_options({{0, SheetReadOptions{5, true}}});
  ReportHandle report("sheet_0_read");
  ASSERT_TRUE(engine.read_sheet_from_cached_data(frame_of_rows(3), 0, std::nullopt, std::nullopt, report).ok());

  auto copy = engine.clone_box();
  // The reference cast throws if the copy has another type, so the lines below cannot run on the
  // wrong engine.
  auto& c = dynamic_cast<CalamineEngine&>(*copy);
  EXPECT_EQ(c.last_column_types(), engine.last_column_types());
  EXPECT_EQ(c.last_rule_indices(), engine.last_rule_indices());
  EXPECT_EQ(c.sheet_ids(), engine.sheet_ids());

  // A later read of the original does not reach the copy's record.
  const CachedData texts = CachedData::frame(
      DataFrame::make({"t"}, {make_string_column({std::string("x"), std::string("y")})}).value());
  // Replaces the original's record with that of a one-column text frame, so a record shared with
  // the copy would show at once.
  ASSERT_TRUE(engine.read_sheet_from_cached_data(texts, 0, std::nullopt, std::nullopt, report).ok());
  EXPECT_EQ(engine.last_column_types(), (ColumnKinds{ColumnKind::String}));
  EXPECT_EQ(c.last_column_types(), (ColumnKinds{ColumnKind::Number, ColumnKind::String}));

  // The sample size is shared; options replaced later are not.
  engine.set_detect_sample_rows(7);
  // The size was set after the copy was made and only on the original, so the two must refer to
  // one stored value.
  EXPECT_EQ(c.detect_sample_rows(), 7u);
  engine.set_sheet_read_options({});
  // The copy keeps the options it was created with, even after the original's have been cleared.
  EXPECT_EQ(c.sheet_read_options().at(0).data_start_row, 5u);
  EXPECT_TRUE(engine.sheet_read_options().empty());
}

TEST_F(CalamineEngineTest, SampleRowsBoundTheTypeWindow) {
  // Numbers in the first three rows, text below.
  std::vector<std::optional<std::string>> values = {"1", "2", "3"};
  // Brings the column to 23 rows, of which the first three look like numbers.
  for (int i = 0; i < 20; ++i) values.push_back("word" + std::to_string(i));
  const CachedData cached = CachedData::frame(DataFrame::make({"v"}, {make_string_column(values)}).value());
  CalamineEngine engine(nullptr);
  ReportHandle report("sheet_0_read");
  ASSERT_TRUE(engine.read_sheet_from_cached_data(cached, 0, std::nullopt, std::nullopt, report).ok());
  // Without a sample size, the text rows below the third count as well, so the column is text.
  EXPECT_EQ(engine.last_column_types(), (ColumnKinds{ColumnKind::String}));
  engine.set_detect_sample_rows(3);
  ASSERT_TRUE(engine.read_sheet_from_cached_data(cached, 0, std::nullopt, std::nullopt, report).ok());
  // The same cached data now gives Number, because only the first three rows are examined. The
  // sample must be small enough to miss the texts; including them could change the result.
  EXPECT_EQ(engine.last_column_types(), (ColumnKinds{ColumnKind::Number}));
}

TEST_F(CalamineEngineTest, ConcurrentReadsOnCopiesKeepTheirOwnTypes) {
  CalamineEngine engine(nullptr);
  const CachedData numbers = frame_of_rows(50);
  const CachedData texts = CachedData::frame(
      DataFrame::make({"t"}, {make_string_column(std::vector<std::optional<std::string>>(50, std::string("x")))}).value());
  // Both copies are made before the threads start, so neither thread uses the original engine.
  auto a = engine.clone_box();
  auto b = engine.clone_box();
  // Each variable is written by one thread only and read by the main thread after join(), so no
  // lock is needed.
  std::optional<ColumnKinds> kinds_a, kinds_b;
  std::thread ta([&] {
    for (int i = 0; i < 20; ++i) {
      ReportHandle report("sheet_0_read");
      // ASSERT returns from the lambda, not from the test, so the other thread carries on and both
      // are still joined.
      ASSERT_TRUE(a->read_sheet_from_cached_data(numbers, 0, std::nullopt, std::nullopt, report).ok());
      kinds_a = a->last_column_types();
      // Stops at the first wrong result and leaves it in place. Otherwise a later correct read
      // would overwrite it and the check after the join would miss it.
      if (kinds_a != ColumnKinds{ColumnKind::Number, ColumnKind::String}) return;
    }
  });
  std::thread tb([&] {
    for (int i = 0; i < 20; ++i) {
      ReportHandle report("sheet_1_read");
      // Reads a different sheet index and a frame with other kinds, so a record shared between the
      // copies could show the wrong types.
      ASSERT_TRUE(b->read_sheet_from_cached_data(texts, 1, std::nullopt, std::nullopt, report).ok());
      kinds_b = b->last_column_types();
      if (kinds_b != ColumnKinds{ColumnKind::String}) return;
    }
  });
  // Both joins must come before the checks, which read what the threads wrote.
  ta.join();
  tb.join();
  EXPECT_EQ(kinds_a, (ColumnKinds{ColumnKind::Number, ColumnKind::String}));
  EXPECT_EQ(kinds_b, (ColumnKinds{ColumnKind::String}));
  // The original was never read, and reads on its copies must not write back to it.
  EXPECT_FALSE(engine.last_column_types().has_value());
}

}  // namespace
}  // namespace gw
