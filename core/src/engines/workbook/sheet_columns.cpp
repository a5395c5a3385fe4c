// Column-by-column cell storage of one sheet and its builder.
#include "engines/workbook/sheet_columns.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

namespace gw::wb {
namespace {

// Chunks start small (a column with a handful of cells stays small) and double up to this many cells.
constexpr uint32_t kFirstChunk = 16;
// Fed cell by cell, a column gets chunks of 16, 32, 64 cells and so on; the thirteenth is the
// first to reach 65536, and later ones keep that size.
constexpr uint32_t kMaxChunk = 64 * 1024;
// Text blocks of a column likewise.
constexpr size_t kFirstTextBlock = 1024;
constexpr size_t kMaxTextBlock = 256 * 1024;
// Columns are indexed directly; a sheet wider than this (no workbook format allows it) is stored row by
// row instead.
constexpr uint32_t kMaxColumns = 1u << 16;

// For these kinds the payload is the address of the bytes and the length stands in lens.
// ColumnCells::for_each spells out the same four kinds, so the two lists have to change together.
bool is_text_kind(CellKind k) {
  return k == CellKind::Text || k == CellKind::DateTimeIso || k == CellKind::DurationIso || k == CellKind::Error;
}

}  // namespace

// ---- ColumnCells -----------------------------------------------------------------------------------------

void ColumnCells::append_slow(uint32_t row, CellKind kind, uint64_t payload, uint32_t text_len) {
  if (chunks_.empty() || chunks_.back().count == chunks_.back().capacity) {
    Chunk c;
    c.capacity = chunks_.empty() ? kFirstChunk : std::min(kMaxChunk, chunks_.back().capacity * 2);
    // Starting the run at this very cell means a row gap or a change of kind that falls between
    // two chunks costs no side array.
    c.first_row = row;
    c.kind0 = kind;
    c.vals.reset(new uint64_t[c.capacity]);
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  const uint32_t i = c.count;
  // With first_row 5 and three cells, row 8 would continue the run. Row 9 instead creates rows,
  // which is filled with 5, 6, 7 before the 9 goes in.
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
    // The zeros matter: cells before the chunk's first text, and other kinds after it, never write
    // a length here, yet append_run copies the array as a whole.
    if (!c.lens) c.lens.reset(new uint32_t[c.capacity]());
    c.lens[i] = text_len;
  }
  c.vals[i] = payload;
  ++c.count;
  ++count_;
}

// Returns a view that stays valid while the column keeps the block: when arena_ grows, only the
// pointers move, not the bytes.
std::string_view ColumnCells::store_text(std::string_view t) {
  if (t.empty()) return {};
  // A text is never split, so the tail of the current block is given up when the text doesn't fit.
  // That tail counts in arena_bytes_ but not in text_bytes_, and compact acts on the difference.
  if (block_left_ < t.size()) {
    const size_t last = arena_.empty() ? 0 : std::min(kMaxTextBlock, arena_bytes_);
    // A new block is as large as all earlier ones together, up to kMaxTextBlock: 1024, 1024, 2048,
    // 4096 and so on. A text longer than that gets a block of its own size.
    const size_t size = std::max({t.size(), kFirstTextBlock, last});
    arena_.push_back(std::unique_ptr<char[]>(new char[size]));
    arena_sizes_.push_back(size);
    arena_bytes_ += size;
    block_ = arena_.back().get();
    block_left_ = size;
  }
  std::memcpy(block_, t.data(), t.size());
  std::string_view out(block_, t.size());
  block_ += t.size();
  block_left_ -= t.size();
  text_bytes_ += t.size();
  return out;
}

// Copies n cells of `from` behind the last chunk's cells. The caller provides that chunk with room
// for n, and n is at least 1; absorb sees to both.
void ColumnCells::append_run(const Chunk& from, uint32_t begin, uint32_t n) {
  Chunk& c = chunks_.back();
  const uint32_t at = c.count;
  // A chunk made by absorb has no first row or kind yet, so both come from the first cell copied
  // into it.
  if (at == 0) {
    c.first_row = from.row(begin);
    c.kind0 = from.kind(begin);
  }
  // A flag starts false when its array already exists, since there is nothing left to decide; the
  // scan ends once both are false.
  bool consecutive = !c.rows, uniform = !c.kinds;
  for (uint32_t k = 0; k < n && (consecutive || uniform); ++k) {
    consecutive = consecutive && from.row(begin + k) == c.first_row + at + k;
    uniform = uniform && from.kind(begin + k) == c.kind0;
  }
  if (!consecutive && !c.rows) {
    c.rows.reset(new uint32_t[c.capacity]);
    for (uint32_t k = 0; k < at; ++k) c.rows[k] = c.first_row + k;
  }
  if (!uniform && !c.kinds) {
    c.kinds.reset(new CellKind[c.capacity]);
    std::fill_n(c.kinds.get(), at, c.kind0);
  }
  if (from.lens && !c.lens) c.lens.reset(new uint32_t[c.capacity]());
  // Text payloads are copied as addresses. They stay good because absorb takes over the blocks
  // they point into without moving the bytes.
  std::memcpy(c.vals.get() + at, from.vals.get() + begin, size_t{n} * sizeof(uint64_t));
  for (uint32_t k = 0; k < n; ++k) {
    if (c.rows) c.rows[at + k] = from.row(begin + k);
    if (c.kinds) c.kinds[at + k] = from.kind(begin + k);
  }
  if (from.lens) std::memcpy(c.lens.get() + at, from.lens.get() + begin, size_t{n} * sizeof(uint32_t));
  c.count += n;
  count_ += n;
}

void ColumnCells::absorb(ColumnCells&& later) {
  for (const Chunk& from : later.chunks_) {
    for (uint32_t done = 0; done < from.count;) {
      if (chunks_.empty() || chunks_.back().count == chunks_.back().capacity) {
        Chunk c;
        const uint32_t last = chunks_.empty() ? 0 : chunks_.back().capacity;
        // The new chunk doubles the last one or holds the rest of the source chunk, whichever is
        // more: after 16 cells with 100 left to copy it gets 100, not 32.
        c.capacity = std::clamp(std::max(last * 2, from.count - done), kFirstChunk, kMaxChunk);
        c.vals.reset(new uint64_t[c.capacity]);
        chunks_.push_back(std::move(c));
      }
      const Chunk& c = chunks_.back();
      const uint32_t n = std::min(from.count - done, c.capacity - c.count);
      append_run(from, done, n);
      done += n;
    }
  }
  // block_ still points into this column's own earlier block, no longer the last in arena_, and
  // store_text goes on filling it. arena_ and arena_sizes_ must stay in step, as compact pairs
  // them by index.
  for (auto& b : later.arena_) arena_.push_back(std::move(b));
  arena_sizes_.insert(arena_sizes_.end(), later.arena_sizes_.begin(), later.arena_sizes_.end());
  arena_bytes_ += later.arena_bytes_;
  text_bytes_ += later.text_bytes_;
  // A defaulted move or a moved-out vector would leave the counters and the raw block_ pointer
  // behind; the fresh object clears them, so `later` can't write into a block it no longer owns.
  later = ColumnCells();
}

void ColumnCells::compact() {
  if (count_ == 0) return;
  // Copied texts into one block when more than a fifth of the blocks is unused.
  if (arena_.size() > 1 && arena_bytes_ - text_bytes_ > arena_bytes_ / 5) {
    // For 2048 bytes of blocks the limit is 409: with 1600 in use the 448 unused bytes lead to a
    // copy, with 1700 the 348 do not. Each copied text belongs to one cell, so text_bytes_ is the
    // exact size needed.
    std::unique_ptr<char[]> block(new char[text_bytes_]);
    char* to = block.get();
    for (Chunk& c : chunks_) {
      for (uint32_t k = 0; k < c.count; ++k) {
        if (!is_text_kind(c.kind(k)) || c.lens[k] == 0) continue;
        const char* at = reinterpret_cast<const char*>(static_cast<uintptr_t>(c.vals[k]));
        bool copied = false;  // a text of the workbook's string table stays where it is
        for (size_t b = 0; b < arena_.size() && !copied; ++b) {
          // std::less_equal orders pointers into different arrays, which the built-in operator
          // leaves unspecified.
          const std::less_equal<const char*> le;
          copied = le(arena_[b].get(), at) && le(at + c.lens[k], arena_[b].get() + arena_sizes_[b]);
        }
        if (!copied) continue;
        std::memcpy(to, at, c.lens[k]);
        // Payloads are redirected while the old blocks still exist; those may be freed only after
        // the last cell has been visited.
        c.vals[k] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(to));
        to += c.lens[k];
      }
    }
    arena_.clear();
    arena_sizes_.clear();
    arena_.push_back(std::move(block));
    arena_sizes_.push_back(text_bytes_);
    arena_bytes_ = text_bytes_;
    // The new block is full, so the next store_text must open another instead of writing through a
    // pointer into a freed one.
    block_ = nullptr;
    block_left_ = 0;
  }
}

