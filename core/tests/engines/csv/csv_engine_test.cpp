// CsvEngine: settings from the job configuration, load into the sheet cache (separator, header, empty
// rows, UTF-8 refusal), read (row limit, type detection, record), refusals, copies and the factory.
#include "engines/csv/csv_engine.h"

#include <gtest/gtest.h>

#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "preprocessing/type_detection.h"
#include "settings/core_settings.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

// Drives CsvEngine from raw bytes to a typed frame. A load parses the text into the shared cache
// as one sheet; a read then turns the cached sheet into column names, a frame and detected column
// types, which the engine remembers as its last read. Separator, header and empty rows are settled
// while loading, the row limit while reading. The fixture gives each phase its own report, so the
// log and statistics checks show which phase did the work.
JobOptionsPtr config(const char* json) { return test::options_of(json); }

SharedBytes bytes(std::string_view s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }

bool has_log(const ReportHandle& r, LogLevel level, const std::string& msg) {
  for (const auto& e : r.snapshot().logs) {
    if (e.level == level && e.msg == msg) return true;
  }
  return false;
}

class CsvEngineTest : public ::testing::Test {
 protected:
  // Runs before each fixture test, so no core setting left by another test reaches the engine.
  void SetUp() override { settings::set_core_config_for_testing(""); }

  // Loads `data` and reads sheet 0 back.
  Result<SheetFrame> load_and_read(CsvEngine& engine, std::string_view data, std::optional<uint64_t> max_rows = {}) {
    Status st = engine.load_file_into_cache(bytes(data), "in/data.csv", cache_, load_report_);
    if (!st.ok()) return st.error();
    // The read guard is a temporary that ends with this statement, so the helper does not hold it
    // during the read.
    auto cached = cache_.read_recovering()->get(0);
    if (!cached) return make_error("nothing cached");
    return engine.read_sheet_from_cached_data(*cached, 0, std::nullopt, max_rows, read_report_);
  }

  // GoogleTest builds a new fixture for each test, so the cache and both reports start unused.
  SharedCacheHandle cache_;
  ReportHandle load_report_{"load"};
  ReportHandle read_report_{"read"};
};

