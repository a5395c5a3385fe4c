// StreamingWorkbookEngine on row lists: header placement by configured first data row and by
// detection, the conversion of cells, row options, refused cache kinds, and the small operations.
#include "engines/stream/streaming_engine.h"

#include <gtest/gtest.h>

#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "engines/workbook/workbook_test_util.h"
#include "frame/builder.h"
#include "preprocessing/type_detection.h"
#include "settings/core_settings.h"
#include "support/peer_process.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

using wbtest::frame_texts;

// Both hooks put the same core configuration in place, so a test neither starts from settings that
// another one changed nor leaves its own behind in the process.
class StreamingEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::set_core_config_for_testing(""); }
  void TearDown() override { settings::set_core_config_for_testing(""); }
};

CellValue T(std::string s) { return CellValue::text(std::move(s)); }
CellValue N(double v) { return CellValue::number(v); }
CellValue I(int64_t v) { return CellValue::integer(v); }

// Takes the list by value and moves it into shared, constant storage. A caller that needs its rows
// again passes a copy, one that is done with them moves them in.
CachedData rows_of(RowList rows) { return CachedData::row_list(std::make_shared<const RowList>(std::move(rows))); }

using Texts = std::vector<std::vector<std::string>>;

// Each case names the first data row itself, so no detection is involved: the header candidate is
// the row just above it, and filled rows directly above the candidate join it.
TEST_F(StreamingEngineTest, PlacesTheHeaderAboveAConfiguredFirstDataRow) {
  struct Case {
    const char* what;
    RowList rows;
    // Counted from one, while header_row below counts from zero. A start of 3 makes the row at
    // index 2 the first data row and index 1 the header candidate; a start of 1 leaves no row for
    // a header, so names are generated as column_0, column_1.
    uint64_t data_start_row;
    std::optional<uint64_t> max_rows;
    std::vector<std::string> names;
    // For a joined block this is its top row: "Report" over "id" gives the name "Report_id" and
    // index 0. It is also 0 when there is no header, so the index alone does not tell the two
    // apart.
    uint64_t header_row;
    // Expected cells as text, with "∅" for a null. The first row of the list sets the width, which
    // is why "qty" and 5 vanish under a one-cell "Report" row.
    Texts data;
  };
  const std::vector<Case> cases = {
      {"1: no header, every row is data", {{T("a"), T("b")}, {N(1), N(2)}}, 1, std::nullopt,
       {"column_0", "column_1"}, 0, {{"a", "b"}, {"1", "2"}}},
      {"a block of two filled rows, one column wide as the first row",
       {{T("Report")}, {T("id"), T("qty")}, {N(1), N(5)}}, 3, std::nullopt, {"Report_id"}, 0, {{"1"}}},
      {"a row without cells above the data is a block of its own",
       {{T("Report")}, {}, {T("id"), T("qty")}, {N(1), N(5)}}, 3, std::nullopt, {"column_0"}, 1, {{"id"}, {"1"}}},
      {"max rows count kept rows only", {{N(1)}, {}, {N(2)}, {N(3)}}, 1, 2, {"column_0"}, 0, {{"1"}, {"2"}}},
      {"a longer row loses its extra cells, a shorter one gets nulls",
       {{T("a"), T("b")}, {N(1), N(2), N(3)}, {N(4)}}, 2, std::nullopt, {"a", "b"}, 0, {{"1", "2"}, {"4", "∅"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new engine for each case, so no options or recorded column types carry over from the one
    // before.
    StreamingWorkbookEngine engine(nullptr);
    ReportHandle report("sheet");
    auto read = engine.read_sheet_from_cached_data(rows_of(c.rows), 0, c.data_start_row, c.max_rows, report);
    ASSERT_TRUE(read.ok()) << read.error().message();
    // The names are returned twice, beside the frame and inside it, and the two must agree.
    EXPECT_EQ(read->column_names, c.names);
    EXPECT_EQ(read->frame.names(), c.names);
    EXPECT_EQ(read->header_row_index, c.header_row);
    EXPECT_EQ(frame_texts(read->frame), c.data);
    // The report counts the rows that reached the frame. For 1, empty, 2, 3 with a maximum of 2
    // that is two: the empty row is skipped without using up the maximum, and 3 is never taken.
    EXPECT_EQ(report.snapshot().rows, c.data.size());
  }
}

TEST_F(StreamingEngineTest, ConfiguredStartBeyondTheWindowPutsTheHeaderOnItsLastRow) {
  RowList rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({I(i)});
  StreamingWorkbookEngine engine(nullptr);
  ReportHandle report("sheet");
  auto read = engine.read_sheet_from_cached_data(rows_of(std::move(rows)), 0, 500, std::nullopt, report);
  ASSERT_TRUE(read.ok()) << read.error().message();
  // The candidate is the window's last row (99); the filled rows above it join its header block.
  EXPECT_EQ(read->header_row_index, 0u);
  // A start past the header window does not cut the data at row 500. Data begins right after the
  // window's last row, so 1000 - 100 = 900 rows remain and the first one holds 100.
  ASSERT_EQ(read->frame.num_rows(), 900u);
  EXPECT_EQ(frame_texts(read->frame).front(), std::vector<std::string>{"100"});
}

TEST_F(StreamingEngineTest, DetectsAHeaderBelowATitleAndKeepsEmptyRowsWhenAsked) {
  // The title row is padded to three cells because the first row's length sets the width; a lone
  // title cell would leave no room for Qty and Price.
  RowList rows = {{T("Sales report"), {}, {}},
                  {},
                  {T("Name"), T("Qty"), T("Price")},
                  {T("apple"), N(3), N(1.5)},
                  {},
                  {T("pear"), N(4), N(2.25)}};
  StreamingWorkbookEngine engine(nullptr);
  {
    ReportHandle report("sheet");
    auto read = engine.read_sheet_from_cached_data(rows_of(rows), 0, std::nullopt, std::nullopt, report);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->column_names, (std::vector<std::string>{"Name", "Qty", "Price"}));
    // The empty row at index 1 separates the title from the header, so the title at index 0 does
    // not become part of the names.
    EXPECT_EQ(read->header_row_index, 2u);
    EXPECT_EQ(frame_texts(read->frame), (Texts{{"apple", "3", "1.5"}, {"pear", "4", "2.25"}}));
    EXPECT_EQ(read->frame.column(1)->dtype(), DType::Float64);
    // The kinds are a by-product of the read, kept in the engine until they are asked for, with
    // one entry for each column of the frame.
    const auto kinds = engine.last_column_types();
    ASSERT_TRUE(kinds);
    EXPECT_EQ(*kinds, (ColumnKinds{ColumnKind::String, ColumnKind::Number, ColumnKind::Number}));
  }
  // Options are keyed by sheet index, and the pair here means no configured start and no skipping
  // of empty rows. The next read passes index 4 with the same single row list: the index picks the
  // options, not the rows.
  engine.set_sheet_read_options({{4, SheetReadOptions{std::nullopt, false}}});
  ReportHandle report("sheet");
  auto read = engine.read_sheet_from_cached_data(rows_of(rows), 4, std::nullopt, std::nullopt, report);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->frame.num_rows(), 3u);  // the empty row between the two data rows is kept
}

TEST_F(StreamingEngineTest, ConvertsEveryCellKind) {
  // The last two columns start typed and turn mixed, or start with nulls.
  RowList rows = {{T("when"), T("flag"), T("n"), T("f"), T("err"), T("iso"), T("mixed"), T("dt mixed"), T("late")},
                  {CellValue::datetime_serial(25569.5), CellValue::boolean(true), I(7), N(0.5), CellValue::error("#N/A"),
                   CellValue::datetime_iso("2024-01-02T00:00:00"), I(1), CellValue::datetime_serial(45292.5), {}},
                  {CellValue::datetime_serial(45292.25), CellValue::boolean(false), I(-3), N(2), {},
                   CellValue::datetime_iso("x"), T("one"), T("later"), CellValue::boolean(true)}};
  StreamingWorkbookEngine engine(nullptr);
  ReportHandle report("sheet");
  auto read = engine.read_sheet_from_cached_data(rows_of(rows), 0, 2, std::nullopt, report);
  ASSERT_TRUE(read.ok()) << read.error().message();
  const DataFrame& f = read->frame;
  // Only serial date cells make a Datetime column. ISO dates and errors stay text, a column that
  // meets a second, incompatible kind falls back to String, and leading nulls do not fix a type,
  // so "late" is still Boolean.
  EXPECT_EQ(wbtest::frame_dtypes(f), (std::vector<DType>{DType::Datetime, DType::Boolean, DType::Int64, DType::Float64,
                                                          DType::String, DType::String, DType::String, DType::String,
                                                          DType::Boolean}));
  // When a column turns to text, the values already read are rewritten too: the integer becomes
  // "1" and serial 45292.5 becomes "2024-01-01T12:00:00". The fraction is the time of day, so 0.25
  // gives 06:00.
  EXPECT_EQ(frame_texts(f), (Texts{{"1970-01-01T12:00:00", "true", "7", "0.5", "#N/A", "2024-01-02T00:00:00", "1", "2024-01-01T12:00:00", "∅"},
                                   {"2024-01-01T06:00:00", "false", "-3", "2", "∅", "x", "one", "later", "true"}}));
  // Serial 25569 is 1970-01-01, so only the half day is left: 43200 seconds, in microseconds.
  EXPECT_EQ(row_serial_to_micros(25569.5), 43200000000);
  // Negative serials run straight on backwards: one whole day and one half day before serial 0,
  // then the shift of 25569 days to 1970.
  EXPECT_EQ(row_serial_to_micros(-1.5), (-1 * 86400000000LL) - 43200000000LL - 2209161600000000LL);
  EXPECT_EQ(row_serial_to_micros(1e308), row_serial_to_micros(0.0));  // defined, never an overflow
}

TEST_F(StreamingEngineTest, RefusesOtherCacheKindsAndStoresNoTypes) {
  StreamingWorkbookEngine engine(nullptr);
  ReportHandle report("sheet");
  auto grid = std::make_shared<CellGrid>();
  grid->add(0, 0, CellValue::text("a"));
  grid->finish();
  // Both kinds hold well-formed data, so the refusal comes from the kind of cache and not from its
  // content.
  for (const CachedData& cached :
       {CachedData::frame(DataFrame::make({"a"}, {make_int64_column({1})}).value()), CachedData::cell_range(grid)}) {
    auto read = engine.read_sheet_from_cached_data(cached, 0, std::nullopt, std::nullopt, report);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "Invalid cache type");
  }
  // A refused read records nothing, and this engine has had no successful one, so there are no
  // types to return.
  EXPECT_FALSE(engine.last_column_types());
}

