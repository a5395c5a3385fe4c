// ZipArchive: the table of contents of a ZIP file (end of central directory, ZIP64 records and the
// central directory) and access to its entries. Opening reads only the directory; entry data is
// read on demand through EntryReader. Thread-safe for concurrent reads once opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/zip/random_access_input.h"
#include "base/zip/zip_limits.h"
#include "base/result.h"

namespace gw::zip {

// Compression methods this reader knows by number; others are listed but cannot be read.
enum class Method : uint16_t { Stored = 0, Deflate = 8, Zstd = 93 };

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;    // as declared; the reader holds the entry to it
  uint64_t local_header_offset = 0;  // already corrected for data prepended to the archive
  uint8_t made_by_system = 0;        // upper byte of "version made by": 0 MS-DOS, 3 Unix, ...
  uint32_t external_attributes = 0;

  bool encrypted() const { return (flags & 0x1) != 0; }
  // A name ending in '/', or the directory bit of the attributes of the system that made the entry.
  bool is_directory() const;
};

class ZipArchive {
 public:
  static Result<std::shared_ptr<ZipArchive>> open(std::shared_ptr<const RandomAccessInput> input,
                                                  const ZipLimits& limits = {});

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Index of the entry with this name. Names match exactly first, then ignoring ASCII case and
  // with '\' read as '/' (part names of office documents are case-insensitive; some writers use
  // backslashes). With duplicate names the first entry of the directory wins.
  std::optional<size_t> find(std::string_view name) const;

  const RandomAccessInput& input() const { return *input_; }
  const ZipLimits& limits() const { return limits_; }

  // Counts bytes inflated by any reader of this archive against max_total_bytes; false (and
  // nothing counted) when the total would pass the limit.
  bool charge_total(uint64_t bytes) const;
  uint64_t total_inflated() const { return total_inflated_.load(std::memory_order_relaxed); }

 private:
  ZipArchive(std::shared_ptr<const RandomAccessInput> input, const ZipLimits& limits)
      : input_(std::move(input)), limits_(limits) {}
  Status read_directory();

  std::shared_ptr<const RandomAccessInput> input_;
  ZipLimits limits_;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, size_t> by_name_;
  std::unordered_map<std::string, size_t> by_folded_name_;
  mutable std::atomic<uint64_t> total_inflated_{0};
};

}  // namespace gw::zip
