// The shared-string table seen as a frame dictionary.
#include "engines/workbook/text_dictionary.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "util/run_context.h"

namespace gw::wb {

// Finds a text's entry number in the shared-string table by the address of its view, without
// comparing characters, and builds the matching dictionary column once. Both give the extra empty
// entry the number count_, so an index from index_of fits column() as it is. A table with
// kNotFound or more entries is treated as having none.
TextDictionary::TextDictionary(std::string_view bytes, const uint64_t* offsets, size_t count)
    : bytes_(bytes), offsets_(offsets), count_(count >= kNotFound ? 0 : count) {}

uint32_t TextDictionary::index_of(std::string_view text) const {
  if (text.empty()) return static_cast<uint32_t>(count_);
  if (count_ == 0) return kNotFound;
  const std::less_equal<const char*> le;
  if (!le(bytes_.data(), text.data()) || !le(text.data() + text.size(), bytes_.data() + bytes_.size())) {
    return kNotFound;
  }
  const auto at = static_cast<uint64_t>(text.data() - bytes_.data());
  // The last entry starting at `at` (empty entries before it share its start).
  const uint64_t* end = offsets_ + count_ + 1;
  // With offsets 0, 3, 3, 7 and a four-byte text at 3, upper_bound stops at the 7 and i becomes 2,
  // the entry that really holds the bytes.
  const uint64_t* it = std::upper_bound(offsets_, end, at);
  if (it == offsets_) return kNotFound;
  const size_t i = static_cast<size_t>(it - offsets_) - 1;
  // A view of just part of an entry fails on its start or its length.
  if (i >= count_ || offsets_[i] != at || offsets_[i + 1] - at != text.size()) return kNotFound;
  return static_cast<uint32_t>(i);
}

ColumnPtr TextDictionary::column() const {
  std::call_once(built_, [this] {
    const size_t entries = count_ + 1;
    const uint64_t base = count_ == 0 ? 0 : offsets_[0];
    const uint64_t used = count_ == 0 ? 0 : offsets_[count_] - base;
    charge_work(used + (entries + 1) * sizeof(uint64_t));
    std::vector<uint8_t> offs((entries + 1) * sizeof(uint64_t));
    auto* off = reinterpret_cast<uint64_t*>(offs.data());
    // Shifted so that the first entry starts at 0, wherever the table begins within bytes_.
    for (size_t i = 0; i <= count_; ++i) off[i] = count_ == 0 ? 0 : offsets_[i] - base;
    off[entries] = used;  // the empty entry
    std::vector<uint8_t> chars(used);
    if (used > 0) std::memcpy(chars.data(), bytes_.data() + base, used);
    column_ = std::make_shared<const Column>(DType::String, entries, 0, nullptr,
                                             std::make_shared<const Buffer>(Buffer{std::move(offs)}),
                                             std::make_shared<const Buffer>(Buffer{std::move(chars)}));
  });
  return column_;
}

}  // namespace gw::wb
