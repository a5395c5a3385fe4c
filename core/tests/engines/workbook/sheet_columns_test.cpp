// Column-by-column cell storage: the standard parser over it gives the same frames, skipped-row counts
// and errors as over the row-by-row store (hand-written and generated sheets), the kept first rows place
// the header as the whole range does, cells out of row order leave the builder unusable, texts are
// copied unless stable, and columns are given back as the frame is built.
#include "engines/workbook/sheet_columns.h"

#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "engines/workbook/range_frame.h"
#include "engines/workbook/range_header.h"
#include "engines/workbook/workbook_test_util.h"
#include "settings/core_settings.h"

namespace gw::wb {
namespace {

using namespace gw::wbtest;

// Row and column are positions on the sheet, not within the range. The order of the vector is the
// order in which a builder receives the cells, so tests can produce a wrong order on purpose.
struct PlacedCell {
  uint32_t row, col;
  TCell cell;
};
using Cells = std::vector<PlacedCell>;

// Walks the table row by row, which is the order the column builder requires. Cells of kind Empty
// are left out entirely, so a hole is a missing position and not a stored cell. With row0 = 5 and
// col0 = 3, the cell at t[1][3] lands on row 6, column 6.
Cells placed(const Table& t, uint32_t row0 = 0, uint32_t col0 = 0) {
  Cells out;
  for (size_t r = 0; r < t.size(); ++r) {
    for (size_t c = 0; c < t[r].size(); ++c) {
      if (t[r][c].kind != CellKind::Empty) out.push_back({row0 + static_cast<uint32_t>(r), col0 + static_cast<uint32_t>(c), t[r][c]});
    }
  }
  return out;
}

// Appends without sorting, so the cells of b must come after those of a in row order or the column
// builder becomes unusable.
Cells join(Cells a, const Cells& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Takes the common sink interface, so the row store, the column store and the separate pieces all
// receive identical calls. Kinds without a case of their own, such as errors and ISO durations,
// travel as text together with their kind.
void put_cell(SheetCellSink& b, const PlacedCell& p) {
  const TCell& c = p.cell;
  switch (c.kind) {
    case CellKind::Empty: break;
    case CellKind::Float: b.on_cell(p.row, p.col, SourceCell::of_number(c.number)); break;
    case CellKind::Int: b.on_cell(p.row, p.col, SourceCell::of_integer(c.integer)); break;
    case CellKind::Bool: b.on_cell(p.row, p.col, SourceCell::of_bool(c.boolean)); break;
    case CellKind::DateTime: b.on_cell(p.row, p.col, SourceCell::of_datetime_days(c.number)); break;
    default: b.on_cell(p.row, p.col, SourceCell::of_text(c.text, c.kind)); break;
  }
}

SheetCells rows_of(const Cells& cells) {
  SheetCellsBuilder b;
  for (const auto& p : cells) put_cell(b, p);
  return std::move(b).finish();
}

// The builder gets no owner because put_cell never marks a text as stable. Usability is checked
// before finish(), since an unusable builder finishes as an empty sheet and a later comparison
// would then fail for a less obvious reason.
SheetColumns columns_of(const Cells& cells, uint64_t preview_rows = 100) {
  SheetColumnsBuilder b(nullptr, preview_rows);
  for (const auto& p : cells) put_cell(b, p);
  EXPECT_TRUE(b.usable());
  return std::move(b).finish();
}

// The cells cut before the rows in `cuts`, each piece collected and compacted by a builder of its own,
// the pieces appended in order.
SheetColumnsBuilder builder_of_pieces(const Cells& cells, const std::vector<uint32_t>& cuts, uint64_t preview_rows) {
  SheetColumnsBuilder into(nullptr, preview_rows);
  SheetColumnsPieces pieces(into, nullptr);
  size_t k = 0;
  // The loop runs once more than there are cuts, and the last piece takes whatever is left. Cuts
  // {4, 6} over rows 3 to 7 give row 3, rows 4 and 5, then rows 6 and 7.
  for (size_t p = 0; p <= cuts.size(); ++p) {
    std::unique_ptr<SheetCellSink> piece = pieces.open_piece();
    // k carries on from piece to piece, so both the cells and the cuts must be in ascending row
    // order. A cut at or before the next cell's row yields an empty piece.
    for (; k < cells.size() && (p == cuts.size() || cells[k].row < cuts[p]); ++k) put_cell(*piece, cells[k]);
    pieces.seal_piece(*piece);
    // A refused piece ends the loop early, so callers check usable() on the returned builder.
    if (!pieces.close_piece(std::move(piece))) break;
  }
  return into;
}

// The names are all distinct because the parsers reject duplicates, which would hide the
// differences a comparison is meant to find.
std::vector<std::string> names_for(size_t n) {
  std::vector<std::string> names;
  for (size_t c = 0; c < n; ++c) names.push_back("c" + std::to_string(c));
  return names;
}

// Both parsers on the same cells, for several data starts, name counts and both empty-row modes.
void expect_same_frames(const Cells& cells, const std::vector<uint32_t>* cuts = nullptr) {
  const SheetCells rows = rows_of(cells);
  const uint64_t h = rows.height(), w = rows.width();
  // Covers no skip, small skips, only the last row left, nothing left, and a start past the end.
  // The test on h keeps the unsigned h - 1 from wrapping round on an empty sheet.
  for (uint64_t skip : {uint64_t{0}, uint64_t{1}, uint64_t{2}, h > 0 ? h - 1 : 0, h, h + 1}) {
    // No names, one fewer than the width, exactly the width, and two more than the sheet has
    // columns. A width of 1 uses 1 again, since 0 is already in the list.
    for (uint64_t n : {uint64_t{0}, w > 1 ? w - 1 : 1, w, w + 2}) {
      for (bool skip_empty : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "skip " << skip << ", names " << n << ", skip_empty " << skip_empty);
        // Rebuilt for every combination because get_range_data takes the columns out of the sheet
        // while it builds the frame. The row store is only read, so one copy serves all runs.
        SheetColumns columns;
        if (cuts) {
          SheetColumnsBuilder b = builder_of_pieces(cells, *cuts, 100);
          EXPECT_TRUE(b.usable());
          columns = std::move(b).finish();
        } else {
          columns = columns_of(cells);
        }
        EXPECT_EQ(columns.height(), h);
        EXPECT_EQ(columns.width(), w);
        const auto names = names_for(static_cast<size_t>(n));
        auto want = get_range_data(rows, skip, std::nullopt, names, skip_empty);
        // Pieces are also built into frame columns on several threads.
        auto got = get_range_data(columns, skip, names, skip_empty, cuts ? 3 : 1);
        // On a mismatch the message comes from the side that failed: if the row parser succeeded,
        // the error belongs to the column parser.
        ASSERT_EQ(got.ok(), want.ok()) << (want.ok() ? got.error().message() : want.error().message());
        // Failing on both sides counts as agreement, provided the messages match. There is no
        // frame to compare after that.
        if (!want.ok()) {
          EXPECT_EQ(got.error().message(), want.error().message());
          continue;
        }
        // Texts and types are compared separately, since columns of different types can print the
        // same texts.
        EXPECT_EQ(frame_texts(got->frame), frame_texts(want->frame));
        EXPECT_EQ(frame_dtypes(got->frame), frame_dtypes(want->frame));
        EXPECT_EQ(got->frame.names(), want->frame.names());
        EXPECT_EQ(got->empty_rows_skipped, want->empty_rows_skipped);
      }
    }
  }
}

class SheetColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::set_core_config_for_testing(""); }
  void TearDown() override { settings::set_core_config_for_testing(""); }
};

