// Column-by-column cell storage of one sheet and its builder.
#include "engines/workbook/sheet_columns.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace gw::wb {
namespace {

// Chunks start small (a column with a handful of cells stays small) and double up to this many cells.
constexpr uint32_t kFirstChunk = 16;
constexpr uint32_t kMaxChunk = 64 * 1024;
// Text blocks of a column likewise.
constexpr size_t kFirstTextBlock = 1024;
constexpr size_t kMaxTextBlock = 256 * 1024;
// Columns are indexed directly; a sheet wider than this (no workbook format allows it) is stored row by
// row instead.
constexpr uint32_t kMaxColumns = 1u << 16;

bool is_text_kind(CellKind k) {
  return k == CellKind::Text || k == CellKind::DateTimeIso || k == CellKind::DurationIso || k == CellKind::Error;
}

}  // namespace

// ---- ColumnCells -----------------------------------------------------------------------------------------

void ColumnCells::append_slow(uint32_t row, CellKind kind, uint64_t payload, uint32_t text_len) {
  if (chunks_.empty() || chunks_.back().count == chunks_.back().capacity) {
    Chunk c;
    c.capacity = chunks_.empty() ? kFirstChunk : std::min(kMaxChunk, chunks_.back().capacity * 2);
    c.first_row = row;
    c.kind0 = kind;
    c.vals.reset(new uint64_t[c.capacity]);
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  const uint32_t i = c.count;
  if (!c.rows && row != c.first_row + i) {
    c.rows.reset(new uint32_t[c.capacity]);
    for (uint32_t k = 0; k < i; ++k) c.rows[k] = c.first_row + k;
  }
  if (c.rows) c.rows[i] = row;
  if (!c.kinds && kind != c.kind0) {
    c.kinds.reset(new CellKind[c.capacity]);
    std::fill_n(c.kinds.get(), i, c.kind0);
  }
  if (c.kinds) c.kinds[i] = kind;
  if (is_text_kind(kind)) {
    if (!c.lens) c.lens.reset(new uint32_t[c.capacity]());
    c.lens[i] = text_len;
  }
  c.vals[i] = payload;
  ++c.count;
  ++count_;
}

std::string_view ColumnCells::store_text(std::string_view t) {
  if (t.empty()) return {};
  if (block_left_ < t.size()) {
    const size_t last = arena_.empty() ? 0 : std::min(kMaxTextBlock, arena_bytes_);
    const size_t size = std::max({t.size(), kFirstTextBlock, last});
    arena_.push_back(std::unique_ptr<char[]>(new char[size]));
    arena_bytes_ += size;
    block_ = arena_.back().get();
    block_left_ = size;
  }
  std::memcpy(block_, t.data(), t.size());
  std::string_view out(block_, t.size());
  block_ += t.size();
  block_left_ -= t.size();
  return out;
}

void ColumnCells::count_from(uint32_t from_row, uint64_t& cells, uint64_t& text_bytes) const {
  cells = 0;
  text_bytes = 0;
  for (const Chunk& c : chunks_) {
    if (c.count == 0 || c.row(c.count - 1) < from_row) continue;
    uint32_t i = 0;
    while (i < c.count && c.row(i) < from_row) ++i;
    cells += c.count - i;
    if (!c.lens) continue;
    for (; i < c.count; ++i) {
      if (is_text_kind(c.kind(i))) text_bytes += c.lens[i];
    }
  }
}

size_t ColumnCells::memory_bytes() const {
  size_t n = chunks_.capacity() * sizeof(Chunk) + arena_bytes_;
  for (const Chunk& c : chunks_) {
    n += c.capacity * sizeof(uint64_t);
    if (c.rows) n += c.capacity * sizeof(uint32_t);
    if (c.kinds) n += c.capacity * sizeof(CellKind);
    if (c.lens) n += c.capacity * sizeof(uint32_t);
  }
  return n;
}

// ---- SheetColumns ----------------------------------------------------------------------------------------

const ColumnCells* SheetColumns::column(uint64_t rel_col) const {
  const uint64_t abs = uint64_t{first_col_} + rel_col;
  if (empty() || abs >= columns_.size()) return nullptr;
  return columns_[static_cast<size_t>(abs)].get();
}

void SheetColumns::release_column(uint64_t rel_col) {
  const uint64_t abs = uint64_t{first_col_} + rel_col;
  if (abs < columns_.size()) columns_[static_cast<size_t>(abs)].reset();
}

size_t SheetColumns::memory_bytes() const {
  size_t n = columns_.capacity() * sizeof(columns_[0]) + rows_.capacity() * sizeof(StoredRow) + preview_.memory_bytes();
  for (const auto& c : columns_) {
    if (c) n += sizeof(ColumnCells) + c->memory_bytes();
  }
  return n;
}

// ---- SheetColumnsBuilder ---------------------------------------------------------------------------------

SheetColumnsBuilder::SheetColumnsBuilder(std::shared_ptr<const void> text_owner, uint64_t preview_rows)
    : preview_(text_owner), preview_rows_(preview_rows) {
  out_.text_owner_ = std::move(text_owner);
}

void SheetColumnsBuilder::give_up() {
  usable_ = false;
  out_ = SheetColumns();
  preview_ = SheetCellsBuilder();
}

void SheetColumnsBuilder::on_cell(uint32_t row, uint32_t col, const SourceCell& cell) {
  if (!usable_ || cell.kind == CellKind::Empty) return;
  if (any_ && (row < last_row_ || (row == last_row_ && col <= last_col_))) return give_up();
  if (col >= kMaxColumns) return give_up();
  if (is_text_kind(cell.kind) && cell.text.size() > std::numeric_limits<uint32_t>::max()) return give_up();

  SheetColumns& s = out_;
  if (!any_ || row != last_row_) s.rows_.push_back({row, col});
  if (!any_) s.first_row_ = row;
  any_ = true;
  last_row_ = row;
  last_col_ = col;
  min_col_ = std::min(min_col_, col);
  max_col_ = std::max(max_col_, col);
  if (uint64_t{row} - s.first_row_ < preview_rows_) preview_.on_cell(row, col, cell);

  if (col >= s.columns_.size()) s.columns_.resize(std::max<size_t>(col + 1, s.columns_.size() * 2));
  auto& column = s.columns_[col];
  if (!column) column = std::make_unique<ColumnCells>();
  uint64_t payload = 0;
  uint32_t len = 0;
  switch (cell.kind) {
    case CellKind::Float:
    case CellKind::DateTime: payload = std::bit_cast<uint64_t>(cell.number); break;
    case CellKind::Int: payload = static_cast<uint64_t>(cell.integer); break;
    case CellKind::Bool: payload = cell.boolean ? 1 : 0; break;
    default: {
      const std::string_view t = cell.text_is_stable && s.text_owner_ ? cell.text : column->store_text(cell.text);
      payload = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t.data()));
      len = static_cast<uint32_t>(t.size());
      break;
    }
  }
  column->append(row, cell.kind, payload, len);
  ++s.cells_;
}

SheetColumns SheetColumnsBuilder::finish() && {
  SheetColumns& s = out_;
  if (!usable_ || !any_) {
    s = SheetColumns();
    return std::move(s);
  }
  s.first_col_ = min_col_;
  s.last_col_ = max_col_;
  s.last_row_ = last_row_;
  s.columns_.resize(max_col_ + 1);
  s.columns_.shrink_to_fit();
  if (s.rows_.capacity() > s.rows_.size() + s.rows_.size() / 4) s.rows_.shrink_to_fit();
  s.preview_ = std::move(preview_).finish_with_box(s.first_row_, s.first_col_, s.last_row_, s.last_col_);
  return std::move(s);
}

}  // namespace gw::wb
