// CalamineEngine loading real XLSX files (written with libxlsxwriter or assembled by hand): values of
// every kind through the sheet cache, header placement, sheet selection and its messages, sequential
// and parallel loading, unreadable sheets, opening by extension and by content, and date systems.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engines/sheet_cache.h"
#include "engines/workbook/calamine_engine.h"
#include "engines/workbook/workbook_test_util.h"
#include "settings/core_settings.h"
#include "support/xlsx_fixture.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

using namespace gw::wbtest;

// Turns a JSON text into the job options an engine is built with. Tests that need no options pass
// nullptr to the engine instead.
JobOptionsPtr config(const std::string& json) { return test::options_of(json); }
// Copies the characters into a vector of its own, so the buffer stays valid after a temporary
// string, such as the result of sales_workbook(), is gone.
SharedBytes bytes(const std::string& s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }
// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string and no error, and a relative path depends on the directory the tests are run from.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Three sheets: a report with a title above its header, an empty sheet, and a small table at C5.
std::string sales_workbook(bool constant_memory = false) {
  return test::xlsxwriter_workbook(
      [](lxw_workbook* wb) {
        // XLSX stores a date as a plain number, and the cell's number format is what marks it as a
        // date. Without this format the first column would come back as numbers and not as
        // Datetime.
        lxw_format* date = workbook_add_format(wb);
        format_set_num_format(date, "dd.mm.yyyy");
        lxw_worksheet* s = workbook_add_worksheet(wb, "Продажи");
        // The title takes row index 0 and index 1 stays blank, so the header at index 2 is sheet
        // row 3. The sequential test expects the log to report exactly that row.
        worksheet_write_string(s, 0, 0, "Отчет о продажах", nullptr);
        const char* header[] = {"Дата", "Товар", "Количество", "Сумма"};
        for (int c = 0; c < 4; ++c) worksheet_write_string(s, 2, static_cast<lxw_col_t>(c), header[c], nullptr);
        // Column index 4 (E) gets neither a header nor data. The range is therefore six columns
        // wide, while a read returns five named columns.
        worksheet_write_string(s, 2, 5, "Примечание", nullptr);
        struct Row {
          lxw_row_t row;
          lxw_datetime date;
          const char* item;
          double qty, sum;
          const char* note;
        };
        // Row indices are zero-based. Index 5 is left out to put a blank row inside the data, and
        // the last index, 7, makes the range eight rows high. The 1900-01-01 row has serial 1,
        // which lies before the nonexistent 29 February that the 1900 date system counts.
        const Row rows[] = {{3, {2024, 1, 15, 0, 0, 0}, "Хлеб", 3, 10.5, "срочно"},
                            {4, {2024, 1, 16, 0, 0, 0}, "Молоко", 1, 2.25, nullptr},
                            {6, {1900, 1, 1, 0, 0, 0}, "Хлеб", 2, 7, nullptr},
                            {7, {2024, 2, 29, 0, 0, 0}, "Сыр", 5, 100.75, "акция"}};
        for (const Row& r : rows) {
          // The library takes a non-const pointer to the date, and the table is const, so each row
          // passes a local copy.
          lxw_datetime d = r.date;
          worksheet_write_datetime(s, r.row, 0, &d, date);
          worksheet_write_string(s, r.row, 1, r.item, nullptr);
          worksheet_write_number(s, r.row, 2, r.qty, nullptr);
          worksheet_write_number(s, r.row, 3, r.sum, nullptr);
          // A row without a note leaves the cell unwritten, not empty text, and the expected frame
          // shows such a cell as a null.
          if (r.note) worksheet_write_string(s, r.row, 5, r.note, nullptr);
        }
        // No cell is written here, so this sheet covers the case of a range without any extent.
        workbook_add_worksheet(wb, "Пустой");
        lxw_worksheet* d = workbook_add_worksheet(wb, "Данные");
        // The first cell is C5, so rows and columns before it must not count: the header row and
        // three data rows give a 4x2 range, not 8x4.
        worksheet_write_string(d, 4, 2, "Код", nullptr);
        worksheet_write_string(d, 4, 3, "Флаг", nullptr);
        // Gives the pairs 1/true, 2/false and 3/true, so one column is purely numeric and the
        // other purely boolean.
        for (int i = 0; i < 3; ++i) {
          worksheet_write_number(d, static_cast<lxw_row_t>(5 + i), 2, i + 1, nullptr);
          worksheet_write_boolean(d, static_cast<lxw_row_t>(5 + i), 3, i % 2 == 0, nullptr);
        }
      },
      constant_memory);
}

// A worksheet part with a declared dimension and the given cells.
std::string sheet_xml(const std::string& cells, const std::string& dimension = "") {
  // The cells are pasted in without escaping or checking, which lets a test pass broken markup on
  // purpose. With an empty dimension the element is left out altogether.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
         "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
         (dimension.empty() ? std::string() : "<dimension ref=\"" + dimension + "\"/>") + "<sheetData>" + cells +
         "</sheetData></worksheet>";
}

