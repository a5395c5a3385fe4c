// A sheet scanned in row ranges on several threads: the ranges, handed back in order, hold exactly the
// cells of the one-stream scan, wherever the cuts fall (tiny ranges put a cut before nearly every row);
// a cut inside a comment or CDATA, a row without a number at a range start, cells out of order, an error
// or a character fault in a late range abandon the attempt instead of giving other cells.
#include "engines/xlsx/range_scan.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engines/xlsx/cell_recorder.h"
#include "engines/xlsx/odd_shapes.h"
#include "engines/xlsx/xlsx_reader.h"
#include "support/xlsx_fixture.h"
#include "base/zip/random_access_input.h"

namespace gw::xlsx {
namespace {

using gw::test::build_xlsx;
using gw::test::wrap_sheet;
using gw::test::XlsxParts;
using test::CellRecorder;

// Each range into a recorder of its own; the ranges' cells joined in the order they are handed back.
class RecordingRanges final : public RangeSinks {
 public:
  std::unique_ptr<CellSink> open_range() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++opened;
    return std::make_unique<CellRecorder>();
  }
  bool close_range(std::unique_ptr<CellSink> sink) override {
    const auto& cells = static_cast<CellRecorder&>(*sink).cells;
    joined.insert(joined.end(), cells.begin(), cells.end());
    ++closed;
    return true;
  }
  std::vector<std::string> joined;
  size_t opened = 0, closed = 0;

 private:
  std::mutex mu_;
};

XlsxParts book(std::string rows) {
  XlsxParts parts;
  parts.sheets = {{"Data", wrap_sheet(rows)}};
  parts.shared_strings = gw::test::shared_strings_xml({"ноль", "<row r=\"1\">", "два"});
  parts.styles = gw::test::styles_xml({0, 14});  // style 1: a date
  return parts;
}

std::unique_ptr<XlsxWorkbook> open_with(const XlsxParts& parts, size_t range_bytes) {
  XlsxOptions opt;
  opt.scan.range_bytes = range_bytes;
  opt.scan.range_threads = 3;
  auto wb = XlsxWorkbook::open(zip::MemoryInput::copy_of(build_xlsx(parts)), opt);
  EXPECT_TRUE(wb.ok()) << wb.error().message();
  return std::move(wb).value();
}

struct Outcome {
  bool in_ranges = false;
  std::vector<std::string> cells;
  size_t ranges = 0;
};

Outcome scan_in_ranges(const XlsxWorkbook& wb, std::optional<ScanSummary>* summary = nullptr) {
  RecordingRanges sinks;
  auto r = wb.read_sheet_in_ranges(0, sinks);
  EXPECT_TRUE(r.ok()) << r.error().message();
  Outcome out;
  if (!r.ok()) return out;
  if (summary) *summary = *r;
  out.in_ranges = r->has_value();
  out.cells = sinks.joined;
  out.ranges = sinks.closed;
  return out;
}

// Rows of numbers, dates, shared, inline and formula texts, booleans and errors, with gaps.
std::string mixed_rows(int n) {
  std::string x;
  for (int r = 1; r <= n; ++r) {
    if (r % 7 == 0) continue;
    const std::string R = std::to_string(r);
    x += "<row r=\"" + R + "\" spans=\"1:6\">";
    x += "<c r=\"A" + R + "\"><v>" + std::to_string(r * 1.25) + "</v></c>";
    x += "<c r=\"B" + R + "\" s=\"1\"><v>" + std::to_string(40000 + r) + ".5</v></c>";
    x += "<c r=\"C" + R + "\" t=\"s\"><v>" + std::to_string(r % 3) + "</v></c>";
    if (r % 3 == 0) x += "<c r=\"D" + R + "\" t=\"inlineStr\"><is><t>&lt;row r=\"" + R + "\"&gt; текст</t></is></c>";
    if (r % 4 == 0) x += "<c r=\"E" + R + "\" t=\"str\"><f>A1&amp;\"x\"</f><v>x&lt;row</v></c>";
    if (r % 5 == 0) x += "<c r=\"F" + R + "\" t=\"b\"><v>1</v></c><c r=\"G" + R + "\" t=\"e\"><v>#N/A</v></c>";
    // Cells without a reference follow on from the one before.
    if (r % 6 == 0) x += "<c><v>7</v></c><c t=\"s\"><v>2</v></c>";
    x += "</row>\n";
  }
  return x;
}

TEST(RangeScan, RangesHoldTheOneStreamCellsWhereverTheCutsFall) {
  const XlsxParts parts = book(mixed_rows(60));
  for (size_t range_bytes : {size_t{64}, size_t{100}, size_t{333}, size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE(range_bytes);
    auto wb = open_with(parts, range_bytes);
    CellRecorder one_stream;
    auto want = wb->read_sheet(0, one_stream);
    ASSERT_TRUE(want.ok()) << want.error().message();
    std::optional<ScanSummary> got;
    const Outcome o = scan_in_ranges(*wb, &got);
    ASSERT_TRUE(o.in_ranges);
    if (range_bytes < 1000) {
      EXPECT_GT(o.ranges, 20u);
    }
    EXPECT_EQ(o.cells, one_stream.cells);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->cells, want->cells);
    EXPECT_EQ(got->used, want->used);
    EXPECT_EQ(got->xml_bytes, want->xml_bytes);
  }
}

TEST(RangeScan, IrregularPiecesAbandonTheAttempt) {
  const std::string rows = mixed_rows(30);
  const std::string late = "<row r=\"40\"><c r=\"A40\"><v>1</v></c></row>";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A comment and CDATA holding a row tag: a cut there leaves a range unfinished.
      {"a row tag in a comment", rows + "<!-- <row r=\"41\"><c r=\"A41\"><v>5</v></c></row> -->" + late},
      {"a row tag in CDATA",
       rows + "<row r=\"41\"><c r=\"A41\" t=\"str\"><v><![CDATA[a<row r=\"42\"><c r=\"A42\">]]></v></c></row>" + late},
      // The row number would come from the row before, which another range read.
      {"a row without a number", rows + "<row><c r=\"A31\"><v>2</v></c></row>" + late},
      {"an invalid number late", rows + "<row r=\"41\"><c r=\"A41\"><v>1x</v></c></row>"},
      {"a character fault late", rows + "<row r=\"41\"><c r=\"A41\" t=\"str\"><v>\x01</v></c></row>"},
  };
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    size_t abandoned = 0;
    for (size_t range_bytes = 40; range_bytes < 700; range_bytes += 9) {
      SCOPED_TRACE(range_bytes);
      auto wb = open_with(book(xml), range_bytes);
      const Outcome o = scan_in_ranges(*wb);
      CellRecorder one_stream;
      auto want = wb->read_sheet(0, one_stream);
      if (!want.ok()) {
        EXPECT_FALSE(o.in_ranges);  // the one-stream scan gives the error
      } else if (o.in_ranges) {
        EXPECT_EQ(o.cells, one_stream.cells);  // a cut that missed the odd spot
      }
      abandoned += o.in_ranges ? 0 : 1;
    }
    EXPECT_GT(abandoned, 0u);  // some cut lands on it
  }
}

