// Row blocks encoded on several threads and handed on in row order: the text writers' way of using the
// cores inside one large sheet. Each block is encoded into its own buffer by a worker; the calling thread
// passes the buffers to `emit` strictly in order, so the document is byte for byte what one thread
// writing the rows one after another produces. At most two blocks per worker are held at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "formats/writers/writer.h"

#include "base/result.h"

namespace gw {

// The text of rows [first_row, first_row + row_ends.size()): row i ends at bytes offset row_ends[i].
struct EncodedBlock {
  std::string bytes;
  std::vector<size_t> row_ends;
  size_t first_row = 0;
};

// Appends the text of rows [begin, end) to `out` (a row > 0 brings its own leading separator); the
// block comes cleared, with first_row set. Called from several threads at once: it may only read
// shared state. `end_row` below pushes each row's end.
using EncodeRowsFn = std::function<void(size_t begin, size_t end, EncodedBlock& out)>;
// Takes one block, in row order, on the calling thread; it may leave the block in any state.
using EmitBlockFn = std::function<Status(EncodedBlock& block)>;

inline void end_row(EncodedBlock& b) { b.row_ends.push_back(b.bytes.size()); }

// Hands rows on to a sink in chunks exactly as a writer appending row after row to one buffer does:
// after each row, a buffer that holds at least `chunk_bytes` is written and emptied. Rows of a block
// that complete a chunk on their own go to the sink straight from the block, without a copy.
class RowChunker {
 public:
  // `pending` holds what precedes the rows (it may be empty) and, after each block, what is not yet
  // written; the caller writes the remainder when the rows are done.
  RowChunker(ByteSink& sink, size_t chunk_bytes, std::string& pending)
      : sink_(sink), chunk_bytes_(chunk_bytes), pending_(pending) {}
  // `on_write(rows_written)` is told after each chunk written.
  Status take(const EncodedBlock& block, const std::function<void(size_t)>& on_write = {});

 private:
  ByteSink& sink_;
  size_t chunk_bytes_;
  std::string& pending_;
};

struct OrderedBlockOptions {
  size_t block_bytes = 1 << 20;  // aimed-for size of one block's text
  size_t threads = 0;            // encoding threads; 0: the CPUs the process may use, at most kMaxEncodeThreads
};

inline constexpr size_t kMaxEncodeThreads = 16;

// Encodes rows [0, rows): the first rows on the calling thread to learn the bytes per row, then blocks
// of about `block_bytes` on the workers (or on the calling thread alone when the rest is small or one
// thread is asked for). Stops at the first error of `emit` and returns it; an exception thrown by
// `encode` is rethrown on the calling thread once every worker has stopped.
Status encode_rows_in_order(size_t rows, const EncodeRowsFn& encode, const EmitBlockFn& emit,
                            OrderedBlockOptions options = {});

}  // namespace gw