// The cases aim at shapes where storing by column could drift from storing by row. In the one with
// a column to the left, the range first seems to start at column 2 and gets column 0 only in row
// 4, so every relative column shifts. In the one with far rows, four cells span more than two
// million rows.
TEST_F(SheetColumnsTest, ParserGivesTheRowParsersFrames) {
  const std::vector<std::pair<std::string, Cells>> cases = {
      {"header and typed columns",
       placed({{C("Дата"), C("Сумма"), C("Код"), C("Флаг")},
               {Dt(45000.5), F(1.5), I(7), Bo(true)},
               {Dt(45001), F(-2), I(-3), Bo(false)}})},
      {"mixed kinds in a column",
       placed({{C("a"), C("b"), C("c"), C("d")},
               {I(1), F(1.5), Bo(true), Dt(45000)},
               {F(2.5), C("x"), I(2), C("t")},
               {I(1LL << 60), Er("#N/A"), E(), E()}})},
      {"empty rows, empty texts and cells right of the names",
       placed({{C("a"), C("b"), E(), E()},
               {E(), E(), E(), C("far")},
               {C(""), I(1), E(), E()},
               {E(), E(), E(), E()},
               {E(), C("z"), E(), Iso("PT1H")}},
              5, 3)},
      {"a column left of the first rows",
       join(placed({{C("a"), C("b")}, {I(1), I(2)}}, 0, 2), placed({{F(9), E(), E()}}, 4, 0))},
      {"far rows without a cell between", {{0, 0, C("a")}, {1, 0, I(1)}, {2000000, 0, I(2)}, {2000001, 1, C("b")}}},
  };
  for (const auto& [name, cells] : cases) {
    SCOPED_TRACE(name);
    expect_same_frames(cells);
  }

  // A diagonal that would be mostly null fill: both refuse it with the same message.
  Cells diagonal;
  // The last cell sits at row 2047 * 64 = 131008, so 2048 cells span 131009 rows by 2048 columns,
  // about 268 million positions. Empty rows are kept in the calls below, so nearly all of those
  // would be null fill.
  for (uint32_t c = 0; c < 2048; ++c) diagonal.push_back({c * 64, c, F(c)});
  const SheetCells rows = rows_of(diagonal);
  SheetColumns columns = columns_of(diagonal);
  const auto names = names_for(2048);
  auto want = get_range_data(rows, 0, std::nullopt, names, false);
  auto got = get_range_data(columns, 0, names, false);
  ASSERT_FALSE(want.ok());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), want.error().message());
}

