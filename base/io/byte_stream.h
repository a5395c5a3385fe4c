// ByteSource and ByteSink: the one pair of byte stream interfaces of the system, behind the readers'
// part scanners, the writers' documents and the gateway's unpacking of uploads; with the in-memory
// forms tests and small inputs use. An object serves one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace gw {

// Where bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Writes up to `cap` bytes to dst and returns how many; 0 means the end.
  virtual Result<size_t> read(char* dst, size_t cap) = 0;
};

// Where bytes go. write() takes all bytes or fails with the display text of the failure. Producers
// never flush: whoever owns the sink does, after a successful write.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::string_view bytes) = 0;
  // One write of the pieces joined in order (a chunk whose bytes lie in several buffers). Sinks that
  // can take them without joining them first (a file, with one gathered write) override it.
  virtual Status write_pieces(std::span<const std::string_view> pieces) {
    if (pieces.size() == 1) return write(pieces[0]);
    std::string joined;
    size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    joined.reserve(total);
    for (std::string_view p : pieces) joined.append(p);
    return write(joined);
  }
  virtual Status flush() { return Status::success(); }
};

// Serves a string in pieces of at most `step` bytes (tests use small steps to split every item). The
// string must outlive the source.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data, size_t step = SIZE_MAX) : data_(data), step_(step) {}
  Result<size_t> read(char* dst, size_t cap) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t step_;
};

// Collects what is written in memory.
class StringSink final : public ByteSink {
 public:
  Status write(std::string_view bytes) override {
    data_.append(bytes);
    return Status::success();
  }
  const std::string& data() const { return data_; }
  std::string take() && { return std::move(data_); }

 private:
  std::string data_;
};

}  // namespace gw