// Overwrites both outputs. Unlike text_bytes_, the byte count includes texts that stay in the
// workbook's string table.
void ColumnCells::count_from(uint32_t from_row, uint64_t& cells, uint64_t& text_bytes) const {
  cells = 0;
  text_bytes = 0;
  for (const Chunk& c : chunks_) {
    // Rows ascend, so a chunk whose last row is too low can be skipped whole.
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
  // columns_ is indexed by sheet column: with first_col_ 2, relative column 1 is slot 3. Slots of
  // columns without cells are null, which gives the same answer as a column out of range.
  if (empty() || abs >= columns_.size()) return nullptr;
  return columns_[static_cast<size_t>(abs)].get();
}

void SheetColumns::release_column(uint64_t rel_col) {
  const uint64_t abs = uint64_t{first_col_} + rel_col;
  // The slot stays, so the other columns keep their numbers; cells_ and the stored rows don't
  // change either.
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

SheetColumnsBuilder::SheetColumnsBuilder(std::shared_ptr<const void> text_owner, uint64_t preview_rows,
                                         const TextDictionary* dictionary)
    : preview_(text_owner, dictionary), preview_rows_(preview_rows) {
  // Tested before the next line moves text_owner away. Without an owner nothing would keep the
  // dictionary alive, so it is left out.
  if (text_owner) out_.dictionary_ = dictionary;
  out_.text_owner_ = std::move(text_owner);
}

// Nothing sets usable_ back to true: from here on on_cell ignores its input, append_piece fails
// and finish returns an empty store.
void SheetColumnsBuilder::give_up() {
  usable_ = false;
  out_ = SheetColumns();
  preview_ = SheetCellsBuilder();
}

void SheetColumnsBuilder::on_cell(uint32_t row, uint32_t col, const SourceCell& cell) {
  if (!usable_ || cell.kind == CellKind::Empty) return;
  // Positions must strictly increase. After (4, 7), the cells (4, 8) and (5, 0) are accepted,
  // while (4, 7), (4, 3) and (3, 9) end the build.
  if (any_ && (row < last_row_ || (row == last_row_ && col <= last_col_))) return give_up();
  if (col >= kMaxColumns) return give_up();
  if (is_text_kind(cell.kind) && cell.text.size() > std::numeric_limits<uint32_t>::max()) return give_up();

  SheetColumns& s = out_;
  // Columns ascend within a row, so the cell that opens the row is also its leftmost.
  if (!any_ || row != last_row_) s.rows_.push_back({row, col});
  if (!any_) s.first_row_ = row;
  any_ = true;
  last_row_ = row;
  last_col_ = col;
  min_col_ = std::min(min_col_, col);
  max_col_ = std::max(max_col_, col);
  // Counted from the first row with a cell: with 3 preview rows and first row 10, rows 10 to 12
  // are kept. The difference can't go negative, as rows never descend.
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
      // A stable text is kept as a bare address only while an owner is held; otherwise its bytes
      // go into the column's own blocks.
      const std::string_view t = cell.text_is_stable && s.text_owner_ ? cell.text : column->store_text(cell.text);
      payload = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t.data()));
      len = static_cast<uint32_t>(t.size());
      break;
    }
  }
  column->append(row, cell.kind, payload, len);
  ++s.cells_;
}

