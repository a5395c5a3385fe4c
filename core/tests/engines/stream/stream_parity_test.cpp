// The streaming engine and the workbook engine read the same XLSX sheets to the same frames: the
// odd shapes of real files, and a workbook written by libxlsxwriter. The streaming side reads each
// sheet with the row reader into a row list; the workbook side loads the file into the cache as the
// pipeline does and reads the cached sheet back. The streaming engine's direct read from the row
// reader (no row list) must agree as well.
#include <gtest/gtest.h>

#include "engines/sheet_cache.h"
#include "engines/stream/streaming_engine.h"
#include "engines/stream/xlsx_row_reader.h"
#include "engines/workbook/calamine_engine.h"
#include "engines/workbook/workbook_test_util.h"
#include "engines/xlsx/cell_ref.h"
#include "engines/xlsx/odd_shapes.h"
#include "base/zip/random_access_input.h"
#include "settings/core_settings.h"

namespace gw {
namespace {

using wbtest::frame_dtypes;
using wbtest::frame_texts;

struct Read {
  std::string error;
  std::optional<SheetFrame> sheet;
};

SharedBytes bytes_of(const std::string& s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }

Read read_with_workbook_engine(const std::string& xlsx) {
  CalamineEngine engine(nullptr);
  SharedCacheHandle cache;
  ReportHandle load("file_load");
  if (Status st = engine.load_file_into_cache(bytes_of(xlsx), "book.xlsx", cache, load); !st.ok()) {
    return {st.error().message(), std::nullopt};
  }
  std::optional<CachedData> cached = cache.read().value()->get(0);
  if (!cached) return {"no sheet 0 in the cache", std::nullopt};
  ReportHandle report("sheet_0");
  auto read = engine.read_sheet_from_cached_data(*cached, 0, std::nullopt, std::nullopt, report);
  if (!read.ok()) return {read.error().message(), std::nullopt};
  return {"", std::move(read).value()};
}

Read read_with_streaming_engine(const std::string& xlsx) {
  SharedBytes data = bytes_of(xlsx);
  auto reader = stream::XlsxRowReader::open(std::make_shared<zip::MemoryInput>(data, data->data(), data->size()));
  if (!reader.ok()) return {reader.error().message(), std::nullopt};
  auto rows = stream::read_row_list(**reader, 0);
  if (!rows.ok()) return {rows.error().message(), std::nullopt};
  StreamingWorkbookEngine engine(nullptr);
  ReportHandle report("sheet_0");
  auto read = engine.read_sheet_from_cached_data(CachedData::row_list(std::make_shared<const RowList>(std::move(rows).value())),
                                                 0, std::nullopt, std::nullopt, report);
  if (!read.ok()) return {read.error().message(), std::nullopt};
  return {"", std::move(read).value()};
}

// The same engine reading straight from the row reader, without a row list.
Read read_rows_directly(const std::string& xlsx) {
  SharedBytes data = bytes_of(xlsx);
  auto reader = stream::XlsxRowReader::open(std::make_shared<zip::MemoryInput>(data, data->data(), data->size()));
  if (!reader.ok()) return {reader.error().message(), std::nullopt};
  StreamingWorkbookEngine engine(nullptr);
  ReportHandle report("sheet_0");
  auto read = engine.read_sheet_rows(**reader, 0, std::nullopt, std::nullopt, report);
  if (!read.ok()) return {read.error().message(), std::nullopt};
  return {"", std::move(read).value()};
}

class StreamParity : public ::testing::Test {
 protected:
  void SetUp() override { settings::set_core_config_for_testing(""); }
  void TearDown() override { settings::set_core_config_for_testing(""); }

