// Compact sparse cell storage of one sheet, its builder, and serial date-times.
#include "engines/workbook/sheet_cells.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace gw::wb {
namespace {

// Stores a sheet's cells in parallel arrays and answers lookups by row and column. The builder
// appends each cell as a column, a kind and a 64-bit payload, opens a row entry whenever the row
// changes, and notes whether anything came out of order. Finishing sorts if needed, then derives
// the bounding box and hands the store over. Lookups rely on that order: both the row search and
// the column search are binary. Date-times stay raw day counts in the store and become
// microseconds only when a value is asked for.
constexpr size_t kArenaBlock = 256 * 1024;
// Texts from this size on get an allocation of their own, so the tail given up when a shared block
// is replaced stays below 64 KiB.
constexpr size_t kOwnBlockText = 64 * 1024;
// What one cell costs while a sheet is collected: its column, kind, value and row, twice over for the
// room the growing vectors keep ahead.
constexpr uint64_t kCellBytes = 2 * (sizeof(uint32_t) + sizeof(CellKind) + sizeof(uint64_t) + sizeof(uint32_t));
constexpr int64_t kMicrosPerDay = 86'400'000'000;
constexpr int64_t kEpochShiftMicros = 2'209'161'600'000'000;  // 25569 days, 1899-12-30 to 1970-01-01

// Casting a double outside the int64 range is undefined behaviour, so the limits, 2^63 either way,
// are tested before the cast.
int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// An addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// A serial is a double, and writers print it with 15 to 17 digits: the time of day it gives may lie a
// few microseconds off the time that was stored (20:35:07.999999 for 20:35:08). Spreadsheet programs
// keep and show times to the millisecond, so a time within that uncertainty of a whole millisecond is
// that millisecond; times farther from one keep their microseconds.
int64_t snap_to_millis(int64_t part_micros, double days) {
  // A fraction just below 1 can round to exactly one day, and a saturated day count leaves a huge
  // remainder; both pass through unchanged.
  if (part_micros <= -kMicrosPerDay || part_micros >= kMicrosPerDay) return part_micros;  // not a time of day
  // For serial 45000 the tolerance is 1 + 1.944, about 2.9 microseconds: a part of 74,107,999,999
  // lies 1 from the whole millisecond and moves to 74,108,000,000, while a part 500 away is kept.
  const double uncertainty = 1.0 + std::fabs(days) * static_cast<double>(kMicrosPerDay) * 5e-16;
  const int64_t millis = static_cast<int64_t>(std::llround(static_cast<double>(part_micros) / 1000.0)) * 1000;
  return std::fabs(static_cast<double>(part_micros - millis)) <= uncertainty ? millis : part_micros;
}

}  // namespace

