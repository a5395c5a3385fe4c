// DataFileEngine: the choice of reader by extension, the refusals with their texts and report lines,
// the cached sheet and its statistics, CSV under the engine's fixed settings, and the read (row
// limit, native headers, type detection into the last-read record).
#include "engines/datafile/datafile_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "preprocessing/type_detection.h"
#include "settings/core_settings.h"
#include "support/column_texts.h"

namespace gw {
namespace {

using test::texts;
using Texts = std::vector<std::string>;

// Copies the characters into a shared, immutable vector, so the engine can hold on to the data
// after the literal or local string it came from has gone.
SharedBytes bytes(std::string_view s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }

// Both level and text must match exactly, so a message logged at another level, or with one
// character changed, does not count.
bool has_log(const SheetReport& r, LogLevel level, const std::string& msg) {
  return std::any_of(r.logs.begin(), r.logs.end(), [&](const auto& e) { return e.level == level && e.msg == msg; });
}

bool has_stage(const SheetReport& r, const std::string& name) {
  return std::any_of(r.stages.begin(), r.stages.end(), [&](const auto& s) { return s.name == name; });
}

// Each test gets a new engine, cache and pair of reports. load() fills cache_ through the engine,
// and read() takes sheet 0 out of that cache and passes it back to the same engine, so a test has
// to call load() before read(). Within one test the state is carried along: the engine remembers
// the column kinds of its last read, and both reports gather lines from several calls.
class DataFileEngineTest : public ::testing::Test {
 protected:
  // The settings are set through a free function, not a member, so a new fixture object alone
  // would not renew them. Setting them before each test keeps the outcome independent of test
  // order.
  void SetUp() override { settings::set_core_config_for_testing(""); }

  Status load(std::string_view data, std::string_view path) {
    return engine_.load_file_into_cache(bytes(data), path, cache_, load_report_);
  }
  // The arguments come in the opposite order to the engine's own: read(10, 5) means at most 10
  // rows with a start row of 5, while the engine takes the start first.
  Result<SheetFrame> read(std::optional<uint64_t> max_rows = {}, std::optional<uint64_t> start = {}) {
    // The guard is a temporary that ends with this statement, so it is not held while the engine
    // reads the sheet.
    auto cached = cache_.read_recovering()->get(0);
    if (!cached) return make_error("nothing cached");
    return engine_.read_sheet_from_cached_data(*cached, 0, start, max_rows, read_report_);
  }

