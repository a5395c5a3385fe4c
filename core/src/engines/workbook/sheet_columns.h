// SheetColumns: a sheet's cells held column by column while a workbook loads, so that the frame can be
// built one column at a time and each column's cells given back as soon as its frame column exists: the
// cells and the frame never sit side by side in full. A column's cells live in chunks that never move
// once written; a chunk stores rows and kinds only when they vary (a dense column of numbers costs its
// 8-byte values and nothing else). The first rows are also kept row by row, with the whole sheet's
// bounding box, for header placement.
// Built from cells that arrive in row-major order; any other order (or a repeated position) leaves the
// builder unusable, and the caller collects the sheet into SheetCells instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engines/workbook/sheet_cells.h"
#include "engines/workbook/workbook_source.h"

namespace gw::wb {

// The cells of one column, in ascending rows.
class ColumnCells {
 public:
  ColumnCells() = default;
  ColumnCells(ColumnCells&&) noexcept = default;
  ColumnCells& operator=(ColumnCells&&) noexcept = default;

  size_t size() const { return count_; }
  // Calls f(row, kind, payload, text) for every cell in row order: payload holds the bits of a Float or
  // DateTime, the Int, or 0/1 for a Bool; text is set for the text kinds.
  template <typename F>
  void for_each(F&& f) const;
  // Calls f(kind) once per run of cells of one kind (a chunk of one kind is one call); cells in rows
  // below `from_row` are left out.
  template <typename F>
  void for_each_kind(uint32_t from_row, F&& f) const;
  // Cells in rows at or after `from_row`, and the bytes of their texts.
  void count_from(uint32_t from_row, uint64_t& cells, uint64_t& text_bytes) const;
  size_t memory_bytes() const;

 private:
  friend class SheetColumnsBuilder;

  struct Chunk {
    uint32_t capacity = 0;
    uint32_t count = 0;
    uint32_t first_row = 0;
    CellKind kind0 = CellKind::Empty;
    std::unique_ptr<uint32_t[]> rows;   // null while the rows run first_row, first_row + 1, ...
    std::unique_ptr<CellKind[]> kinds;  // null while every cell is of kind0
    std::unique_ptr<uint32_t[]> lens;   // text lengths, from the chunk's first text on
    std::unique_ptr<uint64_t[]> vals;   // payloads; text cells hold their bytes' address

    uint32_t row(uint32_t i) const { return rows ? rows[i] : first_row + i; }
    CellKind kind(uint32_t i) const { return kinds ? kinds[i] : kind0; }
    std::string_view text(uint32_t i) const {
      return {reinterpret_cast<const char*>(static_cast<uintptr_t>(vals[i])), lens[i]};
    }
  };

  // A cell that continues the last chunk's run of rows and kind goes in without further checks (a chunk
  // of one kind has text lengths exactly when that kind is a text kind).
  void append(uint32_t row, CellKind kind, uint64_t payload, uint32_t text_len) {
    if (!chunks_.empty()) {
      Chunk& c = chunks_.back();
      if (c.count < c.capacity && !c.rows && !c.kinds && kind == c.kind0 && row == c.first_row + c.count) {
        if (c.lens) c.lens[c.count] = text_len;
        c.vals[c.count++] = payload;
        ++count_;
        return;
      }
    }
    append_slow(row, kind, payload, text_len);
  }
  void append_slow(uint32_t row, CellKind kind, uint64_t payload, uint32_t text_len);
  std::string_view store_text(std::string_view t);
  // Puts the cells of `later`, all in rows below this column's, behind this column's cells: the values
  // are copied into this column's chunks (which grow as one builder's do, so that a column's memory
  // is a few large blocks of the joining thread), its text blocks are taken over.
  void absorb(ColumnCells&& later);
  void append_run(const Chunk& from, uint32_t begin, uint32_t n);
  // Gathers the copied texts into one block when the blocks' growth left much of them unused.
  void compact();

  std::vector<Chunk> chunks_;
  size_t count_ = 0;
  // Copied text bytes, in blocks that grow with the column.
  std::vector<std::unique_ptr<char[]>> arena_;
  std::vector<size_t> arena_sizes_;
  char* block_ = nullptr;
  size_t block_left_ = 0;
  size_t arena_bytes_ = 0;
  size_t text_bytes_ = 0;  // of them in use
};

class SheetColumns {
 public:
  SheetColumns() = default;
  SheetColumns(SheetColumns&&) noexcept = default;
  SheetColumns& operator=(SheetColumns&&) noexcept = default;

  bool empty() const { return cells_ == 0; }
  size_t cell_count() const { return cells_; }
  // Bounding box in sheet coordinates (all 0 when empty), as SheetCells gives it.
  uint32_t first_row() const { return first_row_; }
  uint32_t first_col() const { return first_col_; }
  uint32_t last_row() const { return last_row_; }
  uint32_t last_col() const { return last_col_; }
  uint64_t height() const { return empty() ? 0 : uint64_t{last_row_} - first_row_ + 1; }
  uint64_t width() const { return empty() ? 0 : uint64_t{last_col_} - first_col_ + 1; }