TEST_F(SheetColumnsTest, ParserMatchesOnGeneratedSheets) {
  // The fixed seed makes a failing round repeatable. Adding or removing a draw anywhere in the
  // loop changes every sheet after it.
  std::mt19937 rng(20240517);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const uint32_t rows = 1 + rng() % 80, cols = 1 + rng() % 9;
    const uint32_t row0 = rng() % 4, col0 = rng() % 3;
    // Each column leans to one kind, as real sheets do, with a few strays and holes.
    std::vector<int> lean(cols);
    // Draws kinds 0 to 5 only, so error cells (kind 6) occur just as strays and no column consists
    // mainly of them.
    for (auto& k : lean) k = static_cast<int>(rng() % 6);
    Cells cells;
    for (uint32_t r = 0; r < rows; ++r) {
      if (rng() % 9 == 0) continue;  // a row without cells
      for (uint32_t c = 0; c < cols; ++c) {
        const uint32_t roll = rng() % 100;
        if (roll < 25) continue;
        // Rolls 0 to 24 leave a hole, 25 to 91 take the column's own kind, and 92 to 99 draw any
        // of the seven kinds. So about 8 in 100 positions can break the type of their column.
        const int kind = roll < 92 ? lean[c] : static_cast<int>(rng() % 7);
        TCell cell;
        switch (kind) {
          case 0: cell = F(static_cast<double>(rng() % 10000) / 8); break;
          case 1: cell = I(static_cast<int64_t>(rng() % 1000) - 500); break;
          // One text in five is the empty string, which is still a stored cell and must not be
          // confused with a hole.
          case 2: cell = C(rng() % 5 == 0 ? std::string() : "t" + std::to_string(rng() % 50)); break;
          case 3: cell = Dt(40000 + rng() % 5000); break;
          case 4: cell = Bo(rng() % 2 == 0); break;
          case 5: cell = C(std::string(1 + rng() % 3000, 'x')); break;  // long texts fill text blocks
          default: cell = Er("#DIV/0!"); break;
        }
        cells.push_back({row0 + r, col0 + c, cell});
      }
    }
    // A small sheet can come out with no cells at all, for instance when its only row is skipped.
    if (cells.empty()) continue;
    expect_same_frames(cells);
  }
}