  static void expect_same(const Read& wb, const Read& st) {
    ASSERT_TRUE(wb.sheet) << wb.error;
    ASSERT_TRUE(st.sheet) << st.error;
    EXPECT_EQ(st.sheet->column_names, wb.sheet->column_names);
    EXPECT_EQ(st.sheet->frame.names(), wb.sheet->frame.names());
    EXPECT_EQ(frame_dtypes(st.sheet->frame), frame_dtypes(wb.sheet->frame));
    EXPECT_EQ(frame_texts(st.sheet->frame), frame_texts(wb.sheet->frame));
  }
};

TEST_F(StreamParity, OddShapesReadToTheSameFrames) {
  for (const test::OddShape& shape : test::odd_shapes()) {
    SCOPED_TRACE(shape.name);
    const Read wb = read_with_workbook_engine(shape.xlsx);
    const Read st = read_with_streaming_engine(shape.xlsx);
    if (!wb.sheet && !st.sheet) {
      // A sheet neither engine can read: both say so.
      EXPECT_FALSE(wb.error.empty());
      EXPECT_FALSE(st.error.empty());
      EXPECT_FALSE(read_rows_directly(shape.xlsx).error.empty());
      EXPECT_EQ(shape.name, "0-length sheet part");
      continue;
    }
    expect_same(wb, st);
    const Read direct = read_rows_directly(shape.xlsx);
    expect_same(wb, direct);
    if (st.sheet && direct.sheet) {
      EXPECT_EQ(direct.sheet->header_row_index, st.sheet->header_row_index);
    }
    if (st.sheet) {
      EXPECT_EQ(st.sheet->header_row_index, shape.header_row);
      EXPECT_EQ(st.sheet->frame.num_rows(), shape.data_rows);
    }
  }
}

TEST_F(StreamParity, ALibxlsxwriterWorkbookReadsToTheSameFrame) {
  const std::string xlsx = test::xlsxwriter_workbook([](lxw_workbook* wb) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Продажи");
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "dd.mm.yyyy");
    worksheet_write_string(ws, 0, 0, "Отчёт за квартал", nullptr);
    const char* heads[] = {"Дата", "Клиент", "Сумма", "Оплачено", "Примечание"};
    for (int c = 0; c < 5; ++c) worksheet_write_string(ws, 2, static_cast<lxw_col_t>(c), heads[c], nullptr);
    for (int r = 0; r < 300; ++r) {
      const auto row = static_cast<lxw_row_t>(3 + r);
      worksheet_write_number(ws, row, 0, 45292 + r, date);
      worksheet_write_string(ws, row, 1, ("client " + std::to_string(r % 17)).c_str(), nullptr);
      worksheet_write_number(ws, row, 2, r * 10.25, nullptr);
      worksheet_write_boolean(ws, row, 3, r % 3 == 0, nullptr);
      if (r % 4 == 0) worksheet_write_string(ws, row, 4, "срочно", nullptr);
    }
  });
  const Read wb = read_with_workbook_engine(xlsx);
  const Read st = read_with_streaming_engine(xlsx);
  expect_same(wb, st);
  expect_same(wb, read_rows_directly(xlsx));
  ASSERT_TRUE(st.sheet);
  EXPECT_EQ(st.sheet->frame.num_rows(), 300u);
  EXPECT_EQ(st.sheet->header_row_index, 2u);
  EXPECT_EQ(frame_dtypes(st.sheet->frame),
            (std::vector<DType>{DType::Datetime, DType::String, DType::Float64, DType::Boolean, DType::String}));
}


