// CSV tokenizer: record and field boundaries over a byte buffer.
#include "engines/csv/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gw::csv {
namespace {

}  // namespace

// Walks the buffer once, turning records into field offsets. next_batch skips blank lines and
// calls read_record, which finds the end of unquoted text through next_special and closing quotes
// through memchr. next_special answers from a cached bitmask of one 64-byte block, which
// load_block refills when the position leaves it. Decoding is put off: fields flagged as escaped
// are unquoted by field_text.
Tokenizer::Tokenizer(std::string_view data, char separator, size_t max_fields_per_record)
    : data_(data), sep_(separator), max_fields_(max_fields_per_record) {}

void Tokenizer::load_block(size_t block) {
  block_ = block;
  const char* p = data_.data() + block;
  const size_t n = std::min<size_t>(64, data_.size() - block);
  uint64_t m = 0;
#if defined(__SSE2__)
  // The vector path loads 64 bytes, so a shorter last block takes the byte loop, which leaves the
  // bits past the data zero.
  if (n == 64) {
    const __m128i vs = _mm_set1_epi8(sep_);
    const __m128i vn = _mm_set1_epi8('\n');
    const __m128i vq = _mm_set1_epi8('"');
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, vs), _mm_cmpeq_epi8(x, vn)), _mm_cmpeq_epi8(x, vq));
      // Bit i of the mask stands for byte i of the block: byte 3 of the second 16-byte load lands
      // on bit 19.
      m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
    }
    mask_ = m;
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == sep_ || c == '\n' || c == '"') m |= uint64_t{1} << i;
  }
  mask_ = m;
}

size_t Tokenizer::line_of(size_t offset) const {
  // Counts from the start of the data, so the cost grows with the offset; the calls here are made
  // only to build error messages.
  offset = std::min(offset, data_.size());
  return static_cast<size_t>(std::count(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) + 1;
}

void Tokenizer::skip_blank_lines() {
  const size_t n = data_.size();
  while (pos_ < n) {
    if (data_[pos_] == '\n') {
      // A CR counts as blank only before LF or at the end of the data; otherwise it begins a
      // record.
      ++pos_;
    } else if (data_[pos_] == '\r' && (pos_ + 1 == n || data_[pos_ + 1] == '\n')) {
      pos_ += (pos_ + 1 == n) ? 1 : 2;
    } else {
      break;
    }
  }
}

Status Tokenizer::next_batch(RecordBatch* batch, size_t max_rows, size_t max_fields, size_t stop) {
  stop = std::min(stop, data_.size());
  size_t added = 0;
  while (added < max_rows) {
    skip_blank_lines();
    if (pos_ >= stop) break;
    // Testing added first lets a batch that is already full still take one record, so the caller
    // makes progress.
    if (added > 0 && batch->fields.size() >= max_fields) break;
    GW_RETURN_IF_ERROR(read_record(batch));
    ++added;
  }
  // Leaves the position on the next record or at the end, so done() is true after trailing blank
  // lines.
  skip_blank_lines();
  return Status::OK();
}

Status Tokenizer::read_record(RecordBatch* batch) {
  const char* base = data_.data();
  const size_t end = data_.size();
  const size_t record_start = pos_;
  size_t count = 0;
  size_t pos = pos_;
  while (true) {
    if (++count > max_fields_) {
      return make_error("record at line " + std::to_string(line_of(record_start)) + " has more than " +
                        std::to_string(max_fields_) + " fields");
    }
    Field f;
    if (pos < end && base[pos] == '"') {
      const size_t open = pos;
      uint64_t flags = Field::kQuoted;
      size_t p = pos + 1;
      size_t close;
      while (true) {
        const void* q = std::memchr(base + p, '"', end - p);
        if (q == nullptr) {
          return make_error("unterminated quoted field starting at line " + std::to_string(line_of(open)));
        }
        close = static_cast<size_t>(static_cast<const char*>(q) - base);
        if (close + 1 < end && base[close + 1] == '"') {
          flags |= Field::kEscaped;
          // Jumps over both quotes of a pair, so the second is not taken for a closing quote.
          p = close + 2;
          continue;
        }
        break;
      }
      size_t after = close + 1;
      const bool clean_end = after == end || base[after] == sep_ || base[after] == '\n' ||
                             (base[after] == '\r' && (after + 1 == end || base[after + 1] == '\n'));
      if (clean_end) {
        // An escaped field keeps its outer quotes because the decoder starts past the opening one:
        // "a""b" has size 6. A plain "ab" is stored without them, with size 2.
        if (flags & Field::kEscaped) {
          f.begin = open;
          f.size_flags = (after - open) | flags;
        } else {
          f.begin = open + 1;
          f.size_flags = (close - open - 1) | flags;
        }
        pos = after;
      } else {
        // Text after the closing quote: the field runs to the next separator or line end.
        size_t e = next_special(after);
        while (e < end && base[e] == '"') e = next_special(e + 1);
        size_t stop = e;
        if (e < end && base[e] == '\n' && stop > after && base[stop - 1] == '\r') --stop;
        if (e == end && stop > after && base[stop - 1] == '\r') --stop;
        f.begin = open;
        // Flagged as escaped even without doubled quotes, so that "ab"x is decoded to abx.
        f.size_flags = (stop - open) | flags | Field::kEscaped;
        pos = e;
      }
    } else {
      size_t e = next_special(pos);
      while (e < end && base[e] == '"') e = next_special(e + 1);  // a quote inside an unquoted field is text
      size_t stop = e;
      // The CR of a CRLF, or one ending the data, is dropped; a CR before a separator stays in the
      // value.
      if (stop > pos && base[stop - 1] == '\r' && (e == end || base[e] == '\n')) --stop;
      f.begin = pos;
      f.size_flags = stop - pos;
      pos = e;
    }
    batch->fields.push_back(f);
    if (pos >= end) break;
    const char c = base[pos];
    if (c == sep_) {
      ++pos;
      if (pos == end) {
        // A separator right before the end of the data: one more, empty field.
        if (++count > max_fields_) {
          return make_error("record at line " + std::to_string(line_of(record_start)) + " has more than " +
                            std::to_string(max_fields_) + " fields");
        }
        // "a," at the end of the data gives two fields; offset end with size 0 is still a valid
        // substring.
        batch->fields.push_back(Field{end, 0});
        break;
      }
      continue;
    }
    // Reached only after a cleanly closed quoted field, since the other scans run on to a
    // separator, line feed or the end.
    if (c == '\r') {
      pos += (pos + 1 < end && base[pos + 1] == '\n') ? 2 : 1;
      break;
    }
    // '\n'
    ++pos;
    break;
  }
  // Position and row_begin change only once the record is complete, so a failing record moves
  // neither.
  pos_ = pos;
  batch->row_begin.push_back(batch->fields.size());
  return Status::OK();
}

// A decoded result points into scratch and holds only until scratch is next changed.
std::string_view field_text(std::string_view data, const Field& f, std::string* scratch) {
  std::string_view raw = f.raw(data);
  if (!f.escaped()) return raw;
  scratch->clear();
  for_each_unquoted_piece(raw, [&](std::string_view piece) { scratch->append(piece); });
  return *scratch;
}

}  // namespace gw::csv
