// A small ZIP reader for the gateway's own checks and unpacking: the central directory (ZIP64
// included) of an archive behind a random-access source, and the inflation of one entry (stored
// or Deflate) into a sink, bounded by the bytes really produced and checked against its CRC-32.
// Readers hold no state between calls and may be used from any thread on different sources.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::api {

class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly n bytes at `off`, or fails.
  virtual Status readAt(uint64_t off, char* buf, size_t n) const = 0;
};

class MemoryRandomAccess : public RandomAccess {
 public:
  explicit MemoryRandomAccess(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  Status readAt(uint64_t off, char* buf, size_t n) const override;

 private:
  std::string_view data_;
};

class FileRandomAccess : public RandomAccess {
 public:
  static Result<std::unique_ptr<FileRandomAccess>> open(const std::string& path);
  ~FileRandomAccess() override;
  uint64_t size() const override { return size_; }
  Status readAt(uint64_t off, char* buf, size_t n) const override;

 private:
  FileRandomAccess(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

struct ZipEntry {
  std::string name;
  uint16_t creator = 0;  // upper byte of "version made by"
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;  // as the directory declares it
  uint64_t local_offset = 0;
  uint32_t external_attrs = 0;
  bool isDir() const;
};

// The entries of the central directory in archive order; "zip: not a valid zip file" when the
// source is no archive.
Result<std::vector<ZipEntry>> readZipDirectory(const RandomAccess& src);

// Receives inflated bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(const char* data, size_t n) = 0;
};

class StringSink : public ByteSink {
 public:
  Status write(const char* data, size_t n) override {
    out.append(data, n);
    return {};
  }
  std::string out;
};

struct InflateResult {
  uint64_t produced = 0;
  bool over_limit = false;  // more than `limit` bytes came out (the sink got limit + 1 at most)
};

// Inflates one entry into the sink, stopping after limit + 1 bytes. Errors: "zip: unsupported
// compression algorithm", "zip: checksum error", "unexpected EOF", the inflater's message.
Result<InflateResult> inflateZipEntry(const RandomAccess& src, const ZipEntry& e, uint64_t limit, ByteSink& sink);

}  // namespace gw::api
