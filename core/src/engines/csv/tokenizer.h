// CSV tokenizer: splits an in-memory buffer into records and fields without copying. Fields are
// offsets into the buffer; a field that needs unquoting (doubled quotes, text after a closing quote)
// is flagged and decoded later by for_each_unquoted_piece. Records end at LF or CRLF; quoted fields may
// span lines. One pass, vector scanning for separators and line ends, no allocation per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::csv {

struct Field {
  static constexpr uint64_t kQuoted = uint64_t{1} << 63;   // the field came in quotes
  static constexpr uint64_t kEscaped = uint64_t{1} << 62;  // raw text: decode with for_each_unquoted_piece
  static constexpr uint64_t kSizeMask = kEscaped - 1;

  uint64_t begin = 0;
  uint64_t size_flags = 0;

  uint64_t size() const { return size_flags & kSizeMask; }
  bool quoted() const { return (size_flags & kQuoted) != 0; }
  bool escaped() const { return (size_flags & kEscaped) != 0; }
  std::string_view raw(std::string_view data) const { return data.substr(begin, size()); }
};

// Records of one batch: record r is fields[row_begin[r] .. row_begin[r+1]).
struct RecordBatch {
  std::vector<Field> fields;
  std::vector<size_t> row_begin{0};

  size_t rows() const { return row_begin.size() - 1; }
  std::span<const Field> row(size_t r) const {
    return {fields.data() + row_begin[r], row_begin[r + 1] - row_begin[r]};
  }
  void clear() {
    fields.clear();
    row_begin.assign(1, 0);
  }
};

class Tokenizer {
 public:
  // `data` must outlive the tokenizer. A record with more than `max_fields_per_record` fields fails.
  Tokenizer(std::string_view data, char separator, size_t max_fields_per_record);

  // Lines that hold nothing (empty, or only CR) are not records and are passed over.
  // Appends up to `max_rows` records to `batch` (stopping early once it holds `max_fields` fields; at
  // least one record when any is left). Fails on an unterminated quoted field or an oversized record.
  // No record is started at or after `stop` (a record started before it is read to its end).
  Status next_batch(RecordBatch* batch, size_t max_rows, size_t max_fields, size_t stop = SIZE_MAX);
  // Skips lines that hold nothing (empty, or only CR) at the current position.
  void skip_blank_lines();

  // Continues from a position that position() answered earlier.
  void seek(size_t pos) {
    pos_ = pos;
    block_ = kNoBlock;
  }

  bool done() const { return pos_ >= data_.size(); }
  size_t position() const { return pos_; }
  std::string_view data() const { return data_; }

  // 1-based line of a byte offset (counts line feeds before it).
  size_t line_of(size_t offset) const;

 private:
  Status read_record(RecordBatch* batch);
  // First offset at or after `pos` holding the separator, a line feed or a quote (or the data's end).
  // Works on a bitmask of one 64-byte block at a time, so short fields cost a bit scan each.
  size_t next_special(size_t pos) {
    const size_t end = data_.size();
    while (pos < end) {
      if (pos - block_ >= 64) load_block(pos & ~size_t{63});
      const uint64_t m = mask_ >> (pos - block_);
      if (m != 0) return pos + static_cast<size_t>(__builtin_ctzll(m));
      pos = block_ + 64;
    }
    return end;
  }
  void load_block(size_t block);

  static constexpr size_t kNoBlock = ~size_t{0} - 64;
  std::string_view data_;
  char sep_;
  size_t max_fields_;
  size_t pos_ = 0;
  size_t block_ = kNoBlock;  // start of the block whose mask is held
  uint64_t mask_ = 0;
};

// Calls emit(std::string_view) with the pieces of the decoded text of a raw quoted field (`raw`
// starts at its opening quote): doubled quotes become one, the closing quote is dropped, and text
// after it is kept as it stands.
template <typename Emit>
void for_each_unquoted_piece(std::string_view raw, Emit&& emit) {
  size_t i = 1;  // past the opening quote
  const size_t n = raw.size();
  while (i < n) {
    size_t q = raw.find('"', i);
    if (q == std::string_view::npos) {
      emit(raw.substr(i));
      return;
    }
    if (q > i) emit(raw.substr(i, q - i));
    if (q + 1 < n && raw[q + 1] == '"') {
      emit(raw.substr(q, 1));
      i = q + 2;
      continue;
    }
    // Closing quote: whatever follows is literal text.
    if (q + 1 < n) emit(raw.substr(q + 1));
    return;
  }
}

// The decoded text of a field: a view into `data` when it needs no decoding, else decoded into
// `scratch`.
std::string_view field_text(std::string_view data, const Field& f, std::string* scratch);

}  // namespace gw::csv
