// CompoundFile: a read-only view of a compound document (the OLE container of .xls files): header,
// sector allocation table (FAT, extended by DIFAT sectors), directory, mini stream. Only the streams
// at the root level are offered, by name. Every chain is checked against the file: a sector outside
// the file, a chain that loops or a table that points at itself is an error, and a stream never holds
// more bytes than the file, so a lying header cannot cause a large allocation.
// Immutable after open; safe to read from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/zip/random_access_input.h"
#include "base/result.h"

namespace gw::xls {

// A stream's bytes: a view into the input when its sectors lie one after another in a memory-resident
// file, else an owned copy. The view stays valid as long as the input does (the object keeps it).
class StreamBytes {
 public:
  StreamBytes() = default;
  static StreamBytes view(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);
  static StreamBytes owned(std::vector<uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool is_view() const { return owned_.empty() && size_ > 0; }

  StreamBytes(StreamBytes&& o) noexcept { *this = std::move(o); }
  StreamBytes& operator=(StreamBytes&& o) noexcept;
  StreamBytes(const StreamBytes&) = delete;
  StreamBytes& operator=(const StreamBytes&) = delete;

 private:
  std::shared_ptr<const void> owner_;
  std::vector<uint8_t> owned_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class CompoundFile {
 public:
  struct Entry {
    std::string name;  // UTF-8
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    uint32_t start = 0;
    uint64_t size = 0;
  };

  // Reads the header, the allocation tables and the directory.
  static Result<std::unique_ptr<CompoundFile>> open(std::shared_ptr<const zip::RandomAccessInput> input);

  // True when the input starts with the compound-document signature.
  static bool has_signature(const zip::RandomAccessInput& input);

  // The root entry (which locates the mini stream), then the streams and storages directly under it in
  // the directory tree's order.
  const std::vector<Entry>& root_entries() const { return root_entries_; }
  // A root-level stream by name (ASCII case ignored), or none.
  const Entry* find_stream(std::string_view name) const;
  bool has_entry(std::string_view name) const;

  // The whole stream; a chain shorter than the stream's size gives the bytes it has.
  Result<StreamBytes> read_stream(const Entry& entry) const;

 private:
  CompoundFile() = default;
  Status load_fat(const uint8_t* header);
  Status load_directory(uint32_t first_sector);
  Status load_mini(uint32_t first_minifat_sector);
  // The chain from `start` in `table` (sector numbers below `limit`); loops and bad links are errors.
  Result<std::vector<uint32_t>> chain(const std::vector<uint32_t>& table, uint32_t start, uint64_t limit,
                                      std::string_view what) const;
  // Copies sector `sector` (a partial last sector of the file is padded with zeros).
  Status read_sector(uint32_t sector, uint8_t* out) const;

  std::shared_ptr<const zip::RandomAccessInput> input_;
  uint32_t sector_size_ = 512;
  uint32_t mini_sector_size_ = 64;
  uint32_t mini_cutoff_ = 4096;
  uint64_t sector_count_ = 0;  // sectors that start inside the file
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> minifat_;
  std::vector<uint8_t> mini_stream_;
  std::vector<Entry> root_entries_;
};

}  // namespace gw::xls