// Holds the cache and the report that load() fills and read() and the cached_*() helpers look into
// afterwards. googletest builds a new fixture object for each test, so both start out fresh. A
// test that loads several times must replace them or use locals.
class CalamineLoadTest : public ::testing::Test {
 protected:
  // The settings outlive a test, so they are reset on both sides of it. An empty text selects the
  // defaults that the tests count on: a parallel threshold of 3 sheets and the standard parser.
  void SetUp() override { settings::set_core_config_for_testing(""); }
  void TearDown() override { settings::set_core_config_for_testing(""); }

  // Loads into the fixture's cache and report. The default path matters for its extension, which
  // decides the opener that is tried first; the data comes from the bytes and not from that path.
  Status load(CalamineEngine& engine, const std::string& file, const std::string& path = "in/book.xlsx") {
    return engine.load_file_into_cache(bytes(file), path, cache_, report_);
  }
  // The second half of the round trip: takes what load() cached under this sheet index and runs
  // the engine's read step on it, without row options. An index missing from the cache becomes an
  // error result, so a test fails on its ok() check with a message.
  Result<SheetFrame> read(CalamineEngine& engine, uint64_t index) {
    auto cached = cache_.read_recovering()->get(index);
    if (!cached) return make_error("sheet not cached");
    // The read logs into a report of its own, so its lines can't satisfy or upset a check on the
    // load's log in report_.
    ReportHandle report("sheet_read");
    return engine.read_sheet_from_cached_data(*cached, index, std::nullopt, std::nullopt, report);
  }
  std::vector<std::string> cached_names() const { return cache_.read_recovering()->sheet_names_in_order(); }
  std::vector<uint64_t> cached_indices() const { return cache_.read_recovering()->sheet_indices(); }

  SharedCacheHandle cache_;
  ReportHandle report_{"file_load"};
};

TEST_F(CalamineLoadTest, LoadsEverySheetWithItsValues) {
  for (bool constant_memory : {false, true}) {  // shared strings, then inline strings
    SCOPED_TRACE(constant_memory);
    SharedCacheHandle fresh;
    // Both passes expect the same sheets. Without a new cache and report, what the first pass left
    // behind could satisfy the checks of the second.
    cache_ = fresh;
    report_ = ReportHandle("file_load");
    CalamineEngine engine(nullptr);
    Status st = load(engine, sales_workbook(constant_memory));
    ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << dump_logs(report_);
    // Three sheets reach the default threshold and are loaded in parallel, yet the names must come
    // back in workbook order, whichever conversion ends first.
    EXPECT_EQ(cached_names(), (std::vector<std::string>{"Продажи", "Пустой", "Данные"}));
    EXPECT_EQ(cache_.read_recovering()->sheet_index("Данные"), 2u);

    auto sales = read(engine, 0);
    ASSERT_TRUE(sales.ok()) << sales.error().message();
    // The empty, unnamed column E is dropped on read; the empty row between the data is skipped.
    EXPECT_EQ(sales->column_names, (std::vector<std::string>{"Дата", "Товар", "Количество", "Сумма", "Примечание"}));
    // Whole quantities become Float64 as well: the cells 3, 1, 2 and 5 are stored as floating
    // point, and frame_texts shows them without a decimal part.
    EXPECT_EQ(frame_dtypes(sales->frame),
              (std::vector<DType>{DType::Datetime, DType::String, DType::Float64, DType::Float64, DType::String}));
    EXPECT_EQ(frame_texts(sales->frame), (std::vector<std::vector<std::string>>{
                                             {"2024-01-15T00:00:00", "Хлеб", "3", "10.5", "срочно"},
                                             {"2024-01-16T00:00:00", "Молоко", "1", "2.25", "∅"},
                                             {"1900-01-01T00:00:00", "Хлеб", "2", "7", "∅"},
                                             {"2024-02-29T00:00:00", "Сыр", "5", "100.75", "акция"}}));

    auto empty = read(engine, 1);
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    // A sheet without cells is no failure. It is cached like the others and reads as a frame with
    // no columns.
    EXPECT_EQ(empty->frame.num_columns(), 0u);

    auto data = read(engine, 2);
    ASSERT_TRUE(data.ok()) << data.error().message();
    EXPECT_EQ(data->column_names, (std::vector<std::string>{"Код", "Флаг"}));
    EXPECT_EQ(frame_dtypes(data->frame), (std::vector<DType>{DType::Float64, DType::Boolean}));
    EXPECT_EQ(frame_texts(data->frame),
              (std::vector<std::vector<std::string>>{{"1", "true"}, {"2", "false"}, {"3", "true"}}));
  }
}