TEST(RangeScan, OddShapesGiveTheOneStreamCellsOrAreLeftToIt) {
  for (const auto& shape : gw::test::odd_shapes()) {
    for (size_t range_bytes : {size_t{48}, size_t{200}}) {
      SCOPED_TRACE(::testing::Message() << shape.name << ", range " << range_bytes);
      XlsxOptions opt;
      opt.scan.range_bytes = range_bytes;
      opt.scan.range_threads = 3;
      auto wb = XlsxWorkbook::open(zip::MemoryInput::copy_of(shape.xlsx), opt);
      ASSERT_TRUE(wb.ok()) << wb.error().message();
      CellRecorder one_stream;
      auto want = (*wb)->read_sheet(0, one_stream);
      const Outcome o = scan_in_ranges(**wb);
      if (!want.ok()) {
        EXPECT_FALSE(o.in_ranges);
      } else if (o.in_ranges) {
        EXPECT_EQ(o.cells, one_stream.cells);
      }
    }
  }
}

TEST(RangeScan, CellsOutOfOrderAcrossRangesComeBackInDocumentOrder) {
  // Ranges are handed back in document order; ordering the cells is the sink's business.
  std::string x;
  for (int r = 20; r >= 1; --r) {
    const std::string R = std::to_string(r);
    x += "<row r=\"" + R + "\"><c r=\"B" + R + "\"><v>" + R + "</v></c><c r=\"A" + R + "\"><v>1</v></c></row>";
  }
  auto wb = open_with(book(x), 64);
  CellRecorder one_stream;
  ASSERT_TRUE(wb->read_sheet(0, one_stream).ok());
  const Outcome o = scan_in_ranges(*wb);
  ASSERT_TRUE(o.in_ranges);
  EXPECT_EQ(o.cells, one_stream.cells);
}

TEST(RangeScan, FindsTheLastRowTag) {
  const std::string s = "<row r=\"1\"><c/></row><rowBreaks/><row/><row\n><x><row>";
  EXPECT_EQ(last_row_cut(s, 1), 48u);
  EXPECT_EQ(last_row_cut(s.substr(0, 45), 1), 39u);  // "<row\n"
  EXPECT_EQ(last_row_cut(s.substr(0, 39), 1), 33u);  // "<row/"
  EXPECT_EQ(last_row_cut(s.substr(0, 35), 1), std::nullopt);  // not "<rowBreaks", nor a tag cut off
  EXPECT_EQ(last_row_cut(s.substr(0, 20), 0), 0u);
  EXPECT_EQ(last_row_cut("<ro", 0), std::nullopt);
}

}  // namespace
}  // namespace gw::xlsx