void SheetColumnsBuilder::compact() {
  for (auto& c : out_.columns_) {
    if (c) c->compact();
  }
}

// Feeds the preview with the piece's cells in rows before `end_row`.
void SheetColumnsBuilder::preview_from(const SheetColumns& piece, uint64_t end_row) {
  // The preview gets these cells column after column, with rows ascending in each, not in the
  // row-major order on_cell passes them in.
  for (size_t col = 0; col < piece.columns_.size(); ++col) {
    const ColumnCells* cells = piece.columns_[col].get();
    if (cells == nullptr) continue;
    for (const ColumnCells::Chunk& c : cells->chunks_) {
      for (uint32_t i = 0; i < c.count; ++i) {
        const uint32_t row = c.row(i);
        // Leaves only this chunk; the later ones hold higher rows and stop at their first cell.
        if (row >= end_row) break;
        const CellKind kind = c.kind(i);
        SourceCell cell;
        cell.kind = kind;
        switch (kind) {
          case CellKind::Float:
          case CellKind::DateTime: cell.number = std::bit_cast<double>(c.vals[i]); break;
          case CellKind::Int: cell.integer = static_cast<int64_t>(c.vals[i]); break;
          case CellKind::Bool: cell.boolean = c.vals[i] != 0; break;
          default:
            cell.text = c.text(i);
            // A text of the string table stays where it is, as when the cell first came in.
            cell.text_is_stable = out_.dictionary_ != nullptr &&
                                  out_.dictionary_->index_of(cell.text) != TextDictionary::kNotFound;
            break;
        }
        preview_.on_cell(row, static_cast<uint32_t>(col), cell);
      }
    }
  }
}