TEST_F(CalamineLoadTest, ParallelLoadFromTheThreshold) {
  // No options are passed, so all three sheets are selected, and 3 >= 3 meets the default
  // threshold exactly.
  CalamineEngine engine(nullptr);
  ASSERT_TRUE(load(engine, sales_workbook()).ok());
  // Each line is looked up on its own, so the order in the log is not checked. The 8x6 range
  // counts the title, the blank rows and the unnamed column E; 4x2 starts at C5.
  const std::vector<std::pair<LogLevel, std::string>> lines = {
      {LogLevel::Info, "[CALAMINE] Starting load_file_into_cache"},
      {LogLevel::Debug, "[CALAMINE] Created Cursor with shared slice (no file data copy)"},
      {LogLevel::Debug, "[CALAMINE] Found 3 sheets: [\"Продажи\", \"Пустой\", \"Данные\"]"},
      {LogLevel::Info, "[CALAMINE] No sheet_ids in config, loading all sheets"},
      {LogLevel::Debug, "[CALAMINE] Parallel loading threshold from config: 3 sheets"},
      {LogLevel::Info, "[CALAMINE] Parallel loading ENABLED (3 sheets >= 3 threshold)"},
      {LogLevel::Info, "[CALAMINE] Loading strategy: PARALLEL (3 sheets to load)"},
      {LogLevel::Debug, "[CALAMINE] Sheet 'Продажи': 8x6 cells"},
      {LogLevel::Debug, "[CALAMINE] Sheet 'Данные': 4x2 cells"},
  };
  for (const auto& [level, msg] : lines) EXPECT_TRUE(has_log(report_, level, msg)) << msg << "\n" << dump_logs(report_);
  // The elapsed time differs from run to run, so only the text before it is compared.
  EXPECT_TRUE(has_log_starting(report_, LogLevel::Info, "[CALAMINE] Parallel load: 3 sheets in "));
  EXPECT_TRUE(has_log_starting(report_, LogLevel::Info, "[CALAMINE] Load complete: 3 sheets converted, 3 in cache, time: "));
  // The parallel path records the engine's name in the cache. The sequential path leaves it unset,
  // which SequentialLoadBelowTheThreshold checks.
  EXPECT_EQ(cache_.read_recovering()->engine_name(), "calamine");
  // The conversions log into their own sections, not into the load's.
  EXPECT_FALSE(has_log_containing(report_, "Column types"));

  // A threshold of 0 is met by any number of sheets, so even the one selected sheet takes the
  // parallel path (1 >= 0).
  settings::set_core_config_for_testing("[engine.calamine]\nparallel_loading_threshold = 0\n");
  CalamineEngine one(config(R"({"read": {"sheet_ids": [2]}})"));
  // A second report and cache keep the lines of the first load out of this check.
  ReportHandle report("file_load");
  SharedCacheHandle cache;
  ASSERT_TRUE(one.load_file_into_cache(bytes(sales_workbook()), "b.xlsx", cache, report).ok());
  EXPECT_TRUE(has_log(report, LogLevel::Info, "[CALAMINE] Parallel loading ENABLED (1 sheets >= 0 threshold)"));
}

