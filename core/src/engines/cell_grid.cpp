// Sparse cell storage of one workbook sheet.
#include "engines/cell_grid.h"

#include <algorithm>

namespace gw {
namespace {

// Strict row-major order: two cells at one position are not before each other, which add() uses to
// notice duplicates.
bool before(const GridCell& a, const GridCell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; }

}  // namespace

void CellGrid::add(uint32_t row, uint32_t col, CellValue value) {
  // An empty value does not erase a cell added earlier at the same position.
  if (value.is_empty()) return;
  if (!cells_.empty()) {
    const GridCell& last = cells_.back();
    // Comparing with the last cell is enough while the order holds. A repeated position also
    // clears the flag, so finish() will remove the duplicate.
    if (!before(last, GridCell{row, col, {}})) sorted_ = false;
  }
  cells_.push_back(GridCell{row, col, std::move(value)});
}

void CellGrid::finish() {
  if (!sorted_) {
    // Stable, so that among cells at one position the last added stays last and wins below.
    std::stable_sort(cells_.begin(), cells_.end(), before);
    // Sorting made duplicates adjacent: (0,1)=a, (0,0)=b, (0,1)=c becomes (0,0)=b, (0,1)=c.
    std::vector<GridCell> unique;
    unique.reserve(cells_.size());
    for (auto& cell : cells_) {
      if (!unique.empty() && unique.back().row == cell.row && unique.back().col == cell.col) {
        unique.back() = std::move(cell);
      } else {
        unique.push_back(std::move(cell));
      }
    }
    cells_ = std::move(unique);
    sorted_ = true;
  }
  if (cells_.empty()) {
    first_row_ = first_col_ = last_row_ = last_col_ = 0;
    return;
  }
  // Row order puts the row limits at the two ends, but columns need a full pass: cells (0,5) and
  // (1,2) span columns 2 to 5.
  first_row_ = cells_.front().row;
  last_row_ = cells_.back().row;
  first_col_ = cells_.front().col;
  last_col_ = cells_.front().col;
  for (const GridCell& c : cells_) {
    first_col_ = std::min(first_col_, c.col);
    last_col_ = std::max(last_col_, c.col);
  }
}

std::span<const GridCell> CellGrid::row_cells(uint32_t row) const {
  // Both searches rely on the order finish() leaves. For a row without cells lo equals hi, which
  // gives an empty span.
  auto lo = std::lower_bound(cells_.begin(), cells_.end(), row,
                             [](const GridCell& c, uint32_t r) { return c.row < r; });
  auto hi = std::upper_bound(lo, cells_.end(), row, [](uint32_t r, const GridCell& c) { return r < c.row; });
  return {cells_.data() + (lo - cells_.begin()), static_cast<size_t>(hi - lo)};
}

const CellValue* CellGrid::get(uint32_t row, uint32_t col) const {
  auto cells = row_cells(row);
  auto it = std::lower_bound(cells.begin(), cells.end(), col, [](const GridCell& c, uint32_t x) { return c.col < x; });
  // The search stops at the first column not less than col, which in a gap is a later cell.
  if (it == cells.end() || it->col != col) return nullptr;
  return &it->value;
}

}  // namespace gw