TEST_F(CsvEngineTest, SettingsFromConfiguration) {
  CsvEngine plain(nullptr);
  EXPECT_EQ(plain.csv_delimiter(), std::nullopt);
  EXPECT_TRUE(plain.csv_has_header());
  EXPECT_TRUE(plain.skip_empty_rows());
  ASSERT_EQ(plain.float_rules().size(), 1u);
  // Accepts digits, white space, dots and commas: "1 234,50" matches, "12a" does not.
  EXPECT_EQ(plain.float_rules()[0].pattern, "^[\\s\\u00A0]*[\\d\\s.,]+[\\s\\u00A0]*$");
  EXPECT_FALSE(plain.date_rules().empty());

  // Surrounding blanks are trimmed, and the word tab means a tab character, while Tab gives its
  // first letter, T. An empty text, a lone tab character and the number 59 all leave the delimiter
  // unset. A header setting that is not a boolean keeps the default, true. Where both sections are
  // present, even empty input options hide the read options.
  struct Case {
    const char* json;
    std::optional<char> delimiter;
    bool header;
  } cases[] = {
      {R"({"input": {"options": {"csv_delimiter": " ; "}}})", ';', true},
      {R"({"input": {"options": {"csv_delimiter": "tab"}}})", '\t', true},
      {R"({"input": {"options": {"csv_delimiter": "Tab"}}})", 'T', true},
      {R"({"input": {"options": {"csv_delimiter": ""}}})", std::nullopt, true},
      {R"({"input": {"options": {"csv_delimiter": "\t"}}})", std::nullopt, true},
      {R"({"input": {"options": {"csv_delimiter": 59}}})", std::nullopt, true},
      {R"({"read": {"options": {"csv_delimiter": "|", "csv_has_header": false}}})", '|', false},
      // /input/options wins over /read/options as a whole.
      {R"({"input": {"options": {}}, "read": {"options": {"csv_delimiter": "|", "csv_has_header": false}}})",
       std::nullopt, true},
      {R"({"input": {"options": {"csv_has_header": "no"}}})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    CsvEngine e(config(c.json));
    EXPECT_EQ(e.csv_delimiter(), c.delimiter) << c.json;
    EXPECT_EQ(e.csv_has_header(), c.header) << c.json;
  }
  EXPECT_FALSE(CsvEngine(config(R"({"read": {"skip_empty_rows": false}})")).skip_empty_rows());
  // A text in place of the boolean is ignored and the default, true, holds.
  EXPECT_TRUE(CsvEngine(config(R"({"read": {"skip_empty_rows": "no"}})")).skip_empty_rows());
  CsvEngine dated(config(R"({"transform": {"date_formats": ["%d %b %Y"]}})"));
  // The configured list replaces the defaults instead of adding to them: one format, one rule.
  ASSERT_EQ(dated.date_rules().size(), 1u);
  EXPECT_EQ(dated.date_rules()[0].format, "%d %b %Y");
}

TEST_F(CsvEngineTest, LoadDetectsSeparatorAndStoresOneSheet) {
  CsvEngine engine(nullptr);
  auto sheet = load_and_read(engine, "id;name;amount\n1;Иванов;10.5\n2;Петров;7\n");
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  EXPECT_TRUE(has_log(load_report_, LogLevel::Info, "[CSV] Loading file: in/data.csv"));
  EXPECT_TRUE(has_log(load_report_, LogLevel::Info, "[CSV] auto-detected separator: ; (0x3B)"));
  auto load = load_report_.snapshot();
  ASSERT_EQ(load.stages.size(), 1u);
  EXPECT_EQ(load.stages[0].name, "Read:Open workbook");
  {
    auto guard = cache_.read_recovering();
    EXPECT_EQ(guard->sheet_names_in_order(), (std::vector<std::string>{"csv_data"}));
    EXPECT_EQ(guard->engine_name(), std::optional<std::string>("csv"));
  }
  EXPECT_EQ(sheet->header_row_index, 0u);
  EXPECT_EQ(sheet->column_names, (std::vector<std::string>{"id", "name", "amount"}));
  EXPECT_EQ(sheet->frame.num_rows(), 2u);
  EXPECT_EQ(sheet->frame.column(0)->dtype(), DType::Int64);
  EXPECT_EQ(sheet->frame.column(2)->dtype(), DType::Float64);
  // Whole numbers and decimals differ as dtypes, Int64 and Float64, but share the kind Number.
  EXPECT_EQ(engine.last_column_types(),
            std::optional<ColumnKinds>({ColumnKind::Number, ColumnKind::String, ColumnKind::Number}));
  auto read = read_report_.snapshot();
  EXPECT_EQ(read.rows, 2u);
  EXPECT_EQ(read.cols, 3u);
  EXPECT_EQ(read.stats.at("column_types_count"), 3.0);
}

TEST_F(CsvEngineTest, ConfiguredSeparatorAndNoHeader) {
  CsvEngine engine(config(R"({"input": {"options": {"csv_delimiter": ",", "csv_has_header": false}}})"));
  auto sheet = load_and_read(engine, "1,2\n3,4\n");
  ASSERT_TRUE(sheet.ok());
  // Names are generated from column_1 upwards, and the first line, 1,2, stays in the data, which
  // makes two rows.
  EXPECT_EQ(sheet->column_names, (std::vector<std::string>{"column_1", "column_2"}));
  EXPECT_EQ(sheet->frame.num_rows(), 2u);
  // A configured separator needs no detection, so no such line may appear.
  for (const auto& e : load_report_.snapshot().logs) EXPECT_EQ(e.msg.find("auto-detected"), std::string::npos);
}

TEST_F(CsvEngineTest, LegacyEncodingRefusedWithRussianMessage) {
  CsvEngine engine(nullptr);
  // "Имя;Сумма" in cp1251.
  Status st = engine.load_file_into_cache(bytes("\xC8\xEC\xFF;\xD1\xF3\xEC\xEC\xE0\n1;2\n"), "x.csv", cache_,
                                          load_report_);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix; the detail after the colon is left open.
  EXPECT_EQ(st.error().message().rfind("файл CSV не в кодировке UTF-8 (перекодируйте файл в UTF-8): ", 0), 0u);
  EXPECT_EQ(cache_.read_recovering()->sheet_count(), 0u);
  EXPECT_EQ(load_report_.snapshot().stages.size(), 1u);  // the stage is recorded on failure too
}

TEST_F(CsvEngineTest, OtherParseErrorsNameTheReader) {
  CsvEngine engine(nullptr);
  Status st = engine.load_file_into_cache(bytes("a,b\n\"open,1\n"), "x.csv", cache_, load_report_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            std::string(kDataFileEngineDisplay) + " CSV read error: unterminated quoted field starting at line 2");
  Status empty = engine.load_file_into_cache(bytes(""), "x.csv", cache_, load_report_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), std::string(kDataFileEngineDisplay) + " CSV read error: empty CSV");
}

TEST_F(CsvEngineTest, EmptyRowsDroppedOrKept) {
  // A line holding just a comma is a row of two empty fields: five data rows, two of them empty.
  const char* data = "a,b\n1,x\n,\n2,y\n,\n3,z\n";
  {
    CsvEngine engine(nullptr);
    auto sheet = load_and_read(engine, data);
    ASSERT_TRUE(sheet.ok());
    EXPECT_EQ(sheet->frame.num_rows(), 3u);
    EXPECT_TRUE(has_log(load_report_, LogLevel::Info, "[CSV] read.skip_empty_rows=true: dropped 2 empty rows"));
    EXPECT_EQ(load_report_.snapshot().stats.at("empty_rows_skipped"), 2.0);
  }
  {
    // A separate report, because load_report_ already has the statistic from the first block and
    // the last check here wants it absent.
    ReportHandle load("load2");
    CsvEngine engine(config(R"({"read": {"skip_empty_rows": false}})"));
    ASSERT_TRUE(engine.load_file_into_cache(bytes(data), "x.csv", cache_, load).ok());
    auto cached = cache_.read_recovering()->get(0);
    ASSERT_TRUE(cached && cached->as_frame());
    // The cache still held the first block's three-row sheet; five rows show that this load
    // replaced it.
    EXPECT_EQ(cached->as_frame()->num_rows(), 5u);
    // Row 1 is the first comma-only line; its empty field is cached as null.
    EXPECT_TRUE(cached->as_frame()->column(0)->is_null(1));
    EXPECT_EQ(load.snapshot().stats.count("empty_rows_skipped"), 0u);
  }
}