TEST_F(CalamineLoadTest, SequentialLoadBelowTheThreshold) {
  // Two selected sheets are below the default threshold of 3. The count after filtering decides
  // the mode, not the three sheets in the workbook.
  CalamineEngine engine(config(R"({"read": {"sheet_ids": [0, 2]}})"));
  // Options are keyed by sheet index. Sheet 2 gets a data start row of 2, and sheet 0 has no
  // entry, so the log must show the defaults for it: no start row, and empty rows skipped.
  engine.set_sheet_read_options({{2, SheetReadOptions{2, true}}});
  ASSERT_TRUE(load(engine, sales_workbook()).ok()) << dump_logs(report_);
  // Sequential conversions log into the load's own report, so the parser and header lines can be
  // found here. Of the eight range rows, the title, two blank rows and the header fall away, which
  // leaves 4. The frame still has 6 columns, because the unnamed one is dropped later, on read.
  const std::vector<std::pair<LogLevel, std::string>> lines = {
      {LogLevel::Info, "[CALAMINE] sheet_ids from config: [0, 2], filtering sheets"},
      {LogLevel::Debug, "[CALAMINE] Including sheet 0 'Продажи'"},
      {LogLevel::Info, "[CALAMINE] Filtered 2 sheets from 3 total"},
      {LogLevel::Info, "[CALAMINE] Parallel loading DISABLED (2 sheets < 3 threshold)"},
      {LogLevel::Info, "[CALAMINE] Loading strategy: SEQUENTIAL (2 sheets to load)"},
      {LogLevel::Info, "[CALAMINE] Processing sheet 'Продажи' (idx 0)..."},
      {LogLevel::Debug, "[CALAMINE] Sheet 'Продажи': 8x6 cells, converting to DataFrame..."},
      {LogLevel::Debug, "[CALAMINE] Sheet 0 read options: data_start_row=None, skip_empty_rows=true"},
      {LogLevel::Debug, "[CALAMINE] Sheet 2 read options: data_start_row=Some(2), skip_empty_rows=true"},
      {LogLevel::Info, "[CALAMINE] ✅ Sheet 'Продажи' converted: 4 rows × 6 cols"},
      {LogLevel::Info, "[CALAMINE] ✅ Sheet 'Данные' converted: 3 rows × 2 cols"},
      {LogLevel::Info, "[CALAMINE] Using STANDARD parser (engine.calamine.use_fast_parser=false)"},
      {LogLevel::Info, "[CALAMINE] Base header detected at row 3"},
  };
  for (const auto& [level, msg] : lines) EXPECT_TRUE(has_log(report_, level, msg)) << msg << "\n" << dump_logs(report_);
  EXPECT_TRUE(has_log_starting(report_, LogLevel::Info, "[CALAMINE] Sequential load: 2 sheets in "));
  // The sheets keep their workbook indices 0 and 2 in the cache and are not renumbered to 0 and 1.
  EXPECT_EQ(cached_indices(), (std::vector<uint64_t>{0, 2}));
  EXPECT_FALSE(cache_.read_recovering()->engine_name().has_value());
  // The conversion of the last sheet left its types in the engine's record.
  EXPECT_EQ(engine.last_column_types(), (ColumnKinds{ColumnKind::Number, ColumnKind::Boolean}));
}

TEST_F(CalamineLoadTest, SheetSelection) {
  // Here cached is compared on success and on failure alike, each entry of lines must be in the
  // log, and error is the whole message, compared when the load is expected to fail.
  struct Case {
    std::string ids;
    bool ok;
    std::vector<uint64_t> cached;
    std::vector<std::pair<LogLevel, std::string>> lines;
    std::string error;
  };
  // The last valid index is 2. With [2, 7] the 7 is warned about and dropped while sheet 2 still
  // loads; with [5] nothing is left, which is an error. An empty list means no selection and loads
  // everything, and a repeated index leaves one cache entry.
  const std::vector<Case> cases = {
      {"[2, 7]", true, {2},
       {{LogLevel::Warn, "[CALAMINE] sheet_ids[1] = 7 is out of range (max: 2)"},
        {LogLevel::Info, "[CALAMINE] Filtered 1 sheets from 3 total"},
        {LogLevel::Debug, "[CALAMINE] Including sheet 2 'Данные'"}},
       ""},
      {"[5]", false, {},
       {{LogLevel::Error, "[CALAMINE] No sheets to load after filtering!"}},
       "Ни один из запрошенных листов не найден: запрошены [5], в книге 3 шт. (индексы: 0, 1, 2)"},
      {"[1, 1]", true, {1}, {}, ""},
      {"[]", true, {0, 1, 2}, {{LogLevel::Info, "[CALAMINE] No sheet_ids in config, loading all sheets"}}, ""},
  };
  const std::string file = sales_workbook();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    SharedCacheHandle cache;
    ReportHandle report("file_load");
    CalamineEngine engine(config(R"({"read": {"sheet_ids": )" + c.ids + "}}"));
    Status st = engine.load_file_into_cache(bytes(file), "in/book.xlsx", cache, report);
    ASSERT_EQ(st.ok(), c.ok) << dump_logs(report);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    // Also runs for the refused selection, where the cache must stay empty.
    EXPECT_EQ(cache.read_recovering()->sheet_indices(), c.cached);
    for (const auto& [level, msg] : c.lines) EXPECT_TRUE(has_log(report, level, msg)) << msg << "\n" << dump_logs(report);
  }
  // A repeated index is converted twice and cached once.
  SharedCacheHandle cache;
  ReportHandle report("file_load");
  CalamineEngine twice(config(R"({"read": {"sheet_ids": [1, 1]}})"));
  ASSERT_TRUE(twice.load_file_into_cache(bytes(file), "in/book.xlsx", cache, report).ok());
  EXPECT_TRUE(has_log_starting(report, LogLevel::Info, "[CALAMINE] Load complete: 2 sheets converted, 1 in cache, time: "));
}