// A sheet read in row ranges: pieces built apart and joined give the frames one builder gives, and
// the same first rows for header placement.
TEST_F(SheetColumnsTest, PiecesJoinedGiveTheFramesOfOneBuilder) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    const uint32_t rows = 2 + rng() % 120, cols = 1 + rng() % 7;
    Cells cells;
    for (uint32_t r = 0; r < rows; ++r) {
      if (rng() % 8 == 0) continue;
      for (uint32_t c = 0; c < cols; ++c) {
        if (rng() % 4 == 0) continue;
        // The column number normally picks the kind, so column 1 holds integers. One draw in ten
        // adds a random number first, which puts another kind into the column now and then.
        switch ((c + (rng() % 10 == 0 ? rng() : 0)) % 5) {
          case 0: cells.push_back({r + 3, c, F(static_cast<double>(rng() % 1000) / 4)}); break;
          case 1: cells.push_back({r + 3, c, I(static_cast<int64_t>(rng() % 100))}); break;
          case 2: cells.push_back({r + 3, c, C(std::string(1 + rng() % 400, static_cast<char>('a' + rng() % 26)))}); break;
          case 3: cells.push_back({r + 3, c, Dt(40000 + rng() % 900)}); break;
          default: cells.push_back({r + 3, c, Bo(rng() % 2 == 0)}); break;
        }
      }
    }
    // A column of integers that turns to text only in the last rows.
    for (uint32_t r = 0; r < rows; ++r) cells.push_back({r + 3, cols + 2, r + 2 < rows ? I(r) : C("late")});
    // The extra column was appended after all other cells, so row order has to be restored before
    // anything reaches a builder.
    std::sort(cells.begin(), cells.end(), [](const PlacedCell& a, const PlacedCell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    std::vector<uint32_t> cuts;  // empty pieces included
    // Data occupies rows 3 to rows + 2. A cut at 3 makes the first piece empty, and a cut at rows
    // + 3 makes the last one empty.
    for (uint32_t r = 3; r < rows + 4; ++r) {
      if (rng() % 3 == 0) cuts.push_back(r);
    }
    expect_same_frames(cells, &cuts);

    // A preview of 5 rows is small enough to run across several pieces, so the joined builder has
    // to gather its first rows from more than one of them.
    SheetColumnsBuilder joined = builder_of_pieces(cells, cuts, 5);
    SheetColumns whole = columns_of(cells, 5);
    SheetColumns parts = std::move(joined).finish();
    const SheetCells& a = whole.preview();
    const SheetCells& b = parts.preview();
    // Stops the test on a difference, because the loop below indexes both previews up to the count
    // of the first.
    ASSERT_EQ(b.cell_count(), a.cell_count());
    EXPECT_EQ(b.stored_row_count(), a.stored_row_count());
    for (size_t i = 0; i < a.cell_count(); ++i) {
      EXPECT_EQ(b.rel_col(i), a.rel_col(i));
      EXPECT_EQ(b.kind(i), a.kind(i));
      EXPECT_TRUE(b.value(i) == a.value(i)) << i;
    }
    EXPECT_EQ(b.first_row(), a.first_row());
    EXPECT_EQ(b.last_col(), a.last_col());
  }
}

// Each cell gets a piece of its own, so the order inside a piece is always right and only the
// joining can detect the conflict.
TEST_F(SheetColumnsTest, PiecesOutOfRowOrderMakeTheBuilderUnusable) {
  const std::vector<std::pair<std::string, Cells>> cases = {
      {"a later piece starts in an earlier row", {{5, 0, I(1)}, {4, 0, I(2)}}},
      {"a row split over two pieces goes left", {{5, 2, I(1)}, {5, 1, I(2)}}},
      {"a repeated position", {{5, 2, I(1)}, {5, 2, I(2)}}},
  };
  for (const auto& [name, cells] : cases) {
    SCOPED_TRACE(name);
    SheetColumnsBuilder into(nullptr, 100);
    SheetColumnsPieces pieces(into, nullptr);
    bool all = true;
    for (const PlacedCell& p : cells) {
      auto piece = pieces.open_piece();
      put_cell(*piece, p);
      pieces.seal_piece(*piece);
      // The call stands before && so that every piece is closed even after one has been refused.
      // With the operands swapped, the first false would skip the remaining calls.
      all = pieces.close_piece(std::move(piece)) && all;
    }
    EXPECT_FALSE(all);
    EXPECT_FALSE(into.usable());
    EXPECT_TRUE(std::move(into).finish().empty());
  }
  // A row that goes on to the right in the next piece is fine.
  SheetColumnsBuilder into(nullptr, 100);
  SheetColumnsPieces pieces(into, nullptr);
  // Row 5 is split between columns 0 and 1 and must come out as one stored row with two cells. The
  // pieces are closed here without seal_piece, so closing has to work on an unsealed piece too.
  for (uint32_t c = 0; c < 2; ++c) {
    auto piece = pieces.open_piece();
    piece->on_cell(5, c, SourceCell::of_integer(c));
    EXPECT_TRUE(pieces.close_piece(std::move(piece)));
  }
  SheetColumns s = std::move(into).finish();
  EXPECT_EQ(s.stored_rows().size(), 1u);
  EXPECT_EQ(s.cell_count(), 2u);
}