// The direct read and the row-list read agree under every read option, on a sheet longer than the
// detection window with gaps, a title and cells away from A1.
TEST_F(StreamParity, DirectReadAgreesWithTheRowListUnderReadOptions) {
  std::string rows = R"(<row r="2"><c r="B2" t="inlineStr"><is><t>Title</t></is></c></row>)"
                     R"(<row r="4"><c r="B4" t="inlineStr"><is><t>id</t></is></c><c r="C4" t="inlineStr"><is><t>v</t></is></c></row>)";
  for (int r = 5; r < 400; ++r) {
    if (r % 7 == 0) continue;  // rows the file skips
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) + "\"><v>" + std::to_string(r) +
            "</v></c><c r=\"C" + std::to_string(r) + "\"><v>" + std::to_string(r * 0.5) + "</v></c></row>";
  }
  test::XlsxParts parts;
  parts.sheets = {{"S", test::wrap_sheet(rows)}};
  const std::string xlsx = test::build_xlsx(parts);
  SharedBytes data = bytes_of(xlsx);
  auto reader = stream::XlsxRowReader::open(std::make_shared<zip::MemoryInput>(data, data->data(), data->size()));
  ASSERT_TRUE(reader.ok());
  auto list = stream::read_row_list(**reader, 0);
  ASSERT_TRUE(list.ok());
  const CachedData cached = CachedData::row_list(std::make_shared<const RowList>(std::move(list).value()));

  struct Case {
    std::optional<uint64_t> start, max;
    bool skip_empty;
    size_t rows;
  };
  // Sheet rows 5..398 below the header (394), 56 of them skipped by the file. A first data row past
  // the 100-row window puts the header on the window's last row (sheet row 101).
  for (const Case& c : {Case{std::nullopt, std::nullopt, true, 338}, Case{std::nullopt, 5, true, 5},
                        Case{4, std::nullopt, false, 394}, Case{1, 10, false, 10}, Case{200, std::nullopt, true, 255}}) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start.value_or(0) << " max " << c.max.value_or(0));
    StreamingWorkbookEngine engine(nullptr);
    engine.set_sheet_read_options({{0, SheetReadOptions{std::nullopt, c.skip_empty}}});
    ReportHandle r1("a"), r2("b");
    auto from_list = engine.read_sheet_from_cached_data(cached, 0, c.start, c.max, r1);
    auto direct = engine.read_sheet_rows(**reader, 0, c.start, c.max, r2);
    ASSERT_TRUE(from_list.ok() && direct.ok());
    EXPECT_EQ(direct->column_names, from_list->column_names);
    EXPECT_EQ(direct->header_row_index, from_list->header_row_index);
    EXPECT_EQ(frame_texts(direct->frame), frame_texts(from_list->frame));
    EXPECT_EQ(direct->frame.num_rows(), c.rows);
  }
}


// A few cells spread over many rows and columns are refused rather than filled out with nulls; the
// same cells close together read.
TEST_F(StreamParity, DirectReadRefusesCellsSpreadThin) {
  auto read = [](const std::string& sheet_data) {
    test::XlsxParts parts;
    parts.sheets = {{"S", test::wrap_sheet(sheet_data)}};
    SharedBytes data = bytes_of(test::build_xlsx(parts));
    auto reader = stream::XlsxRowReader::open(std::make_shared<zip::MemoryInput>(data, data->data(), data->size()));
    EXPECT_TRUE(reader.ok());
    StreamingWorkbookEngine engine(nullptr);
    ReportHandle report("s");
    return engine.read_sheet_rows(**reader, 0, 1, std::nullopt, report, FillLimits{1000, 4});
  };
  // A diagonal: 60 cells in 60 rows and 60 columns (3600 positions).
  std::string diagonal, block;
  for (int r = 0; r < 60; ++r) {
    diagonal += "<row r=\"" + std::to_string(r + 1) + "\"><c r=\"" + xlsx::column_name(static_cast<uint32_t>(r)) + std::to_string(r + 1) +
                "\"><v>1</v></c></row>";
  }
  auto refused = read(diagonal);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("too sparse to read as a table"), std::string::npos)
      << refused.error().message();
  // A full block of 60 rows × 4 columns reads.
  for (int r = 0; r < 60; ++r) {
    block += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (int c = 0; c < 4; ++c) block += "<c r=\"" + xlsx::column_name(static_cast<uint32_t>(c)) + std::to_string(r + 1) + "\"><v>1</v></c>";
    block += "</row>";
  }
  auto ok = read(block);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->frame.num_rows(), 60u);
}

}  // namespace
}  // namespace gw
