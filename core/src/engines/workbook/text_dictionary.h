// TextDictionary: a workbook's shared-string table as the frame's string dictionary. A text column whose
// cells all come from the table is built as a dictionary-encoded column (one index per row) over one
// dictionary column holding the table, so a string that many cells share is kept once however many
// cells, columns or sheets refer to it. The dictionary column is built on first use, once per workbook,
// and charged to the run once.
// Thread safety: index_of and column may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "frame/column.h"

namespace gw::wb {

class TextDictionary {
 public:
  static constexpr uint32_t kNotFound = UINT32_MAX;

  // `bytes` holds the entries back to back and `offsets` their count+1 ascending bounds within it; both
  // belong to the table's owner and must outlive this object. A table too large to index with 32 bits
  // never matches (its columns stay plain).
  TextDictionary(std::string_view bytes, const uint64_t* offsets, size_t count);

  // The index of the table entry `text` is a view of; an empty text maps to the empty entry kept after
  // the table's own. kNotFound when the text lies anywhere else (an inline string, a copied text).
  uint32_t index_of(std::string_view text) const;

  // The table's entries and one empty entry after them, as a plain String column.
  ColumnPtr column() const;

 private:
  std::string_view bytes_;
  const uint64_t* offsets_;
  size_t count_;
  mutable std::once_flag built_;
  mutable ColumnPtr column_;
};

}  // namespace gw::wb
