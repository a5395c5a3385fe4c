// An XLSX sheet read in row ranges on several threads into the column store gives the frame, types and
// header rows of the one-stream read: shared, inline and formula texts (some holding "<row"), dates, a
// column whose type changes only in the last range; cells out of row order leave the joined store
// unusable exactly when the one-stream store is.
#include <gtest/gtest.h>

#include <string>

#include "engines/workbook/range_frame.h"
#include "engines/workbook/sheet_columns.h"
#include "engines/workbook/workbook_test_util.h"
#include "engines/workbook/xlsx_source.h"
#include "support/xlsx_fixture.h"
#include "base/zip/random_access_input.h"

namespace gw::wb {
namespace {

using namespace gw::wbtest;

WorkbookSourcePtr source_of(const std::string& rows, size_t range_bytes) {
  gw::test::XlsxParts parts;
  parts.sheets = {{"Data", gw::test::wrap_sheet(rows)}};
  parts.shared_strings = gw::test::shared_strings_xml({"Код", "Имя", "Дата", "<row r=\"2\">", "Вид"});
  parts.styles = gw::test::styles_xml({0, 14});
  xlsx::XlsxOptions opt;
  opt.scan.range_bytes = range_bytes;
  opt.scan.range_threads = 4;
  auto src = open_xlsx_source(zip::MemoryInput::copy_of(gw::test::build_xlsx(parts)), opt);
  EXPECT_TRUE(src.ok()) << src.error().message();
  return std::move(src).value();
}

std::string sheet_rows(int n, bool late_text) {
  std::string x = R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>)"
                  R"(<c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>4</v></c></row>)";
  for (int r = 2; r <= n; ++r) {
    const std::string R = std::to_string(r);
    x += "<row r=\"" + R + "\"><c r=\"A" + R + "\"><v>" + R + "</v></c>";
    if (r % 3 == 0) {
      x += "<c r=\"B" + R + "\" t=\"inlineStr\"><is><t>&lt;row r=\"" + R + "\"&gt;</t></is></c>";
    } else {
      x += "<c r=\"B" + R + "\" t=\"s\"><v>3</v></c>";
    }
    x += "<c r=\"C" + R + "\" s=\"1\"><v>" + std::to_string(45000 + r) + "</v></c>";
    // Whole numbers until the last row, which holds a text.
    if (late_text && r == n) {
      x += "<c r=\"D" + R + "\" t=\"str\"><f>X1</f><v>поздно</v></c>";
    } else {
      x += "<c r=\"D" + R + "\"><v>" + std::to_string(r % 5) + "</v></c>";
    }
    x += "</row>";
  }
  return x;
}

struct Read {
  bool in_pieces = false;
  bool usable = false;
  SheetColumns columns;
};

Read read(const WorkbookSourcePtr& src, bool in_pieces) {
  Read out;
  SheetColumnsBuilder b(src, 3);
  if (in_pieces) {
    SheetColumnsPieces pieces(b, src);
    auto r = src->read_sheet_in_pieces(0, pieces);
    EXPECT_TRUE(r.ok()) << r.error().message();
    out.in_pieces = r.ok() && *r;
  } else {
    EXPECT_TRUE(src->read_sheet(0, b).ok());
  }
  out.usable = b.usable();
  out.columns = std::move(b).finish();
  return out;
}

TEST(SheetPieces, XlsxSheetInRangesGivesTheOneStreamFrame) {
  for (bool late_text : {false, true}) {
    for (size_t range_bytes : {size_t{80}, size_t{500}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << "late text " << late_text << ", range " << range_bytes);
      const WorkbookSourcePtr src = source_of(sheet_rows(120, late_text), range_bytes);
      Read want = read(src, false);
      Read got = read(src, true);
      ASSERT_TRUE(got.in_pieces);
      ASSERT_TRUE(got.usable);
      EXPECT_EQ(got.columns.cell_count(), want.columns.cell_count());
      EXPECT_EQ(got.columns.preview().cell_count(), want.columns.preview().cell_count());
      const std::vector<std::string> names = {"Код", "Имя", "Дата", "Вид"};
      auto a = get_range_data(want.columns, 1, names, true);
      auto b = get_range_data(got.columns, 1, names, true);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(frame_texts(b->frame), frame_texts(a->frame));
      EXPECT_EQ(frame_dtypes(b->frame), frame_dtypes(a->frame));
      EXPECT_EQ(frame_dtypes(b->frame)[3], late_text ? DType::String : DType::Float64);
    }
  }
}

TEST(SheetPieces, CellsOutOfRowOrderLeaveTheStoreUnusableAsInOneStream) {
  std::string x;
  for (int r = 40; r >= 1; --r) {
    const std::string R = std::to_string(r);
    x += "<row r=\"" + R + "\"><c r=\"A" + R + "\"><v>" + R + "</v></c></row>";
  }
  const WorkbookSourcePtr src = source_of(x, 64);
  const Read want = read(src, false);
  const Read got = read(src, true);
  EXPECT_FALSE(want.usable);
  EXPECT_FALSE(got.usable);  // the read stops at the first piece out of order
  EXPECT_FALSE(got.in_pieces);
}

}  // namespace
}  // namespace gw::wb
