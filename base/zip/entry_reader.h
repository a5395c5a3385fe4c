// EntryReader: streams the decompressed bytes of one ZIP entry into caller buffers. It holds the
// entry to its declared size and to the archive's limits as bytes are produced (so a bomb stops at
// the limit, having done no more work than that), and checks size and CRC-32 at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/zip/decompressor.h"
#include "base/zip/zip_archive.h"
#include "base/result.h"

namespace gw::zip {

// Why an entry could not be read, for callers that answer each kind of damage in their own words.
enum class EntryFault {
  None,
  Encrypted,
  Unsupported,   // compression method
  Header,        // local header corrupt, or sizes that contradict the method
  Truncated,     // data or stream ends early
  Corrupt,       // the decoder refused the data
  SizeMismatch,  // more or fewer bytes than declared
  Checksum,
  Limit,         // a ZipLimits figure was reached
};

class EntryReader {
 public:
  // `fault` (when given) receives why opening failed, or EntryFault::None.
  static Result<std::unique_ptr<EntryReader>> open(std::shared_ptr<const ZipArchive> archive, size_t index,
                                                   DeflateBackend backend = DeflateBackend::Auto,
                                                   EntryFault* fault = nullptr);

  // Writes up to `cap` bytes to `dst` and answers how many; 0 only at the end of the entry, once
  // its size and CRC have been checked.
  Result<size_t> read(uint8_t* dst, size_t cap);

  const ZipEntry& entry() const { return *entry_; }
  uint64_t produced() const { return produced_; }
  // Why the last read failed (EntryFault::None while reads succeed).
  EntryFault fault() const { return fault_; }

 private:
  EntryReader() = default;
  Status start(DeflateBackend backend);
  Status refill_input();
  Status finish();
  Error fail(EntryFault fault, const std::string& what);

  std::shared_ptr<const ZipArchive> archive_;
  const ZipEntry* entry_ = nullptr;
  std::unique_ptr<Decompressor> decoder_;
  uint64_t data_offset_ = 0;      // of the compressed data in the input
  uint64_t compressed_left_ = 0;  // not yet handed to the decoder
  const uint8_t* in_ = nullptr;   // compressed bytes handed over but not consumed
  size_t in_len_ = 0;
  std::vector<uint8_t> in_buf_;  // used when the input is not memory resident
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool stream_ended_ = false;
  bool done_ = false;
  EntryFault fault_ = EntryFault::None;
};

// Reads a whole entry into a string, refusing entries larger than `max_bytes`.
Result<std::string> read_entry(std::shared_ptr<const ZipArchive> archive, size_t index, uint64_t max_bytes);

}  // namespace gw::zip