TEST_F(StreamingEngineTest, CopiesKeepTheirOwnRecordAndShareTheOptions) {
  StreamingWorkbookEngine engine(nullptr);
  // Set before the clone is made, so that the sheet 1 read on the copy shows whether the options
  // came along.
  engine.set_sheet_read_options({{1, SheetReadOptions{std::nullopt, false}}});
  ReportHandle report("sheet");
  ASSERT_TRUE(engine.read_sheet_from_cached_data(rows_of({{T("a")}, {T("x")}}), 0, 2, std::nullopt, report).ok());
  auto copy = engine.clone_box();
  // The clone starts with the record as it stood at the moment of copying; from then on each
  // engine writes its own, as the sizes 2 and 1 below show.
  EXPECT_EQ(copy->last_column_types(), engine.last_column_types());
  ASSERT_TRUE(copy->read_sheet_from_cached_data(rows_of({{T("a"), T("b")}, {N(1), {}}, {}}), 1, 2, std::nullopt, report)
                  .ok());
  EXPECT_EQ(copy->last_column_types()->size(), 2u);
  EXPECT_EQ(engine.last_column_types()->size(), 1u);
  EXPECT_NE(copy->debug_string().find("1: SheetReadOptions { data_start_row: None, skip_empty_rows: false }"),
            std::string::npos);
  // Both reads used this report, the first with one row and the second with two. A total of 2
  // rather than 3 means a read replaces the count instead of adding to it.
  EXPECT_EQ(report.snapshot().rows, 2u);  // the empty row was kept on sheet 1
}