  // The first rows (as many as the builder was asked to keep) with the whole sheet's bounding box.
  const SheetCells& preview() const { return preview_; }

  // Every row holding cells, ascending: its sheet row and the sheet column of its first cell.
  struct StoredRow {
    uint32_t row;
    uint32_t first_col;
  };
  const std::vector<StoredRow>& stored_rows() const { return rows_; }

  // The cells of relative column `rel_col`; null when it holds none (or has been released).
  const ColumnCells* column(uint64_t rel_col) const;
  // Gives the column's memory back.
  void release_column(uint64_t rel_col);

  // Bytes held by the store (text bytes of the workbook's string table excluded).
  size_t memory_bytes() const;

  // The workbook's string table as a dictionary for the text columns built from these cells (null: none).
  const TextDictionary* text_dictionary() const { return dictionary_; }

 private:
  friend class SheetColumnsBuilder;

  std::vector<std::unique_ptr<ColumnCells>> columns_;  // by sheet column
  std::vector<StoredRow> rows_;
  SheetCells preview_;
  std::shared_ptr<const void> text_owner_;
  const TextDictionary* dictionary_ = nullptr;  // kept alive by text_owner_
  size_t cells_ = 0;
  uint32_t first_row_ = 0, first_col_ = 0, last_row_ = 0, last_col_ = 0;
};

class SheetColumnsBuilder final : public SheetCellSink {
 public:
  // `text_owner` keeps alive the texts a source marks as stable (null: copy them all); `preview_rows`:
  // how many rows from the first one holding a value are also kept row by row; `dictionary`: the
  // owner's string table, if any.
  SheetColumnsBuilder(std::shared_ptr<const void> text_owner, uint64_t preview_rows,
                      const TextDictionary* dictionary = nullptr);

  void on_cell(uint32_t row, uint32_t col, const SourceCell& cell) override;
  // False when the cells did not come in row-major order, a position came twice, or a column lies
  // beyond what this store indexes: the store is then dropped and the sheet must be read again.
  bool usable() const { return usable_; }
  SheetColumns finish() &&;

  // A sheet read in row ranges: each range is collected by a builder of its own (without preview rows),
  // its texts compacted on the thread that read it, then appended here in sheet order (the values are
  // copied into this builder's chunks). Appending fails, and leaves
  // this builder unusable, when the piece is unusable or its cells do not follow the cells so far in
  // row-major order; the result is then the same as one builder fed all the cells gives.
  void compact();
  bool append_piece(SheetColumnsBuilder&& piece);

 private:
  void give_up();
  void preview_from(const SheetColumns& piece, uint64_t end_row);

  SheetColumns out_;
  SheetCellsBuilder preview_;
  uint64_t preview_rows_;
  uint32_t min_col_ = UINT32_MAX, max_col_ = 0;
  uint32_t last_row_ = 0, last_col_ = 0;
  bool any_ = false;
  bool usable_ = true;
};

// Collects a sheet read in pieces (WorkbookSource::read_sheet_in_pieces) into one builder.
class SheetColumnsPieces final : public SheetPieces {
 public:
  SheetColumnsPieces(SheetColumnsBuilder& into, std::shared_ptr<const void> text_owner)
      : into_(into), text_owner_(std::move(text_owner)) {}
  std::unique_ptr<SheetCellSink> open_piece() override;
  void seal_piece(SheetCellSink& piece) override;
  bool close_piece(std::unique_ptr<SheetCellSink> piece) override;

 private:
  SheetColumnsBuilder& into_;
  std::shared_ptr<const void> text_owner_;
};

// ---- templates -------------------------------------------------------------------------------------

template <typename F>
void ColumnCells::for_each(F&& f) const {
  for (const Chunk& c : chunks_) {
    for (uint32_t i = 0; i < c.count; ++i) {
      const CellKind k = c.kind(i);
      const bool is_text = k == CellKind::Text || k == CellKind::DateTimeIso || k == CellKind::DurationIso ||
                           k == CellKind::Error;
      f(c.row(i), k, c.vals[i], is_text ? c.text(i) : std::string_view());
    }
  }
}

template <typename F>
void ColumnCells::for_each_kind(uint32_t from_row, F&& f) const {
  for (const Chunk& c : chunks_) {
    if (c.count == 0 || c.row(c.count - 1) < from_row) continue;
    if (!c.kinds && c.row(0) >= from_row) {
      f(c.kind0);
      continue;
    }
    for (uint32_t i = 0; i < c.count; ++i) {
      if (c.row(i) >= from_row) f(c.kind(i));
    }
  }
}

}  // namespace gw::wb
