// ZipWriter: a streaming ZIP archive writer for a file on disk. Entries are written one after the
// other, compressed with raw Deflate (ISA-L's fast level when the build has it, zlib otherwise), each
// followed by a data descriptor with its CRC and sizes, so the file is only ever appended to. ZIP64
// records are written where sizes, offsets or the entry count need them. One thread uses a writer
// at a time; after the first failure every call answers that failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io/byte_stream.h"
#include "base/result.h"

namespace gw::zip {

// Deflates `raw` on its own into `out` (replacing its content): no history from what comes before, and
// the output ends on a byte boundary without a final block (a sync flush), so such blocks joined in
// order, then ended by ZipWriter, are one valid Deflate stream. Answers the CRC-32 of `raw`. Each
// thread keeps one encoder for its calls; any number of threads may call it at once.
Result<uint32_t> deflate_block(std::string_view raw, std::string& out);

struct ZipWriterOptions {
  // zlib's level when ISA-L is not there (-1: zlib's default, 1: fastest).
  int zlib_level = -1;
  size_t buffer_bytes = 256 * 1024;
};

struct ZipEntryInfo {
  std::string name{};  // "/"-separated, stored as given (UTF-8 marked when not ASCII)
  // Modification time: DOS date and time in local time plus an extended timestamp field.
  std::optional<std::time_t> mtime{};
  // The DOS date and time of an entry without mtime (0: none; 0x21: 1980-01-01).
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
  // st_mode of the file: written as Unix attributes (with the DOS read-only bit when not writable).
  std::optional<uint32_t> mode{};
  // Expected uncompressed size: an entry expected near 4 GiB or above is announced as ZIP64.
  uint64_t size_hint = 0;
};

class ZipWriter {
 public:
  // Creates (or truncates) `path`; a link at `path` is refused.
  static Result<std::unique_ptr<ZipWriter>> create(const std::string& path, const ZipWriterOptions& options = {});
  // Writes the archive into `sink`, which must outlive the writer; finish() leaves flushing it to its owner.
  static std::unique_ptr<ZipWriter> create(ByteSink& sink, const ZipWriterOptions& options = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry, ending the previous one.
  Status begin_entry(const ZipEntryInfo& info);
  Status begin_entry(std::string_view name) { return begin_entry(ZipEntryInfo{.name = std::string(name)}); }
  Status write(std::string_view data);
  // Appends a block made by deflate_block from `raw_size` bytes whose CRC-32 is `crc`. An entry takes
  // either write() or write_deflated(), not both; end_entry() then ends the stream.
  Status write_deflated(std::string_view deflated, uint32_t crc, uint64_t raw_size);
  Status end_entry();
  // Adds an entry with the content of the regular file open at `fd`, from its start to the size
  // it has now, ending the previous entry. Large files are deflated in blocks on up to `threads`
  // threads: each block is its own Deflate run ending on a byte boundary (a sync flush), so the
  // blocks joined in order are one valid Deflate stream. Small files take the ordinary path.
  Status add_file(const ZipEntryInfo& info, int fd, unsigned threads);
  // Ends the open entry, writes the central directory, flushes and closes the file.
  Status finish();

  uint64_t bytes_written() const { return offset_; }

 private:
  struct EntryRecord {
    ZipEntryInfo info;
    uint16_t flags = 0;
    uint16_t dos_date = 0;
    uint16_t dos_time = 0;
    uint64_t header_offset = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint32_t crc = 0;
    bool zip64_local = false;
  };
  struct Deflater;

  ZipWriter(int fd, ByteSink* sink, const ZipWriterOptions& options);
  Status put(const void* data, size_t size);  // buffered append at the end of the archive
  Status flush_buffer();
  Status deflate_chunk(const uint8_t* data, size_t size, bool finish);
  Status write_descriptor();
  Status deflate_blocks(int fd, uint64_t size, unsigned threads);
  Status append_block(std::string_view deflated, uint32_t crc, uint64_t raw_size);
  Status fail(Status st);

  int fd_ = -1;
  ByteSink* sink_ = nullptr;  // the target instead of fd_
  ZipWriterOptions options_;
  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  uint64_t offset_ = 0;  // archive bytes so far, buffered ones included
  std::unique_ptr<Deflater> deflater_;
  std::vector<EntryRecord> entries_;
  bool entry_open_ = false;
  enum class EntryData : uint8_t { None, Streamed, Blocks } entry_data_ = EntryData::None;
  bool finished_ = false;
  Status error_;  // the first failure
};

}  // namespace gw::zip