// Whole days and the fraction are converted apart, so the day product is exact integer arithmetic.
// 25569.5 gives 25569 days, which cancel against the epoch shift, plus 43,200,000,000: noon on
// 1970-01-01. Truncation gives the fraction the sign of the serial, so -0.25 is six hours before
// 1899-12-30. NaN counts as serial 0 and gives 1899-12-30 itself.
int64_t serial_to_micros(double days) {
  const double d = days;
  const int64_t whole = saturating_i64(std::trunc(d));
  const int64_t part = snap_to_millis(
      saturating_i64(std::round((d - static_cast<double>(whole)) * static_cast<double>(kMicrosPerDay))), d);
  int64_t days_micros = 0;
  if (__builtin_mul_overflow(whole, kMicrosPerDay, &days_micros)) {
    return whole > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return saturating_add(saturating_add(days_micros, part), -kEpochShiftMicros);
}

// ---- SheetCells ----------------------------------------------------------------------------------------

SheetCells::Span SheetCells::row(uint64_t rel_row) const {
  // This bound also keeps the sum below within 32 bits, as it cannot exceed last_row_.
  if (empty() || rel_row >= height()) return {};
  const uint32_t abs = static_cast<uint32_t>(first_row_ + rel_row);
  auto it = std::lower_bound(row_starts_.begin(), row_starts_.end(), abs,
                             [](const RowStart& r, uint32_t v) { return r.row < v; });
  // The search stops at the first stored row not below the wanted one. With rows 4 and 7 stored,
  // asking for 5 lands on 7, and the mismatch means a blank row.
  if (it == row_starts_.end() || it->row != abs) return {};
  return stored_row(static_cast<size_t>(it - row_starts_.begin())).cells;
}

// k must be below stored_row_count(). A row has no stored end: it runs to the start of the next
// row, or to the last cell.
SheetCells::StoredRow SheetCells::stored_row(size_t k) const {
  const size_t begin = row_starts_[k].begin;
  const size_t end = k + 1 < row_starts_.size() ? row_starts_[k + 1].begin : kinds_.size();
  return {uint64_t{row_starts_[k].row} - first_row_, {begin, end}};
}

size_t SheetCells::find(Span span, uint32_t col) const {
  if (span.empty()) return SIZE_MAX;
  // Rows filled from the range's first column keep column c at offset c.
  const size_t guess = span.begin + col;
  if (guess < span.end && rel_col(guess) == col) return guess;
  // Columns strictly ascend within a row. With columns 0, 2 and 5, looking for 3 ends on 5, which
  // differs, so the result is SIZE_MAX; 0 could not serve, being a valid index.
  size_t lo = span.begin, hi = span.end;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (rel_col(mid) < col) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < span.end && rel_col(lo) == col ? lo : SIZE_MAX;
}

Value SheetCells::value(size_t i) const {
  switch (kinds_[i]) {
    case CellKind::Empty: return Value();
    case CellKind::Bool: return Value(boolean(i));
    case CellKind::Int: return Value(integer(i));
    case CellKind::Float: return Value(number(i));
    case CellKind::DateTime: return Value(DatetimeValue{serial_to_micros(number(i))});
    case CellKind::Text:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso:
    case CellKind::Error:
      // The text is copied, so the value does not depend on the arena or the string table staying
      // alive.
      return Value(std::string(text(i)));
  }
  return Value();
}

// Capacities are counted, not sizes, and arena blocks count in full even when partly filled.
size_t SheetCells::memory_bytes() const {
  return cols_.capacity() * sizeof(uint32_t) + kinds_.capacity() * sizeof(CellKind) +
         vals_.capacity() * sizeof(uint64_t) + texts_.capacity() * sizeof(std::string_view) +
         row_starts_.capacity() * sizeof(RowStart) + arena_bytes_;
}

// The builder has no text owner here, so on_cell copies each text and the result does not depend
// on the grid's lifetime. Number and bool cells must hold the type their kind names, or std::get
// throws.
SheetCells SheetCells::from_grid(const CellGrid& grid) {
  SheetCellsBuilder b;
  for (const GridCell& c : grid.cells()) {
    const CellValue& v = c.value;
    switch (v.kind) {
      case CellKind::Empty: break;
      case CellKind::Bool: b.on_cell(c.row, c.col, SourceCell::of_bool(std::get<bool>(v.value))); break;
      case CellKind::Int: b.on_cell(c.row, c.col, SourceCell::of_integer(std::get<int64_t>(v.value))); break;
      case CellKind::Float: b.on_cell(c.row, c.col, SourceCell::of_number(std::get<double>(v.value))); break;
      case CellKind::DateTime: b.on_cell(c.row, c.col, SourceCell::of_datetime_days(std::get<double>(v.value))); break;
      case CellKind::Text:
      case CellKind::DateTimeIso:
      case CellKind::DurationIso:
      case CellKind::Error:
        if (const auto* s = std::get_if<std::string>(&v.value)) b.on_cell(c.row, c.col, SourceCell::of_text(*s, v.kind));
        break;
    }
  }
  return std::move(b).finish();
}

// ---- SheetCellsBuilder ---------------------------------------------------------------------------------

SheetCellsBuilder::SheetCellsBuilder(std::shared_ptr<const void> text_owner, const TextDictionary* dictionary) {
  // Without an owner nothing would keep the dictionary alive, so it is dropped. The test must
  // precede the move below, which empties text_owner.
  if (text_owner) cells_.dictionary_ = dictionary;
  cells_.text_owner_ = std::move(text_owner);
}

std::string_view SheetCellsBuilder::store_text(std::string_view t) {
  if (t.empty()) return {};
  if (t.size() >= kOwnBlockText) {
    cells_.arena_.push_back(std::make_unique<char[]>(t.size()));
    cells_.arena_bytes_ += t.size();
    std::memcpy(cells_.arena_.back().get(), t.data(), t.size());
    return {cells_.arena_.back().get(), t.size()};
  }
  // Earlier views stay valid when a block is added: the arena vector may move its pointers, but
  // not the bytes they point to.
  if (block_left_ < t.size()) {
    cells_.arena_.push_back(std::make_unique<char[]>(kArenaBlock));
    cells_.arena_bytes_ += kArenaBlock;
    block_ = cells_.arena_.back().get();
    block_left_ = kArenaBlock;
  }
  std::memcpy(block_, t.data(), t.size());
  std::string_view out(block_, t.size());
  block_ += t.size();
  block_left_ -= t.size();
  return out;
}

void SheetCellsBuilder::on_cell(uint32_t row, uint32_t col, const SourceCell& cell) {
  if (cell.kind == CellKind::Empty) return;
  SheetCells& s = cells_;
  // Going back to an earlier row opens a second entry for it; that step is always a descent, so
  // sorted_ turns false and sort_cells merges the two.
  if (s.row_starts_.empty() || row != s.row_starts_.back().row) {
    if (!s.row_starts_.empty() && row < s.row_starts_.back().row) sorted_ = false;
    s.row_starts_.push_back({row, s.kinds_.size()});
  } else if (col <= s.cols_.back()) {
    // An equal column counts as unsorted too, because only sort_cells removes duplicates.
    sorted_ = false;
  }
  uint64_t payload = 0;
  switch (cell.kind) {
    case CellKind::Float:
    case CellKind::DateTime: payload = std::bit_cast<uint64_t>(cell.number); break;
    case CellKind::Int: payload = static_cast<uint64_t>(cell.integer); break;
    case CellKind::Bool: payload = cell.boolean ? 1 : 0; break;
    default:
      // The payload is an index into texts_, so sorting can reorder cells without touching the
      // texts.
      payload = s.texts_.size();
      if (cell.text_is_stable && s.text_owner_) {
        s.texts_.push_back(cell.text);
      } else {
        work_.add(cell.text.size());
        s.texts_.push_back(store_text(cell.text));
      }
      break;
  }
  work_.add(kCellBytes);
  s.cols_.push_back(col);
  s.kinds_.push_back(cell.kind);
  s.vals_.push_back(payload);
}

void SheetCellsBuilder::sort_cells() {
  SheetCells& s = cells_;
  const size_t n = s.kinds_.size();
  // Rows are stored once per run of cells; they are spread out to one per cell so that the sort
  // can compare any two.
  std::vector<uint32_t> rows(n);
  for (size_t k = 0; k < s.row_starts_.size(); ++k) {
    const size_t end = k + 1 < s.row_starts_.size() ? s.row_starts_[k + 1].begin : n;
    std::fill(rows.begin() + static_cast<std::ptrdiff_t>(s.row_starts_[k].begin),
              rows.begin() + static_cast<std::ptrdiff_t>(end), s.row_starts_[k].row);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return rows[a] != rows[b] ? rows[a] < rows[b] : s.cols_[a] < s.cols_[b];
  });
  std::vector<uint32_t> cols;
  std::vector<CellKind> kinds;
  std::vector<uint64_t> vals;
  std::vector<SheetCells::RowStart> starts;
  cols.reserve(n);
  kinds.reserve(n);
  vals.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const size_t i = order[k];
    // Several cells at one position: the one that came last wins (stable order keeps it last).
    if (k + 1 < n && rows[order[k + 1]] == rows[i] && s.cols_[order[k + 1]] == s.cols_[i]) continue;
    // kinds.size() is read before the cell is pushed, so it is the index of the row's first kept
    // cell, with dropped duplicates already left out.
    if (starts.empty() || starts.back().row != rows[i]) starts.push_back({rows[i], kinds.size()});
    cols.push_back(s.cols_[i]);
    kinds.push_back(s.kinds_[i]);
    vals.push_back(s.vals_[i]);
  }
  s.cols_ = std::move(cols);
  s.kinds_ = std::move(kinds);
  s.vals_ = std::move(vals);
  s.row_starts_ = std::move(starts);
}

