// The reader on the odd shapes real files have, cell for cell against openpyxl (Debian's
// python3-openpyxl) wherever openpyxl opens the file; where it refuses one, our reader must still give
// a clean answer.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/xlsx/cell_recorder.h"
#include "engines/xlsx/odd_shapes.h"
#include "engines/xlsx/xlsx_reader.h"
#include "base/zip/random_access_input.h"
#include "support/peer_process.h"

namespace gw::xlsx {
namespace {

// Every filled cell of every sheet as "<sheet> <ref> <kind>:<value>", in the recorder's forms.
constexpr const char* kOpenpyxlCells = R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], data_only=True)
for i, ws in enumerate(wb.worksheets):
    for row in ws.iter_rows():
        for c in row:
            v = c.value
            if v is None:
                continue
            if isinstance(v, bool):
                s = "b:" + ("1" if v else "0")
            elif isinstance(v, (int, float)):
                t = repr(float(v))
                s = "n:" + (t[:-2] if t.endswith(".0") else t)
            elif c.data_type == "e":
                s = "e:" + v
            else:
                s = "s:" + str(v)
            print(i, c.coordinate, s)
)";

struct Ours {
  bool ok = false;
  std::string error;
  std::vector<std::string> cells;
};

Ours read_ours(const std::string& bytes) {
  Ours out;
  auto data = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  auto wb = XlsxWorkbook::open(std::make_shared<zip::MemoryInput>(data, data->data(), data->size()));
  if (!wb.ok()) {
    out.error = wb.error().message();
    return out;
  }
  for (size_t s = 0; s < (*wb)->sheets().size(); ++s) {
    test::CellRecorder rec;
    auto scanned = (*wb)->read_sheet(s, rec);
    if (!scanned.ok()) {
      out.error = scanned.error().message();
      return out;
    }
    for (std::string line : rec.cells) {
      if (line.size() > 2 && line.compare(line.size() - 2, 2, " f") == 0) line.resize(line.size() - 2);
      out.cells.push_back(std::to_string(s) + " " + line);
    }
  }
  out.ok = true;
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(XlsxOddShapes, ReadTheSameCellsAsOpenpyxl) {
  const std::string script = ::gw::test::temp_file(kOpenpyxlCells, ".py");
  ASSERT_FALSE(script.empty());
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove_script{script};
  std::vector<std::string> refused;
  for (const ::gw::test::OddShape& shape : ::gw::test::odd_shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string path = ::gw::test::temp_file(shape.xlsx, ".xlsx");
    const ::gw::test::PeerOutput peer = ::gw::test::run_peer("/usr/bin/python3 " + script + " " + path + " 2>/dev/null");
    std::remove(path.c_str());
    const Ours ours = read_ours(shape.xlsx);
    if (peer.exit_code != 0) {
      // openpyxl refuses the file; ours answers cleanly (cells or an error with a message).
      refused.push_back(shape.name);
      EXPECT_TRUE(ours.ok || !ours.error.empty());
      continue;
    }
    ASSERT_TRUE(ours.ok) << ours.error;
    // The same cells; the order they are delivered in is the file's and not compared.
    std::vector<std::string> theirs = lines_of(peer.out), mine = ours.cells;
    std::sort(theirs.begin(), theirs.end());
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, theirs);
  }
  // openpyxl opens every shape but the part with no bytes at all (which ours refuses as truncated).
  EXPECT_EQ(refused, std::vector<std::string>{"0-length sheet part"});
}

TEST(XlsxOddShapes, NumbersBeyondTheDoubleRangeReadAsOpenpyxlReadsThem) {
  // openpyxl writes DBL_MAX rounded to 16 digits, just past the largest double: every reader takes it
  // as an infinity, and the sheet's other cells stay.
  const std::string book = ::gw::test::temp_file("", ".xlsx");
  const std::string writer = ::gw::test::temp_file(R"(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
for row in [["v", "w"], [sys.float_info.max, 1], [-sys.float_info.max, 2], [5e-324, 3], [1.5, 4]]:
    ws.append(row)
wb.save(sys.argv[1])
)", ".py");
  const std::string reader = ::gw::test::temp_file(kOpenpyxlCells, ".py");
  const auto made = ::gw::test::run_peer("/usr/bin/python3 " + writer + " " + book);
  const auto peer = ::gw::test::run_peer("/usr/bin/python3 " + reader + " " + book);
  std::ifstream in(book, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& f : {book, writer, reader}) std::remove(f.c_str());
  ASSERT_EQ(made.exit_code, 0);
  ASSERT_EQ(peer.exit_code, 0);
  const Ours ours = read_ours(bytes);
  ASSERT_TRUE(ours.ok) << ours.error;
  std::vector<std::string> theirs = lines_of(peer.out), mine = ours.cells;
  std::sort(theirs.begin(), theirs.end());
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine, theirs);
  EXPECT_NE(std::find(mine.begin(), mine.end(), "0 A2 n:inf"), mine.end());
  EXPECT_NE(std::find(mine.begin(), mine.end(), "0 A3 n:-inf"), mine.end());
}

}  // namespace
}  // namespace gw::xlsx
