// The XLSX row reader: rows handed on one at a time in document order, the cell kinds, and the row
// list of a sheet's used range (rows put in place, gaps kept, the range's width carried by the first
// row, far-apart cells refused).
#include "engines/stream/xlsx_row_reader.h"

#include <gtest/gtest.h>

#include "base/zip/random_access_input.h"
#include "frame/value_text.h"
#include "support/xlsx_fixture.h"

namespace gw::stream {
namespace {

// Builds a workbook with one sheet named "S". The shared strings part is added only when there are
// strings. Style index 1 carries number format 14, a built-in date format, so a cell with s="1" is
// read as a date serial.
std::string book_of(const std::string& sheet_data, std::vector<std::string> strings = {}) {
  test::XlsxParts parts;
  parts.sheets = {{"S", test::wrap_sheet(sheet_data)}};
  if (!strings.empty()) parts.shared_strings = test::shared_strings_xml(strings);
  parts.styles = test::styles_xml({0, 14});
  return test::build_xlsx(parts);
}

// Opens the workbook from memory. The bytes are copied into a shared vector that is passed along
// with the raw pointer, since the reader outlives this function. On failure the test is marked
// failed and null is returned, so callers check the pointer before using it.
std::unique_ptr<XlsxRowReader> open_book(const std::string& sheet_data, std::vector<std::string> strings = {}) {
  const std::string bytes = book_of(sheet_data, std::move(strings));
  auto data = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  auto reader = XlsxRowReader::open(std::make_shared<zip::MemoryInput>(data, data->data(), data->size()));
  EXPECT_TRUE(reader.ok()) << reader.error().message();
  return reader.ok() ? std::move(reader).value() : nullptr;
}

// "kind:value" for each cell, "." for an empty one.
std::string cell_text(const CellValue& c) {
  // Float and DateTime both hold a double, so the prefix is the only thing that tells a date
  // serial from a plain number in the expected rows.
  switch (c.kind) {
    case CellKind::Empty: return ".";
    case CellKind::Bool: return std::get<bool>(c.value) ? "b:1" : "b:0";
    case CellKind::Int: return "i:" + std::to_string(std::get<int64_t>(c.value));
    case CellKind::Float: return "n:" + double_shortest(std::get<double>(c.value));
    case CellKind::DateTime: return "d:" + double_shortest(std::get<double>(c.value));
    case CellKind::Text: return "s:" + std::get<std::string>(c.value);
    case CellKind::DateTimeIso: return "iso:" + std::get<std::string>(c.value);
    case CellKind::DurationIso: return "dur:" + std::get<std::string>(c.value);
    case CellKind::Error: return "e:" + std::get<std::string>(c.value);
  }
  return "?";
}

// Makes owned strings, so the recorder keeps nothing that points into the span it was handed.
std::vector<std::string> row_texts(std::span<const CellValue> cells) {
  std::vector<std::string> out;
  for (const CellValue& c : cells) out.push_back(cell_text(c));
  return out;
}

struct Recorder final : RowSink {
  // The default never stops the reading.
  size_t stop_after = SIZE_MAX;
  std::vector<std::pair<uint32_t, std::vector<std::string>>> rows;
  bool on_row(uint32_t row, std::span<const CellValue> cells) override {
    rows.emplace_back(row, row_texts(cells));
    // The row is stored before the check, so stop_after = 1 keeps exactly one row. Returning false
    // asks the reader to stop.
    return rows.size() < stop_after;
  }
};

using Rows = std::vector<std::pair<uint32_t, std::vector<std::string>>>;

TEST(XlsxRowReader, HandsOnEachRowInDocumentOrderWithEveryCellKind) {
  auto reader = open_book(
      R"(<row r="2"><c r="A2"><v>1.5</v></c><c r="C2" t="s"><v>0</v></c><c r="D2" t="b"><v>1</v></c>)"
      R"(<c r="E2" t="e"><v>#N/A</v></c><c r="F2" s="1"><v>45292.5</v></c><c r="G2" t="d"><v>2024-01-01</v></c></row>)"
      R"(<row r="1"><c r="B1" t="inlineStr"><is><t>late</t></is></c><c r="A1" t="str"><f>1</f><v>early</v></c></row>)"
      R"(<row r="5"><c r="B5"><v>7</v></c></row>)",
      {"shared"});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->sheet_names(), std::vector<std::string>{"S"});
  Recorder rec;
  ASSERT_TRUE(reader->read_rows(0, rec).ok());
  // Row numbers count from zero and follow the file: r="2", "1", "5" arrive as 1, 0, 4, and the
  // absent rows 3 and 4 are not reported. Within a row the cells are placed by column, so B1
  // written before A1 still comes second, and gaps before or between cells are filled with
  // empties. A1 has a formula, and its stored value is what counts.
  EXPECT_EQ(rec.rows, (Rows{{1, {"n:1.5", ".", "s:shared", "b:1", "e:#N/A", "d:45292.5", "iso:2024-01-01"}},
                            {0, {"s:early", "s:late"}},
                            {4, {".", "n:7"}}}));

