// Decoding of one column chunk: its pages (dictionary, data v1 and v2) are inflated and decoded into
// the chunk's level streams and its non-null physical values. Every size read from the file is
// checked against the bytes present, and every allocation is charged to a DecodeBudget first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "parquet/encodings.h"
#include "parquet/metadata.h"
#include "engines/parquet/schema.h"
#include "base/result.h"
#include "util/run_context.h"

namespace gw::parquet {

// Limits that keep a hostile file from taking unbounded memory.
struct ReadLimits {
  uint64_t max_page_bytes = uint64_t{512} << 20;      // one page, inflated
  uint64_t max_decoded_bytes = uint64_t{8} << 30;     // everything inflated and decoded in one read
};

// Bytes inflated and decoded so far, shared by the threads of one read.
// Built on the reading thread: the bytes also count against that thread's run, from whichever
// thread decodes them.
class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t limit) : limit_(limit), run_(current_run()) {}
  Status charge(uint64_t bytes);

 private:
  std::atomic<uint64_t> used_{0};
  uint64_t limit_;
  RunContext* run_;
};

// Non-null values in file order: fixed-width values (`width` bytes each; booleans one byte) or byte
// arrays. The byte arrays of a text column whose pages all refer to the chunk's dictionary stay coded:
// value k is entry indices[k] of `dictionary` (each entry decoded once), and `bytes` is empty.
struct PhysicalValues {
  size_t width = 0;  // 0 for BYTE_ARRAY
  std::vector<uint8_t> fixed;
  ByteArrays bytes;
  bool utf8_known = false;  // every byte array is known to be well-formed UTF-8 (e.g. from a checked dictionary)
  bool coded = false;
  ByteArrays dictionary;
  std::vector<uint32_t> indices;
  size_t size() const { return coded ? indices.size() : width == 0 ? bytes.size() : fixed.size() / width; }
};

// The entries `indices` name, one after another; `charge` is asked for their bytes first.
template <typename Charge>
Result<ByteArrays> entries_of(const std::vector<uint32_t>& indices, const ByteArrays& dictionary, Charge&& charge) {
  uint64_t total = 0;
  for (uint32_t i : indices) total += dictionary.length(i);
  GW_RETURN_IF_ERROR(charge(total + indices.size() * 8));
  ByteArrays b;
  b.chars.reserve(static_cast<size_t>(total));
  b.offsets.reserve(indices.size() + 1);
  for (uint32_t i : indices) b.append(dictionary.data(i), dictionary.length(i));
  return b;
}

// Coded values as plain byte arrays (what every use but the text column needs).
template <typename Charge>
Status decode_coded(PhysicalValues& v, Charge&& charge) {
  if (!v.coded) return Status::success();
  GW_ASSIGN_OR_RETURN(v.bytes, entries_of(v.indices, v.dictionary, charge));
  v.coded = false;
  v.dictionary = ByteArrays{};
  v.indices = {};
  return Status::success();
}

struct LeafChunk {
  size_t entries = 0;          // level entries (values and nulls, at every nesting)
  std::vector<uint16_t> def;   // empty when the leaf's max definition level is 0
  std::vector<uint16_t> rep;   // empty when the leaf's max repetition level is 0
  PhysicalValues values;
};

// Bytes per value of a physical type (0 for BYTE_ARRAY).
size_t physical_width(PhysicalType type, int32_t type_length);

Result<LeafChunk> read_column_chunk(std::string_view file, size_t data_end, const ColumnChunk& chunk,
                                    const LeafInfo& leaf, const ReadLimits& limits, DecodeBudget& budget);

}  // namespace gw::parquet