// The name "a" stands for both the first and the third column. The message has to match as well as
// the failure, so callers see the same error whichever store was used.
TEST_F(SheetColumnsTest, DuplicateNamesFailAsFromTheRowParser) {
  const Cells cells = placed({{C("a"), C("b"), C("c")}, {I(1), F(2), C("x")}});
  const auto names = std::vector<std::string>{"a", "b", "a"};
  SheetColumns columns = columns_of(cells);
  auto want = get_range_data(rows_of(cells), 1, std::nullopt, names, true);
  auto got = get_range_data(columns, 1, names, true);
  ASSERT_FALSE(want.ok());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), want.error().message());
}

TEST_F(SheetColumnsTest, FirstRowsPlaceTheHeaderAsTheWholeRange) {
  // The limit must be set before header_preview_rows() is read, as that value decides how many
  // rows the builder keeps.
  settings::set_core_config_for_testing("[header_detection]\nmax_rows_to_scan = 3\n");
  ASSERT_EQ(header_preview_rows(), 3u);
  // A title, the header, data; a cell left of every earlier one and a wider one come late.
  Cells cells = placed({{C("Отчёт"), E(), E()},
                        {C("Код"), C("Имя"), C("Сумма")},
                        {I(1), C("a"), F(2.5)},
                        {I(2), C("b"), F(3.5)},
                        {I(3), C("c"), F(4.5)}},
                       2, 1);
  // Both cells lie far below the three kept rows but widen the range from columns 1 to 3 to
  // columns 0 to 6, which moves every relative column of the kept rows by one.
  cells.push_back({9, 0, F(1)});
  cells.push_back({9, 6, F(2)});
  const SheetCells rows = rows_of(cells);
  SheetColumns columns = columns_of(cells, header_preview_rows());
  const SheetCells& preview = columns.preview();
  // The preview must report the bounds of the whole sheet, not of its own three rows. Otherwise
  // the late column 0 would be missing and the header names would belong to the wrong columns.
  EXPECT_EQ(preview.first_row(), rows.first_row());
  EXPECT_EQ(preview.first_col(), rows.first_col());
  EXPECT_EQ(preview.last_row(), rows.last_row());
  EXPECT_EQ(preview.last_col(), rows.last_col());
  EXPECT_EQ(preview.stored_row_count(), 3u);  // only the first three rows are kept row by row

  // The four values take different paths: detection, no header, a data start inside the three kept
  // rows, and a start beyond them that falls back to synthetic names.
  for (std::optional<uint64_t> forced : {std::optional<uint64_t>(), std::optional<uint64_t>(1),
                                         std::optional<uint64_t>(3), std::optional<uint64_t>(6)}) {
    SCOPED_TRACE(forced ? *forced : 0);
    ReportHandle want_report("want"), got_report("got");
    const HeaderPlacement want = detect_range_header(rows, forced, want_report, "[T]", {});
    const HeaderPlacement got = detect_range_header(preview, forced, got_report, "[T]", {});
    EXPECT_EQ(got.column_names, want.column_names);
    EXPECT_EQ(got.header_row_index, want.header_row_index);
    EXPECT_EQ(got.actual_header_row_index, want.actual_header_row_index);
    EXPECT_EQ(got.data_start_index, want.data_start_index);
    // The same log lines, durations apart.
    const std::regex took(R"(\(took [^)]*\))");
    EXPECT_EQ(std::regex_replace(dump_logs(got_report), took, ""), std::regex_replace(dump_logs(want_report), took, ""));
  }
}

