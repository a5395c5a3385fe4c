// ChunkWriter: the buffer a text writer encodes into, handed to the sink whenever it holds a chunk
// (1 MiB), so a document is streamed in large writes and never held whole in memory.
#pragma once

#include <cstddef>
#include <string>

#include "formats/writers/writer.h"

namespace gw {

class ChunkWriter {
 public:
  static constexpr size_t kChunkBytes = 1 << 20;

  explicit ChunkWriter(ByteSink& sink) : sink_(sink) { buffer_.reserve(kChunkBytes + kChunkBytes / 4); }

  std::string& buffer() { return buffer_; }
  // Hands the buffer to the sink once it holds a chunk.
  Status maybe_flush() { return buffer_.size() < kChunkBytes ? Status::success() : flush(); }
  // Hands whatever the buffer holds to the sink.
  Status flush() {
    if (buffer_.empty()) return Status::success();
    Status st = sink_.write(buffer_);
    buffer_.clear();
    return st;
  }

 private:
  ByteSink& sink_;
  std::string buffer_;
};

}  // namespace gw
