// TextSink: String column assembly with bounded growth.
#include "engines/csv/text_sink.h"

#include <algorithm>
#include <memory>

#include "frame/bitmap.h"

namespace gw::csv {

// Assembles offsets, characters and an optional validity bitmap, then moves them into a column.
// The offsets start with a zero entry, and ending a value writes the next one from the current
// character count. Validity bits are pushed before the offset, because that step advances the
// length both use.
TextSink::TextSink() { offsets_.assign(16 * sizeof(uint64_t), 0); }

void TextSink::grow_chars(size_t need, size_t input_left) {
  const size_t cap = chars_.capacity();
  // Doubling, but never past what the rest of the input can still bring.
  size_t want = std::max(need, cap * 2);
  const size_t bound = chars_.size() + input_left;
  // With 900 bytes held, capacity 1000, 200 needed and 300 left, doubling asks for 2000 but the
  // bound gives 1200. A bound below the need is ignored.
  if (bound >= need) want = std::min(want, bound);
  chars_.reserve(std::max(want, size_t{64}));
}

void TextSink::reserve(size_t rows, size_t bytes) {
  const size_t entries = len_ + rows + 1;
  if (entries * sizeof(uint64_t) > offsets_.size()) offsets_.resize(entries * sizeof(uint64_t));
  chars_.reserve(chars_.size() + bytes);
}

void TextSink::append_null() {
  if (nulls_ == 0) {
    // Earlier values become valid in retrospect; bits past them must be zero, since push_valid
    // only sets bits. Ten values give 0xFF, 0x03.
    validity_.assign(bitmap::bytes_for(len_), 0xFF);
    if (len_ & 7) validity_.back() = static_cast<uint8_t>((1u << (len_ & 7)) - 1);
  }
  push_valid(false);
  ++nulls_;
  push_offset();
}

void TextSink::append_nulls(size_t n) {
  if (n == 0) return;
  offsets_.reserve((len_ + n + 1) * sizeof(uint64_t));
  validity_.reserve(bitmap::bytes_for(len_ + n));
  for (size_t i = 0; i < n; ++i) append_null();
}

ColumnPtr TextSink::finish() {
  offsets_.resize((len_ + 1) * sizeof(uint64_t));
  auto buf = [](std::vector<uint8_t> v) {
    auto b = std::make_shared<Buffer>();
    b->bytes = std::move(v);
    return BufferPtr(std::move(b));
  };
  BufferPtr validity = nulls_ ? buf(std::move(validity_)) : nullptr;
  auto col = std::make_shared<const Column>(DType::String, len_, 0, std::move(validity), buf(std::move(offsets_)),
                                            buf(std::move(chars_)));
  offsets_.assign(16 * sizeof(uint64_t), 0);
  chars_ = {};
  validity_ = {};
  len_ = 0;
  nulls_ = 0;
  return col;
}

}  // namespace gw::csv