TEST_F(StreamingEngineTest, SmallOperationsAnswerAsTheInterfaceSays) {
  StreamingWorkbookEngine engine(nullptr);
  SharedCacheHandle cache;
  // Three zero bytes are no workbook, yet the load succeeds: it neither parses the bytes nor puts
  // a sheet into the cache.
  auto data = std::make_shared<const std::vector<uint8_t>>(3, 0);
  EXPECT_TRUE(engine.load_file_into_cache(data, "a.xlsx", cache, ReportHandle("load")).ok());
  // The test holds the last reference, so neither the engine nor the cache has kept a share of the
  // bytes.
  EXPECT_EQ(data.use_count(), 1);
  EXPECT_EQ(cache.read().value()->sheet_count(), 0u);
  EXPECT_EQ(engine.read_sheet("a.xlsx", 0).error().message(), "Use read_sheet_from_cached_data");
  EXPECT_EQ(engine.load_file("a.xlsx").error().message(), "Use load_file_into_cache");
  EXPECT_EQ(engine.name(), kStreamingEngineName);
  // The begin and end iterators come from two separate calls, so supported_formats must hand out
  // the same stored list each time; a new container for each call would make the range invalid.
  EXPECT_EQ(std::vector<std::string_view>(engine.supported_formats().begin(), engine.supported_formats().end()),
            std::vector<std::string_view>{"xlsx"});
  EXPECT_EQ(engine.memory_profile(), MemoryProfile{});
  EXPECT_FALSE(engine.last_rule_indices());

  // Sheet names come from the row reader; a file that is no workbook is refused with the reader's error.
  test::XlsxParts parts;
  // Two sheets without cells are enough, as only the names and their order matter. The non-ASCII
  // name shows that UTF-8 passes through unchanged.
  parts.sheets = {{"Первый", test::wrap_sheet("")}, {"Second", test::wrap_sheet("")}};
  const std::string book = test::build_xlsx(parts);
  const std::string path = test::temp_file(book, ".xlsx");
  auto names = engine.sheet_names(path);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Первый", "Second"}));
  const std::string junk = test::temp_file("not a zip", ".xlsx");
  auto refused = engine.sheet_names(junk);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 tests for a prefix, which leaves the detail after it free to vary.
  EXPECT_EQ(refused.error().message().rfind("Failed to open ZIP: ", 0), 0u) << refused.error().message();
  std::remove(path.c_str());
  std::remove(junk.c_str());
}

TEST_F(StreamingEngineTest, TheFactoryBuildsItOnRequest) {
  ReportHandle report("engine_selection");
  EngineOptions settings;
  settings.engine = std::string(kStreamingEngineName);
  // The test creates no file at this path, so the choice has to follow from the configured name.
  auto engine = create_engine(settings, nullptr, "/in/book.xlsx", nullptr, report);
  EXPECT_EQ(engine->name(), kStreamingEngineName);
  EXPECT_NE(engine->debug_string().find("StreamingWorkbookEngine"), std::string::npos);
}

}  // namespace
}  // namespace gw