  DataFileEngine engine_{nullptr};
  SharedCacheHandle cache_;
  ReportHandle load_report_{"load"};
  ReportHandle read_report_{"read"};
};

TEST_F(DataFileEngineTest, JsonFormsByExtension) {
  struct Case {
    const char* path;
    const char* data;
    const char* label;
  } cases[] = {
      {"in/data.JSON", R"([{"a": 1}, {"a": 2}])", "JSON"},
      {"in/data.jsonl", "{\"a\": 1}\n{\"a\": 2}\n", "JSONL"},
      {"in/data.ndjson", "{\"a\": 1}\n{\"a\": 2}\n", "NDJSON"},
  };
  // The engine is shared by the three forms, but cache and report are new for each, so sheet 0 and
  // the row counts can only come from the current file.
  for (const Case& c : cases) {
    SharedCacheHandle cache;
    ReportHandle report("load");
    ASSERT_TRUE(engine_.load_file_into_cache(bytes(c.data), c.path, cache, report).ok()) << c.path;
    const auto guard = cache.read_recovering();
    // The cached sheet is called json_data for all three extensions; only the label in the log
    // line tells the forms apart.
    EXPECT_EQ(guard->sheet_name(0), "json_data");
    EXPECT_EQ(guard->engine_name(), "polars");
    const SheetReport r = report.snapshot();
    EXPECT_TRUE(has_log(r, LogLevel::Info, std::string("[POLARS-") + c.label + "] Loaded: 2 rows × 1 cols")) << c.path;
    EXPECT_EQ(r.stats.at("json_rows"), 2.0);
    EXPECT_EQ(r.stats.at("json_cols"), 1.0);
    // Time and memory differ from run to run, so only the presence of these entries is checked,
    // not their values.
    EXPECT_TRUE(r.stats.count("load_time_ms"));
    EXPECT_TRUE(r.stats.count("workbook_load_after_memory_mb"));
    EXPECT_TRUE(has_stage(r, "Read:Open workbook"));
  }
}

TEST_F(DataFileEngineTest, RefusalsCarryTheirTextsAndReportLines) {
  {
    ReportHandle report("load");
    Status st = engine_.load_file_into_cache(bytes("x"), "book.xlsx", cache_, report);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "PolarsEngine does not support 'xlsx' format. Use CalamineEngine for Excel files.");
    const SheetReport r = report.snapshot();
    EXPECT_TRUE(has_log(r, LogLevel::Warn, "[POLARS] Format 'xlsx' not supported. Use CalamineEngine for Excel files."));
    // An Excel extension is turned away before the load statistics are recorded, though the open
    // stage is already in the report. The ipc refusal below comes later in the load and does leave
    // both statistics.
    EXPECT_FALSE(r.stats.count("workbook_load_after_memory_mb"));
    EXPECT_FALSE(r.stats.count("load_time_ms"));
    EXPECT_TRUE(has_stage(r, "Read:Open workbook"));
  }
  {
    ReportHandle report("load");
    Status st = engine_.load_file_into_cache(bytes("x"), "table.ipc", cache_, report);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Unsupported format: ipc");
    const SheetReport r = report.snapshot();
    EXPECT_TRUE(has_log(r, LogLevel::Error, "[POLARS] Load failed: Unsupported format: ipc"));
    EXPECT_TRUE(r.stats.count("workbook_load_after_memory_mb"));
    EXPECT_TRUE(r.stats.count("load_time_ms"));
  }
  for (const char* path : {"notes.txt", "noext"}) {
    Status st = load("x", path);
    ASSERT_FALSE(st.ok());
    // A path without a dot has an empty extension, so its message stops right after the colon and
    // space.
    const std::string ext = std::string(path) == "noext" ? "" : "txt";
    EXPECT_EQ(st.error().message(), "Unsupported file format: " + ext);
  }
  // Reader failures: the display name and the label in front of the reader's message; nothing cached.
  struct Case {
    const char* path;
    // These are passed on as C strings, so the view ends at the first zero byte: the gzip row
    // delivers three bytes, 1F 8B 08, and not the fourth.
    const char* data;
    const char* message;
  } cases[] = {
      {"a.json", "[1, 2, 3]", "Polars JSON read error: can only deserialize json objects"},
      {"a.ndjson", "{\"a\":1}\n{oops}\n", "Polars NDJSON read error: line 2: invalid JSON: "},
      {"a.json", "\x1F\x8B\x08\x00", "Polars JSON read error: the file is compressed (gzip); JSON input must be uncompressed"},
      {"a.parquet", "PAR1....PAR1", "Polars Parquet read error: footer length exceeds the file"},
      {"a.csv", "", "Polars CSV read error: empty CSV"},
  };
  for (const Case& c : cases) {
    Status st = load(c.data, c.path);
    ASSERT_FALSE(st.ok()) << c.path;
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // NDJSON row needs it, because its expected text breaks off where the parser's own wording
    // begins.
    EXPECT_EQ(st.error().message().rfind(c.message, 0), 0u) << st.error().message();
  }
  // Every refused load in this test was given cache_, so this one look covers them all.
  EXPECT_FALSE(cache_.read_recovering()->get(0).has_value());
}

TEST_F(DataFileEngineTest, CsvUsesCommaAndReadsMisfitValuesAsMissing) {
  // With the comma as the fixed separator the semicolon is an ordinary character, and the header
  // splits into two names, \"n;x\" and \"t\".
  std::string csv = "n;x,t\n";
  for (int i = 0; i < 120; ++i) csv += std::to_string(i) + ",a\n";
  // The one value that is not a number comes after 120 numeric rows, so it lands at index 120.
  csv += "letter,b\n";
  ASSERT_TRUE(load(csv, "d.csv").ok());
  auto sheet = read();
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  EXPECT_EQ(sheet->column_names, (std::vector<std::string>{"n;x", "t"}));
  const Texts n = texts(*sheet->frame.column(0));
  // 120 numeric rows and the misfit make 121; the header is not counted. The misfit row stays in
  // the frame and only its cell becomes missing.
  EXPECT_EQ(n.size(), 121u);
  EXPECT_EQ(n[119], "119");
  EXPECT_EQ(n[120], "<null>");
  EXPECT_EQ(cache_.read_recovering()->sheet_name(0), "csv_data");
  EXPECT_EQ(load_report_.snapshot().stats.at("csv_rows"), 121.0);
}

TEST_F(DataFileEngineTest, ReadAppliesTheLimitAndStoresTheColumnKinds) {
  ASSERT_TRUE(load(R"([{"n": 1, "s": "a", "b": true}, {"n": 2, "s": "b", "b": false}, {"n": 3, "s": "c", "b": true}])",
                   "x.json")
                  .ok());
  // Loading alone leaves the record empty; it is the read that detects the types and stores them.
  EXPECT_FALSE(engine_.last_column_types().has_value());
  auto all = read(10, 5);  // data_start_row changes nothing: the names are the data's own
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->frame.num_rows(), 3u);
  EXPECT_EQ(all->header_row_index, 0u);
  EXPECT_EQ(all->column_names, (std::vector<std::string>{"n", "s", "b"}));
  EXPECT_EQ(engine_.last_column_types(),
            (ColumnKinds{ColumnKind::Number, ColumnKind::String, ColumnKind::Boolean}));
  auto cut = read(2);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->frame.num_rows(), 2u);
  // The same report served the earlier read of three rows, so its row count is replaced by each
  // read and not added up.
  EXPECT_EQ(read_report_.snapshot().rows, 2u);
  // A limit of 0 means no rows at all; leaving the limit out is what means unlimited.
  EXPECT_EQ(read(0)->frame.num_rows(), 0u);
  // The counts are grouped by kind in a fixed order, not in column order: n, s and b give one
  // Number, one String and one Boolean.
  EXPECT_TRUE(has_log(read_report_.snapshot(), LogLevel::Info, "[POLARS] Column types: String=1, Number=1, Date=0, Boolean=1"));

  // A copy keeps the record it started from; a cell grid is refused without touching the record.
  std::unique_ptr<Engine> copy = engine_.clone_box();
  EXPECT_EQ(copy->last_column_types(), engine_.last_column_types());
  CachedData grid{std::make_shared<const CellGrid>()};
  auto refused = copy->read_sheet_from_cached_data(grid, 0, std::nullopt, std::nullopt, read_report_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Invalid cache type for Polars engine (expected Polars DataFrame)");
}