bool SheetColumnsBuilder::append_piece(SheetColumnsBuilder&& piece) {
  if (!usable_) return false;
  if (!piece.usable_) {
    give_up();
    return false;
  }
  if (!piece.any_) return true;
  SheetColumns& s = out_;
  SheetColumns& t = piece.out_;
  const uint32_t row = t.first_row_;
  const uint32_t col = t.rows_.front().first_col;
  // Both sides are already in order within themselves, so comparing the piece's first cell with
  // the last one here is enough.
  if (any_ && (row < last_row_ || (row == last_row_ && col <= last_col_))) {
    give_up();
    return false;
  }
  auto from = t.rows_.begin();
  if (any_ && row == last_row_) ++from;  // the row goes on in the piece
  s.rows_.insert(s.rows_.end(), from, t.rows_.end());
  if (!any_) s.first_row_ = row;
  any_ = true;
  if (uint64_t{row} - s.first_row_ < preview_rows_) {
    // Has to run before absorb empties the piece's columns. A preview limit beyond 32 bits covers
    // every row, and adding first_row_ to it could overflow.
    const uint64_t end = preview_rows_ > UINT32_MAX ? UINT64_MAX : uint64_t{s.first_row_} + preview_rows_;
    preview_from(t, end);
  }
  last_row_ = piece.last_row_;
  last_col_ = piece.last_col_;
  min_col_ = std::min(min_col_, piece.min_col_);
  max_col_ = std::max(max_col_, piece.max_col_);
  if (t.columns_.size() > s.columns_.size()) s.columns_.resize(t.columns_.size());
  for (size_t c = 0; c < t.columns_.size(); ++c) {
    if (!t.columns_[c]) continue;
    if (!s.columns_[c]) s.columns_[c] = std::make_unique<ColumnCells>();
    s.columns_[c]->absorb(std::move(*t.columns_[c]));
  }
  s.cells_ += t.cells_;
  // Also marks the piece unusable, so appending it again stops at the usable_ check before front()
  // is called on an empty rows_.
  piece.give_up();
  return true;
}

std::unique_ptr<SheetCellSink> SheetColumnsPieces::open_piece() {
  // No preview rows here: append_piece fills the joining builder's preview from the pieces.
  return std::make_unique<SheetColumnsBuilder>(text_owner_, 0);
}

// The cast, like the one in close_piece, relies on the sink having come from open_piece.
void SheetColumnsPieces::seal_piece(SheetCellSink& piece) { static_cast<SheetColumnsBuilder&>(piece).compact(); }

bool SheetColumnsPieces::close_piece(std::unique_ptr<SheetCellSink> piece) {
  return into_.append_piece(std::move(static_cast<SheetColumnsBuilder&>(*piece)));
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
  // Shrinking may copy the whole list, so it waits until over a quarter is spare: for 1000 rows a
  // capacity of 1250 stays, 1251 is cut.
  if (s.rows_.capacity() > s.rows_.size() + s.rows_.size() / 4) s.rows_.shrink_to_fit();
  // The preview saw only the first rows, so it is given the whole sheet's box, which the lines
  // above must have set.
  s.preview_ = std::move(preview_).finish_with_box(s.first_row_, s.first_col_, s.last_row_, s.last_col_);
  // s is a reference and SheetColumns can't be copied, so the move has to be written out.
  return std::move(s);
}

}  // namespace gw::wb