SheetCells SheetCellsBuilder::finish() && {
  work_.flush();
  // Sorting must come before the box is taken, since first and last row are read from the ends of
  // row_starts_. Columns are ordered only within a row and need a full scan.
  if (!sorted_) sort_cells();
  SheetCells& s = cells_;
  if (!s.kinds_.empty()) {
    s.first_row_ = s.row_starts_.front().row;
    s.last_row_ = s.row_starts_.back().row;
    const auto [lo, hi] = std::minmax_element(s.cols_.begin(), s.cols_.end());
    s.first_col_ = *lo;
    s.last_col_ = *hi;
  }
  // Growth leaves up to half of each array unused; giving it back costs a copy, worth it only when the
  // waste is large.
  auto trim = [](auto& v) {
    // With 100 elements, a capacity of 128 exceeds 125 and is trimmed, while 120 is left alone.
    if (v.capacity() > v.size() + v.size() / 4) v.shrink_to_fit();
  };
  trim(s.cols_);
  trim(s.kinds_);
  trim(s.vals_);
  trim(s.texts_);
  trim(s.row_starts_);
  return std::move(cells_);
}

SheetCells SheetCellsBuilder::finish_with_box(uint32_t first_row, uint32_t first_col, uint32_t last_row,
                                               uint32_t last_col) && {
  SheetCells s = std::move(*this).finish();
  // The box is recorded even without cells, but height() and width() still return 0 for such a
  // store.
  if (s.empty()) {
    s.first_row_ = first_row;
    s.first_col_ = first_col;
    s.last_row_ = last_row;
    s.last_col_ = last_col;
    return s;
  }
  // Relative rows and columns count from the widened box: cells in rows 10 to 20 with a box of 0
  // to 500 start at relative row 10, while a box of 12 to 15 leaves 10 to 20 as it is.
  s.first_row_ = std::min(s.first_row_, first_row);
  s.first_col_ = std::min(s.first_col_, first_col);
  s.last_row_ = std::max(s.last_row_, last_row);
  s.last_col_ = std::max(s.last_col_, last_col);
  return s;
}

}  // namespace gw::wb
