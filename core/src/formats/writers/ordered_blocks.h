// Row blocks encoded on several threads and handed on in row order: the text writers' way of using the
// cores inside one large sheet. Each block is encoded into its own buffer by a worker; the calling thread
// passes the buffers to `emit` strictly in order, so the document is byte for byte what one thread
// writing the rows one after another produces. At most two blocks per worker are held at a time. Each
// slot of blocks has its own wake-ups: a finished block wakes only the emitter, and an emitted one only
// the worker whose next block goes into that slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/writers/writer.h"

#include "base/result.h"

namespace gw {

// The text of rows [first_row, first_row + row_ends.size()): row i ends at bytes offset row_ends[i].
struct EncodedBlock {
  std::string bytes;
  std::vector<size_t> row_ends;
  size_t first_row = 0;
  // Set by encoders that compress their rows inside the block (the XLSX sheet): the CRC-32 and the
  // size of the text before compression, `bytes` then holding the compressed form.
  uint32_t crc = 0;
  uint64_t raw_bytes = 0;
};

// Appends the text of rows [begin, end) to `out` (a row > 0 brings its own leading separator); the
// block comes cleared, with first_row set. Called from several threads at once: it may only read
// shared state. `end_row` below pushes each row's end.
using EncodeRowsFn = std::function<void(size_t begin, size_t end, EncodedBlock& out)>;
// Takes one block, in row order, on the calling thread; it may leave the block in any state.
using EmitBlockFn = std::function<Status(EncodedBlock& block)>;

inline void end_row(EncodedBlock& b) { b.row_ends.push_back(b.bytes.size()); }

// Hands rows on to a sink in chunks exactly as a writer appending row after row to one buffer does:
// after each row, a buffer that holds at least `chunk_bytes` is written and emptied. The bytes are never
// copied into such a buffer: a chunk that spans blocks goes to the sink as the pieces of the blocks it
// holds (`ByteSink::write_pieces`), and the block whose rows are still waiting is kept, its slot given a
// buffer of an earlier block instead.
class RowChunker {
 public:
  // `pending` holds what precedes the rows (it may be empty); after `finish` it holds what is not yet
  // written, and the caller writes that remainder when the rows are done.
  RowChunker(ByteSink& sink, size_t chunk_bytes, std::string& pending)
      : sink_(sink), chunk_bytes_(chunk_bytes), pending_(pending) {}
  // `on_write(rows_written)` is told after each chunk written. The block's text may be swapped for an
  // empty buffer.
  Status take(EncodedBlock& block, const std::function<void(size_t)>& on_write = {});
  // Appends the rows not yet written to `pending`.
  void finish();

 private:
  Status write_chunk(std::string_view last);
  void release_held();

  ByteSink& sink_;
  size_t chunk_bytes_;
  std::string& pending_;
  // Blocks whose tails wait for the next chunk (stable addresses: the pieces point into them), the
  // views of those tails in order, and emptied buffers to give back to the blocks.
  std::deque<std::string> held_;
  std::vector<std::string_view> pieces_;
  size_t held_bytes_ = 0;
  std::vector<std::string> spare_;
};

struct OrderedBlockOptions {
  size_t block_bytes = 1 << 20;  // aimed-for size of one block's text (before compression, if any)
  size_t threads = 0;            // encoding threads; 0: the run's parallelism, at most kMaxEncodeThreads
  bool compressed = false;       // the encoder replaces its block's content (it compresses), not appends
  // When not 0, blocks are made smaller than block_bytes (down to kMinHeldBlockBytes) so that the
  // blocks held at once, two per worker, take about this much. Only for encoders whose output does
  // not depend on where blocks end (the text writers, whose RowChunker cuts the same chunks anyway).
  size_t max_held_bytes = 0;
};

// What the text writers let their encoded blocks hold at once: on many cores, blocks of a whole chunk
// each would hold tens of MiB beside the table being written.
inline constexpr size_t kTextBlocksHeldBytes = size_t{8} << 20;
inline constexpr size_t kMinHeldBlockBytes = size_t{64} << 10;

inline constexpr size_t kMaxEncodeThreads = 16;

// Encodes rows [0, rows): the first rows on the calling thread to learn the bytes per row, then blocks
// of about `block_bytes` on the workers (or on the calling thread alone when the rest is small or one
// thread is asked for). Stops at the first error of `emit` and returns it; an exception thrown by
// `encode` is rethrown on the calling thread once every worker has stopped.
Status encode_rows_in_order(size_t rows, const EncodeRowsFn& encode, const EmitBlockFn& emit,
                            OrderedBlockOptions options = {});

}  // namespace gw
