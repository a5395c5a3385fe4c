// ZipWriter: a streaming ZIP archive writer for a file on disk. Entries are written one after the
// other, compressed with raw Deflate (zlib) at a chosen level and dated 1980-01-01 00:00:00; each local
// header is completed in place once its entry ends, so no data descriptors are needed. ZIP64 records are
// written where sizes, offsets or the entry count need them. One thread uses a writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw {

class ZipWriter {
 public:
  static constexpr size_t kDefaultBuffer = 256 * 1024;

  // Creates (or truncates) `path`. `level` is the zlib level (1: fastest).
  static Result<std::unique_ptr<ZipWriter>> create(const std::string& path, int level = 1,
                                                   size_t buffer_capacity = kDefaultBuffer);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry (ending the previous one). `size_hint` is the expected uncompressed size; an entry
  // expected near 4 GiB or above gets ZIP64 sizes. Names are stored as given (UTF-8).
  Status begin_entry(std::string_view name, uint64_t size_hint = 0);
  Status write(std::string_view data);
  Status end_entry();
  // Ends the open entry, writes the central directory, flushes and closes the file.
  Status finish();

  uint64_t bytes_written() const { return offset_; }

 private:
  struct EntryRecord {
    std::string name;
    uint64_t header_offset = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint32_t crc = 0;
    bool zip64_local = false;
  };
  struct Deflater;

  ZipWriter(int fd, int level, size_t buffer_capacity);
  Status put(const void* data, size_t size);  // buffered append at the end of the archive
  Status flush_buffer();
  Status patch(uint64_t offset, const std::vector<uint8_t>& bytes);
  Status deflate_chunk(const uint8_t* data, size_t size, bool finish);

  int fd_ = -1;
  int level_ = 1;
  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  uint64_t offset_ = 0;  // archive bytes so far, buffered ones included
  std::unique_ptr<Deflater> deflater_;
  std::vector<EntryRecord> entries_;
  bool entry_open_ = false;
  bool finished_ = false;
  Status error_;  // the first failure; every later call answers it
};

}  // namespace gw