TEST_F(CsvEngineTest, RowLimit) {
  std::string data = "n\n";
  for (int i = 0; i < 1000; ++i) data += std::to_string(i) + "\n";
  CsvEngine engine(nullptr);
  auto sheet = load_and_read(engine, data, 10);
  ASSERT_TRUE(sheet.ok());
  EXPECT_EQ(sheet->frame.num_rows(), 10u);
  EXPECT_TRUE(has_log(read_report_, LogLevel::Info, "CSV read limit applied: 10 rows of 1000 (read.max_read_rows)"));
  ReportHandle r2("read2");
  // Reads the same cached sheet again: the limit cut only the returned frame, so all 1000 rows are
  // still there.
  auto cached = cache_.read_recovering()->get(0);
  auto all = engine.read_sheet_from_cached_data(*cached, 0, 5, 5000, r2);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->frame.num_rows(), 1000u);
  // The limit of 5000 exceeds the 1000 rows, so nothing is cut and nothing logged.
  for (const auto& e : r2.snapshot().logs) EXPECT_EQ(e.msg.find("read limit"), std::string::npos);
}

TEST_F(CsvEngineTest, RefusalsCopiesAndFixedAnswers) {
  CsvEngine engine(nullptr);
  EXPECT_EQ(engine.read_sheet("x.csv", 0).error().message(), "CSV Engine requires read_sheet_from_cached_data");
  EXPECT_EQ(engine.load_file("x.csv").error().message(), "CSV Engine requires load_file_into_cache with SharedCache");
  // The answer is fixed: even a name ending in .xlsx gives the one CSV sheet.
  EXPECT_EQ(engine.sheet_names("anything.xlsx").value(), std::vector<std::string>{"csv_data"});
  EXPECT_EQ(engine.memory_profile(), (MemoryProfile{2097152, 1.0f}));
  EXPECT_EQ(engine.name(), "csv");
  ASSERT_EQ(engine.supported_formats().size(), 1u);
  EXPECT_EQ(engine.supported_formats()[0], "csv");
  EXPECT_FALSE(engine.last_column_types().has_value());
  EXPECT_FALSE(engine.last_rule_indices().has_value());

  ReportHandle r("read");
  // A row list is cached data of another shape than the frame a CSV load stores. The refused read
  // must also leave the last-read record unset.
  auto wrong = engine.read_sheet_from_cached_data(CachedData::row_list(std::make_shared<const RowList>()), 0, {}, {}, r);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Invalid cache type for CSV engine");
  EXPECT_FALSE(engine.last_column_types().has_value());

  ASSERT_TRUE(load_and_read(engine, "a\nx\n").ok());
  auto copy = engine.clone_box();
  // The clone takes over the types recorded by the read just before.
  EXPECT_EQ(copy->last_column_types(), engine.last_column_types());
  EXPECT_EQ(copy->debug_string().rfind("CsvEngine {", 0), 0u);
}

TEST_F(CsvEngineTest, UnusableDelimiterFallsBackToDetection) {
  CsvEngine engine(config(R"({"input": {"options": {"csv_delimiter": "ё"}}})"));
  // The letter takes two bytes in UTF-8 and does not fit a single char, so the setting counts as
  // unset. Detection then finds the semicolon and splits two columns.
  EXPECT_EQ(engine.csv_delimiter(), std::nullopt);
  auto sheet = load_and_read(engine, "a;b\n1;2\n");
  ASSERT_TRUE(sheet.ok());
  EXPECT_EQ(sheet->frame.num_columns(), 2u);
  bool warned = false;
  for (const auto& e : load_report_.snapshot().logs) warned = warned || (e.level == LogLevel::Warn);
  EXPECT_TRUE(warned);
}

TEST(CsvEngineFactory, BuiltForTheExplicitName) {
  ReportHandle report("engine_selection");
  // A plain TEST, so the fixture's SetUp does not run here. The job names its engine in
  // read.engine, and the debug text confirms which class was built.
  auto engine = create_engine(config(R"({"read": {"engine": "csv"}})")->engine,
                              bytes("a\n1\n"), "data.csv", config(R"({"read": {"engine": "csv"}})"), report);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->name(), "csv");
  EXPECT_EQ(engine->debug_string().rfind("CsvEngine {", 0), 0u);
}

}  // namespace
}  // namespace gw
