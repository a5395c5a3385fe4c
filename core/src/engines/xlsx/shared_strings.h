// The shared string table: every string of the part in one flat byte buffer plus an offsets array,
// so a table of millions of strings costs two allocations, and a lookup is two loads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engines/xlsx/xml_stream.h"
#include "base/result.h"

namespace gw::xlsx {

struct SharedStringsLimits {
  uint64_t max_strings = 64ull << 20;
  size_t max_item_bytes = 64u << 20;  // one <si> element
};

class SharedStrings {
 public:
  SharedStrings() : offsets_{0} {}

  // Streams the part from `src`: memory is the strings themselves plus one window.
  static Result<SharedStrings> parse(ByteSource& src, std::string_view part_name,
                                     const SharedStringsLimits& limits = {});

  size_t size() const { return offsets_.size() - 1; }
  std::string_view get(size_t i) const {
    return std::string_view(data_.data() + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i]));
  }
  uint64_t byte_size() const { return data_.size(); }
  // The entries back to back, and their size()+1 bounds within them.
  std::string_view bytes() const { return data_; }
  const uint64_t* offsets() const { return offsets_.data(); }

 private:
  std::string data_;
  std::vector<uint64_t> offsets_;
};

}  // namespace gw::xlsx