TEST_F(DataFileEngineTest, NamesAndFactory) {
  // The name offered for a path follows its extension, whereas a loaded .ndjson file is cached as
  // json_data.
  EXPECT_EQ(engine_.sheet_names("a.NDJSON").value(), (std::vector<std::string>{"ndjson_data"}));
  EXPECT_EQ(engine_.sheet_names("a.txt").error().message(), "PolarsEngine doesn't support 'txt' format");
  // This engine reads only through the cache, so both calls that work straight from a path are
  // refused with the same short text.
  EXPECT_EQ(engine_.read_sheet("a.json", 0).error().message(), "Use cache");
  EXPECT_EQ(engine_.load_file("a.json").error().message(), "Use cache");
  EXPECT_EQ(engine_.memory_profile(), MemoryProfile{});
  ReportHandle report("engine_selection");
  // The path decides the choice here, and the bytes given to the factory are not what gets loaded:
  // the next call passes its own. No makers are passed, so the factory's default set is used.
  auto made = create_engine(EngineOptions{}, bytes("[]"), "x.jsonl", nullptr, report);
  EXPECT_EQ(made->name(), "polars");
  EXPECT_TRUE(made->load_file_into_cache(bytes("{\"a\":1}\n"), "x.jsonl", cache_, report).ok());
}

}  // namespace
}  // namespace gw