  // The same reader is used again, so a finished pass must not use it up. A stop asked for by the
  // sink counts as success.
  Recorder first_only;
  first_only.stop_after = 1;
  ASSERT_TRUE(reader->read_rows(0, first_only).ok());
  EXPECT_EQ(first_only.rows.size(), 1u);
  // The workbook has one sheet, so index 3 is an error and not an empty result.
  EXPECT_FALSE(reader->read_rows(3, rec).ok());
}

TEST(XlsxRowReader, RowListCoversTheUsedRangeWithRowsInPlace) {
  struct Case {
    const char* what;
    std::string sheet;
    // Positions are relative to the used range, not to A1. Cells C3, D5 and E5 span C3:E5, so C3
    // lands in column 0 and is padded to three cells, the absent row 4 stays as an empty row, and
    // D5 is preceded by one empty cell.
    std::vector<std::vector<std::string>> rows;
  };
  const std::vector<Case> cases = {
      {"away from A1, with a gap: the first row carries the width",
       R"(<row r="3"><c r="C3"><v>1</v></c></row><row r="5"><c r="D5"><v>2</v></c><c r="E5"><v>3</v></c></row>)",
       {{"n:1", ".", "."}, {}, {".", "n:2", "n:3"}}},
      {"rows out of order and a row listed twice",
       R"(<row r="2"><c r="A2"><v>2</v></c></row><row r="1"><c r="A1"><v>1</v></c></row>)"
       R"(<row r="2"><c r="B2"><v>3</v></c></row>)",
       {{"n:1", "."}, {"n:2", "n:3"}}},
      {"no cells", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = open_book(c.sheet);
    ASSERT_TRUE(reader);
    // Unlike read_rows, this sorts rows into their places and merges repeats: the two entries for
    // row 2 bring A2 and B2 into one row. A sheet without cells gives an empty list, not an error.
    auto list = read_row_list(*reader, 0);
    ASSERT_TRUE(list.ok()) << list.error().message();
    std::vector<std::vector<std::string>> got;
    for (const auto& row : *list) got.push_back(row_texts(row));
    EXPECT_EQ(got, c.rows);
  }
}

TEST(XlsxRowReader, RowListRefusesCellsTooFarApart) {
  // Two cells per row at A and XFD: 16384 positions a row for 2 cells.
  std::string rows;
  for (int r = 1; r <= 20; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>1</v></c><c r=\"XFD" +
            std::to_string(r) + "\"><v>2</v></c></row>";
  }
  auto reader = open_book(rows);
  ASSERT_TRUE(reader);
  // Twenty rows of 16384 positions make 327680 for only 40 cells, well over the 1 << 16 = 65536
  // given here. The default limits accept the same sheet below.
  auto list = read_row_list(*reader, 0, RowListLimits{1 << 16, 64});
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().message().find("too far apart"), std::string::npos) << list.error().message();
  // Within the floor the same sheet reads.
  EXPECT_TRUE(read_row_list(*reader, 0).ok());
}

}  // namespace
}  // namespace gw::stream