TEST_F(CalamineLoadTest, WorkbookWithoutSheets) {
  CalamineEngine engine(nullptr);
  // The package itself opens, but it lists no sheets. With no sheet_ids given, the message shows
  // an empty request and a dash in place of the index list.
  Status st = load(engine, test::build_xlsx(test::XlsxParts{}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Ни один из запрошенных листов не найден: запрошены [], в книге 0 шт. (индексы: —)");
}

TEST_F(CalamineLoadTest, UnreadableSheets) {
  // The middle sheet carries a document type declaration, which makes its part unreadable, while
  // its neighbours are plain. This shows that one failing sheet affects neither the one before it
  // nor the one after it.
  test::XlsxParts parts;
  parts.sheets = {{"A", sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>")},
                  {"Bad", "<!DOCTYPE x><worksheet/>"},
                  {"C", sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}};
  const std::string file = test::build_xlsx(parts);
  // With three sheets, a threshold of 3 takes the parallel path and 10 the sequential one, so both
  // ways of handling a failed sheet are run on the same file.
  for (const char* threshold : {"3", "10"}) {
    SCOPED_TRACE(threshold);
    settings::set_core_config_for_testing(std::string("[engine.calamine]\nparallel_loading_threshold = ") + threshold + "\n");
    SharedCacheHandle cache;
    ReportHandle report("file_load");
    CalamineEngine engine(nullptr);
    ASSERT_TRUE(engine.load_file_into_cache(bytes(file), "x.xlsx", cache, report).ok()) << dump_logs(report);
    // The gap at index 1 stays, so a sheet's index keeps its meaning when an earlier sheet could
    // not be read.
    EXPECT_EQ(cache.read_recovering()->sheet_indices(), (std::vector<uint64_t>{0, 2}));
    // The two loading modes word this error differently: the sequential one puts a mark before the
    // text.
    const std::string prefix = std::string(threshold) == "3" ? "[CALAMINE] Failed to read sheet 'Bad': "
                                                             : "[CALAMINE] ❌ Failed to read sheet 'Bad': ";
    EXPECT_TRUE(has_log_starting(report, LogLevel::Error, prefix)) << dump_logs(report);
    // The sheet left out is also a warning naming the part and the reason.
    EXPECT_TRUE(has_log_starting(report, LogLevel::Warn,
                                 "[CALAMINE] Sheet left out of the result: Failed to read sheet 'Bad': xl/worksheets/sheet2.xml"))
        << dump_logs(report);
  }
  // When no sheet can be stored the load fails.
  test::XlsxParts bad;
  // The same unreadable content as above, but now as the only sheet, so the cache ends up empty
  // and the load has nothing to return.
  bad.sheets = {{"Bad", "<!DOCTYPE x><worksheet/>"}};
  CalamineEngine engine(nullptr);
  Status st = load(engine, test::build_xlsx(bad));
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match at the very start and nowhere else, which makes it a
  // starts-with test. The part path and reason that follow are left open.
  EXPECT_EQ(st.error().message().rfind("[CALAMINE] Cache is empty after loading! Failed to read sheet 'Bad': xl/", 0), 0u)
      << st.error().message();
}

// Sets the uncompressed size that the local and central headers of `name` declare.
std::string with_declared_size(std::string zip, const std::string& name, uint32_t size) {
  // Writes the size in little-endian order, as ZIP headers store it: 7 becomes the bytes 07 00 00
  // 00.
  auto put32 = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // The name can also occur in other places, such as inside another part, so every occurrence is
  // visited and changed only if a header signature stands at the right distance before it.
  for (size_t at = zip.find(name); at != std::string::npos; at = zip.find(name, at + 1)) {
    // A central directory header has 46 fixed bytes before the name, with the uncompressed size at
    // offset 24. Testing the position first keeps the unsigned subtraction from wrapping around.
    if (at >= 46 && zip.compare(at - 46, 4, "PK\x01\x02") == 0) put32(at - 46 + 24);
    // A local header has 30 fixed bytes before the name, with the uncompressed size at offset 22.
    // The compressed size and the data stay as they were, so the declared length alone is false.
    if (at >= 30 && zip.compare(at - 30, 4, "PK\x03\x04") == 0) put32(at - 30 + 22);
  }
  return zip;
}

TEST_F(CalamineLoadTest, RefusalsNameThePartTheCellOrByteAndTheReason) {
  // When no sheet can be stored, the refusal carries the first sheet's own failure.
  test::XlsxParts inline_text;
  // The text element in B1 is not closed before its parent ends. A1 is well formed, so naming B1
  // shows that the message points at the failing cell and not at the start of the row.
  inline_text.sheets = {{"S", sheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1" t="inlineStr"><is><t>x</is></c></row>)")}};
  test::XlsxParts sized;
  // The markup is well formed here. The failure comes from the header, which is changed below to
  // declare 7 bytes for a much longer part.
  sized.sheets = {{"S", sheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2</v></c></row>)")}};
  // The strings in named must each occur somewhere in the message, in any order. For the false
  // size only the part is required, since no cell or byte is at fault.
  const struct {
    const char* label;
    std::string file;
    std::vector<std::string> named;
  } cases[] = {
      {"an inline string cut short", test::build_xlsx(inline_text), {"xl/worksheets/sheet1.xml", "cell B1", "at byte"}},
      {"a part whose declared size lies", with_declared_size(test::build_xlsx(sized), "xl/worksheets/sheet1.xml", 7),
       {"xl/worksheets/sheet1.xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CalamineEngine engine(nullptr);
    Status st = load(engine, c.file);
    ASSERT_FALSE(st.ok());
    const std::string& msg = st.error().message();
    EXPECT_EQ(msg.rfind("[CALAMINE] Cache is empty after loading! Failed to read sheet 'S': ", 0), 0u) << msg;
    for (const std::string& part : c.named) EXPECT_NE(msg.find(part), std::string::npos) << part << " in " << msg;
  }
}

TEST_F(CalamineLoadTest, OpeningByExtensionAndContent) {
  const std::string xlsx = sales_workbook();
  struct Case {
    std::string name;
    std::string file;
    std::string path;
    bool ok;
    std::pair<LogLevel, std::string> line;  // logged
    std::string error;                      // part of the failure
  };
  // The eight signature bytes and 504 zeros make 512 bytes. That is enough to be taken for a
  // compound document, so the failure comes from the header check behind the signature and not
  // from format detection.
  const std::string cfb = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") + std::string(504, '\0');
  // A known extension selects the opener to try first, and if that fails the content decides. A
  // misnamed workbook therefore still loads, in both directions, and the load fails when the
  // content can't be opened either.
  const std::vector<Case> cases = {
      {"no extension", xlsx, "in/book", true, {LogLevel::Debug, "[CALAMINE] Unknown extension, using auto-detection"}, ""},
      {"upper-case extension", xlsx, "in/BOOK.XLSM", true, {LogLevel::Info, "[CALAMINE] Starting load_file_into_cache"}, ""},
      {"xlsx named .xls", xlsx, "in/book.xls", true,
       {LogLevel::Warn,
        "[CALAMINE] Direct Xls open failed (not a compound document (bad signature)), trying auto-detection"},
       ""},
      {"xls named .xlsx", read_file("tests/fixtures/xls/book.xls"), "in/book.xlsx", true,
       {LogLevel::Debug, "[CALAMINE] Found 4 sheets: [\"Данные\", \"Hidden\", \"Wide\", \"Strings\"]"}, ""},
      {"not a workbook", "plain text, not a workbook", "in/book.xlsx", false,
       {LogLevel::Info, "[CALAMINE] Starting load_file_into_cache"},
       "Cannot detect workbook format: the file is neither a ZIP package nor a compound document"},
      {"compound document", cfb, "in/book.xlsx", false,
       {LogLevel::Info, "[CALAMINE] Starting load_file_into_cache"}, "compound document has a bad byte-order mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedCacheHandle cache;
    ReportHandle report("file_load");
    CalamineEngine engine(nullptr);
    Status st = engine.load_file_into_cache(bytes(c.file), c.path, cache, report);
    ASSERT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
    if (!c.ok) {
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      // A file that can't be opened must leave nothing in the cache.
      EXPECT_EQ(cache.read_recovering()->sheet_count(), 0u);
      // Both failing cases are named .xlsx, so the direct attempt must have been logged before the
      // detection error was returned.
      EXPECT_TRUE(has_log_starting(report, LogLevel::Warn, "[CALAMINE] Direct Xlsx open failed ("));
    }
    EXPECT_TRUE(has_log(report, c.line.first, c.line.second)) << dump_logs(report);
  }
}

// A date-styled number past the calendar (±1e308 overflowed the microsecond count once) reads as the
// error value of that cell; the dates around it, the last day 9999-12-31 among them, read as dates.
TEST_F(CalamineLoadTest, DatesOutsideTheCalendarAreErrorCells) {
  // Builds a row with one number in column A under style 1, the date format set in parts.styles.
  // The value is passed as text so that a form like 1e308 reaches the reader exactly as written.
  auto cell = [](int row, const char* v) {
    return "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\" s=\"1\"><v>" + v + "</v></c></row>";
  };
  test::XlsxParts parts;
  parts.styles = test::styles_xml({0, 14});
  // The limits are tested from both sides. 2958465 is 9999-12-31, so 2958465.5 is noon of the last
  // day and 2958466 is one day too far. -693593 is 0001-01-01, and -693594 is the day before it.
  parts.sheets = {{"D", sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Дата</t></is></c></row>" +
                                  cell(2, "45292.5") + cell(3, "1e308") + cell(4, "-1e308") + cell(5, "2958465.5") +
                                  cell(6, "2958466") + cell(7, "-693593") + cell(8, "-693594"))}};
  SharedCacheHandle cache;
  cache_ = cache;
  CalamineEngine engine(nullptr);
  ASSERT_TRUE(load(engine, test::build_xlsx(parts)).ok()) << dump_logs(report_);
  auto r = read(engine, 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto texts = frame_texts(r->frame);
  ASSERT_EQ(texts.size(), 7u);
  // Entry i stands for sheet row i + 2. The errors are the two 1e308 values, 2958466 and -693594.
  const std::vector<bool> is_error = {false, true, true, false, true, false, true};
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i][0] == "#NUM!", is_error[i]) << i << ": " << texts[i][0];
  }
  // Only the date part is searched for, which leaves the way the time is written open.
  EXPECT_NE(texts[0][0].find("2024-01-01"), std::string::npos) << texts[0][0];
  EXPECT_NE(texts[3][0].find("9999-12-31"), std::string::npos) << texts[3][0];
  EXPECT_NE(texts[5][0].find("0001-01-01"), std::string::npos) << texts[5][0];
}

TEST_F(CalamineLoadTest, DateSystems) {
  // xf 1 shows dates (built-in format 14).
  auto book = [](bool date1904, const std::string& cells) {
    test::XlsxParts parts;
    parts.date1904 = date1904;
    parts.styles = test::styles_xml({0, 14});
    parts.sheets = {{"D", sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Дата</t></is></c></row>" + cells)}};
    return test::build_xlsx(parts);
  };
  auto cell = [](int row, const char* v) {
    return "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\" s=\"1\"><v>" + v + "</v></c></row>";
  };
  struct Case {
    bool date1904;
    std::string cells;
    std::vector<std::vector<std::string>> texts;
  };
  // 1904 serials before 1 March 1900 count plain days back from 1904-01-01 (no 29 February 1900).
  const std::string negatives_1904 = cell(4, "-1462") + cell(5, "-1461.5") + cell(6, "-1461") + cell(7, "-1460") +
                                     cell(8, "-1402") + cell(9, "-1401") + cell(10, "-0.25");
  // 1904-01-01 lies 1462 days after 1899-12-30, so -1462 is that day and -1461.5 is noon on it.
  // -1402 is 60 days later, 28 February 1900, and -1401 is the next day, 1 March. -0.25 is six
  // hours before midnight, 18:00 on 1903-12-31.
  const std::vector<std::vector<std::string>> negatives_1904_texts = {
      {"1899-12-30T00:00:00"}, {"1899-12-30T12:00:00"}, {"1899-12-31T00:00:00"}, {"1900-01-01T00:00:00"},
      {"1900-02-28T00:00:00"}, {"1900-03-01T00:00:00"}, {"1903-12-31T18:00:00"}};
  // Serial 43830.5 plus the 1462 days between the two systems is 45292.5, the same noon of
  // 2024-01-01 that the 1900 case below writes directly.
  std::vector<std::vector<std::string>> texts_1904 = {{"1904-01-01T00:00:00"}, {"2024-01-01T12:00:00"}};
  texts_1904.insert(texts_1904.end(), negatives_1904_texts.begin(), negatives_1904_texts.end());
  // The 1904 rows start with 0 and 43830.5 in rows 2 and 3, followed by the negatives from row 4.
  // In the 1900 case, 59 and 61 are consecutive real days, since 60 is the 29 February that did
  // not exist.
  const std::vector<Case> cases = {
      {true, cell(2, "0") + cell(3, "43830.5") + negatives_1904, texts_1904},
      {false, cell(2, "1") + cell(3, "59") + cell(4, "61") + cell(5, "45292.5"),
       {{"1900-01-01T00:00:00"}, {"1900-02-28T00:00:00"}, {"1900-03-01T00:00:00"}, {"2024-01-01T12:00:00"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date1904);
    SharedCacheHandle cache;
    cache_ = cache;
    CalamineEngine engine(nullptr);
    ASSERT_TRUE(load(engine, book(c.date1904, c.cells)).ok()) << dump_logs(report_);
    auto r = read(engine, 0);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->column_names, (std::vector<std::string>{"Дата"}));
    EXPECT_EQ(frame_texts(r->frame), c.texts);
  }

  // openpyxl reads the same 1904 dates.
  const std::string path = ::testing::TempDir() + "gw_date1904_" + std::to_string(::getpid()) + ".xlsx";
  {
    // The stream lives in a block of its own, so it is flushed and closed before Python opens the
    // file. The process id in the name keeps concurrent test runs apart.
    std::ofstream out(path, std::ios::binary);
    out << book(true, negatives_1904);
  }
  // The cells are numbered from row 4, so reading starts there and the header is passed over. The
  // shell command wraps the script in single quotes, so it must not contain any itself.
  const std::string script =
      "import sys, openpyxl\n"
      "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
      "for (v,) in ws.iter_rows(min_row=4, values_only=True): print(v.isoformat())\n";
  // Error output is merged in, so a Python traceback shows up in the failure message, and warnings
  // are turned off because they would spoil the comparison. The test needs this interpreter with
  // openpyxl installed.
  FILE* p = ::popen(("/usr/bin/python3 -W ignore -c '" + script + "' " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string peer;
  char buf[1024];
  // Reads until the pipe is at its end, however many pieces the output comes in. pclose then gives
  // the exit status, which must be 0 before the text means anything.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) peer.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << peer;
  std::remove(path.c_str());
  std::string expected;
  for (const auto& row : negatives_1904_texts) expected += row[0] + "\n";
  EXPECT_EQ(peer, expected);
}

TEST_F(CalamineLoadTest, DeclaredDimensionIsNotUsed) {
  test::XlsxParts parts;
  // The sheet claims the full grid of 1048576 rows by 16384 columns but holds two cells. The
  // expected 2x1 range must come from the cells, or the load would be sized by a number the file
  // merely states.
  parts.sheets = {{"S", sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Код</t></is></c></row>"
                                  "<row r=\"2\"><c r=\"A2\"><v>7</v></c></row>",
                                  "A1:XFD1048576")}};
  CalamineEngine engine(nullptr);
  ASSERT_TRUE(load(engine, test::build_xlsx(parts)).ok()) << dump_logs(report_);
  EXPECT_TRUE(has_log(report_, LogLevel::Debug, "[CALAMINE] Sheet 'S': 2x1 cells, converting to DataFrame..."));
  auto r = read(engine, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(frame_texts(r->frame), (std::vector<std::vector<std::string>>{{"7"}}));
}

// Cells are collected column by column for the standard parser; a sheet whose rows come out of order
// is read a second time row by row, in both loading modes, and the fast parser reads row by row.
TEST_F(CalamineLoadTest, RowOrderAndParserChooseHowCellsAreHeld) {
  // Rows come in the order 3, 1, 2, and in row 2 cell B2 stands before A2, so both levels are out
  // of order. The header must still be taken from row 1 and the data sorted below it.
  const std::string rows = "<row r=\"3\"><c r=\"A3\"><v>2</v></c><c r=\"B3\" t=\"inlineStr\"><is><t>б</t></is></c></row>"
                           "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Код</t></is></c>"
                           "<c r=\"B1\" t=\"inlineStr\"><is><t>Имя</t></is></c></row>"
                           "<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>а</t></is></c><c r=\"A2\"><v>1</v></c></row>";
  const std::vector<std::vector<std::string>> want = {{"1", "а"}, {"2", "б"}};
  struct Case {
    std::string settings;
    const char* parser;  // the conversion's line, in the load's own section when loading sequentially
  };
  // The second case has a threshold of 0, which sends the single sheet down the parallel path. Its
  // conversion logs into a separate section, so there is no parser line to look for.
  for (const Case& c : {Case{"", "STANDARD"}, Case{"[engine.calamine]\nparallel_loading_threshold = 0\n", nullptr},
                        Case{"[engine.calamine]\nuse_fast_parser = true\n", "FAST"}}) {
    SCOPED_TRACE(c.settings);
    settings::set_core_config_for_testing(c.settings);
    test::XlsxParts parts;
    parts.sheets = {{"S", sheet_xml(rows)}};
    SharedCacheHandle cache;
    ReportHandle report("file_load");
    CalamineEngine engine(nullptr);
    ASSERT_TRUE(engine.load_file_into_cache(bytes(test::build_xlsx(parts)), "b.xlsx", cache, report).ok())
        << dump_logs(report);
    // Looks at the frame as the load stored it, without the read step, so the order can't have
    // been put right later.
    auto cached = cache.read_recovering()->get(0);
    ASSERT_TRUE(cached && cached->as_frame());
    EXPECT_EQ(cached->as_frame()->names(), (std::vector<std::string>{"Код", "Имя"}));
    EXPECT_EQ(frame_texts(*cached->as_frame()), want);
    if (c.parser) {
      EXPECT_TRUE(has_log_starting(report, LogLevel::Info, std::string("[CALAMINE] Using ") + c.parser + " parser"))
          << dump_logs(report);
    }
  }
}

TEST_F(CalamineLoadTest, SheetNamesFromAFile) {
  // mkstemp writes the final name over the X characters, so the path has to be a modifiable array
  // and not a string literal.
  char path[] = "/tmp/gw_calamine_names_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string file = sales_workbook();
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  CalamineEngine engine(nullptr);
  auto names = engine.sheet_names(path);
  // The file is deleted before the result is checked, because a failing ASSERT leaves the test at
  // once and would leave the file behind.
  std::remove(path);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Продажи", "Пустой", "Данные"}));
  // A path that can't be opened gives an error result and not an empty list of names.
  EXPECT_FALSE(engine.sheet_names("/nonexistent/book.xlsx").ok());
}

}  // namespace
}  // namespace gw