// The first three cases break the order between two cells. The last has a single cell and fails on
// its column number alone.
TEST_F(SheetColumnsTest, CellsOutOfRowOrderMakeTheBuilderUnusable) {
  const std::vector<std::pair<std::string, Cells>> cases = {
      {"an earlier row", {{3, 0, I(1)}, {2, 0, I(2)}}},
      {"an earlier column in a row", {{3, 2, I(1)}, {3, 1, I(2)}}},
      {"a repeated position", {{3, 2, I(1)}, {3, 2, I(2)}}},
      {"a column beyond any workbook", {{0, 70000, I(1)}}},
  };
  for (const auto& [name, cells] : cases) {
    SCOPED_TRACE(name);
    SheetColumnsBuilder b(nullptr, 100);
    for (const auto& p : cells) put_cell(b, p);
    EXPECT_FALSE(b.usable());
    // This cell would be in order after any of the cases with row 3, which shows that a later good
    // cell does not make the builder usable again.
    b.on_cell(9, 9, SourceCell::of_number(1));  // ignored from then on
    EXPECT_FALSE(b.usable());
    EXPECT_TRUE(std::move(b).finish().empty());
  }
}

TEST_F(SheetColumnsTest, TextsAreCopiedUnlessStable) {
  auto owner = std::make_shared<int>(0);
  const std::string table_text = "из таблицы строк";
  SheetColumnsBuilder b(owner, 100);
  std::string scratch = "временный";
  b.on_cell(0, 0, SourceCell::of_text(scratch));
  b.on_cell(0, 1, SourceCell::of_text(table_text, CellKind::Text, /*stable=*/true));
  // Assigning the same length overwrites the characters in place, so a stored view of scratch
  // would now read as '#' signs. The earlier text can only survive as a copy.
  scratch.assign(scratch.size(), '#');  // the source reuses its buffer after the call
  SheetColumns s = std::move(b).finish();
  std::vector<std::string_view> seen;
  s.column(0)->for_each([&](uint32_t, CellKind, uint64_t, std::string_view t) { seen.push_back(t); });
  s.column(1)->for_each([&](uint32_t, CellKind, uint64_t, std::string_view t) { seen.push_back(t); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "временный");
  // Comparing addresses is what proves that no copy was made, since a copy would have equal
  // content too. The view stays valid because table_text lives until the end of the test.
  EXPECT_EQ(seen[1].data(), table_text.data());  // a view into the table, not a copy
}

TEST_F(SheetColumnsTest, ColumnsAreGivenBackAsTheFrameIsBuilt) {
  // A dense column of numbers costs its values; a column of one cell stays small.
  Cells cells;
  for (uint32_t r = 0; r < 100000; ++r) cells.push_back({r, 0, F(r * 0.5)});
  // These cells all go into the last row, to the right of its column 0, so the order stays valid.
  // Each of the 199 columns has one cell in a range of 100000 rows.
  for (uint32_t c = 1; c < 200; ++c) cells.push_back({99999, c, I(c)});
  SheetColumns s = columns_of(cells);
  const size_t dense = s.column(0)->memory_bytes();
  // The values take 100000 * 8 = 800000 bytes and the limit is 1120000, which leaves 40 percent
  // for spare capacity. A 4-byte row number beside each value would already need 1200000.
  EXPECT_LT(dense, 100000 * 8 * 14 / 10);  // no rows or kinds stored beside the values
  // One value slot per row would take 800000 bytes, so this limit holds only if the size follows
  // the cells and not the height of the sheet.
  EXPECT_LT(s.column(7)->memory_bytes(), 512u);
  const size_t before = s.memory_bytes();

  auto frame = get_range_data(s, 0, names_for(200), true);
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->frame.num_rows(), 100000u);
  // A null column means its storage has been handed over, so a sheet can be turned into a frame
  // only once.
  for (uint64_t c = 0; c < 200; ++c) EXPECT_EQ(s.column(c), nullptr);
  // At least the bytes of the dense column must be gone from the total, so the sheet and the
  // finished frame don't both hold the values.
  EXPECT_LE(s.memory_bytes() + dense, before);
}

}  // namespace
}  // namespace gw::wb
