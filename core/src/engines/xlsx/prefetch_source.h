// PrefetchSource: reads another byte source on a helper of the run's executor, a few chunks ahead of its reader,
// so that a sheet part is decompressed while the scanner works on the bytes before. The reader sees the
// same bytes, and the inner source's failure at the same offset, as reading the inner source directly.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engines/xlsx/xml_stream.h"
#include "util/executor.h"

namespace gw::xlsx {

class PrefetchSource final : public ByteSource {
 public:
  // `depth` chunks of `chunk_bytes` each are held at most. When the run may use one CPU only, or its
  // executor has no idle helper, reads go straight to the inner source.
  explicit PrefetchSource(std::unique_ptr<ByteSource> inner, size_t chunk_bytes = size_t{1} << 20,
                          size_t depth = 4);
  ~PrefetchSource() override;
  PrefetchSource(const PrefetchSource&) = delete;
  PrefetchSource& operator=(const PrefetchSource&) = delete;

  Result<size_t> read(char* dst, size_t cap) override;

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    bool ready = false;  // filled by the thread, not yet used up by the reader
    bool last = false;   // the inner source ended (or failed) after these bytes
    Status failure;      // the inner source's failure, handed on once the bytes before it are read
  };

  void fill_ahead();

  std::unique_ptr<ByteSource> inner_;
  const size_t chunk_bytes_;
  std::vector<Chunk> ring_;
  size_t head_ = 0;      // chunk the reader is on
  size_t head_pos_ = 0;  // bytes of it already read
  std::mutex mu_;
  std::condition_variable filled_, freed_;
  bool stop_ = false;
  std::optional<TaskGroup> helper_;  // last: it goes (and waits for the helper) before the rest
};

}  // namespace gw::xlsx
