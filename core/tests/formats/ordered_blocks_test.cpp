// Row blocks encoded on several threads: the bytes and the chunks handed to the sink are those of one
// thread appending row after row, whatever the thread count and block size; failures stop the run.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "formats/writers/ordered_blocks.h"

namespace gw {
namespace {

// Rows of uneven length ("r<k>" then k % 37 letters), comma-separated.
void encode_rows(size_t begin, size_t end, EncodedBlock& block) {
  for (size_t k = begin; k < end; ++k) {
    if (k > 0) block.bytes += ',';
    block.bytes += 'r' + std::to_string(k) + std::string(k % 37, static_cast<char>('a' + k % 26));
    end_row(block);
  }
}

struct RecordingSink : ByteSink {
  std::vector<std::string> writes;
  size_t fail_at = 0;  // 1-based write that fails; 0: none
  Status write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    if (writes.size() == fail_at) return make_error("disk full");
    return Status::OK();
  }
};

// The reference: one buffer, a write whenever it holds a chunk after a row, the rest at the end.
std::vector<std::string> one_thread_chunks(size_t rows, size_t chunk, const std::string& head) {
  std::vector<std::string> writes;
  EncodedBlock b;
  b.bytes = head;
  for (size_t k = 0; k < rows; ++k) {
    encode_rows(k, k + 1, b);
    if (b.bytes.size() >= chunk) {
      writes.push_back(b.bytes);
      b.bytes.clear();
    }
  }
  writes.push_back(b.bytes);
  return writes;
}

TEST(OrderedBlocks, SameChunksAsOneThreadForAnyThreadsAndBlockSize) {
  struct Case {
    size_t rows, chunk, block_bytes, threads;
  };
  const Case cases[] = {
      {0, 64, 64, 4},         {1, 64, 64, 4},        {1024, 100, 50, 4},     {1025, 100, 50, 4},
      {20000, 1000, 300, 8},  {20000, 1000, 300, 1}, {20000, 4096, 8192, 3}, {5000, 7, 1, 16},
      {30000, 1 << 20, 64, 5},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    std::string pending = "[";
    RowChunker chunker(sink, c.chunk, pending);
    std::vector<size_t> progress;
    const Status st = encode_rows_in_order(
        c.rows, encode_rows,
        [&](EncodedBlock& b) { return chunker.take(b, [&](size_t n) { progress.push_back(n); }); },
        OrderedBlockOptions{.block_bytes = c.block_bytes, .threads = c.threads});
    ASSERT_TRUE(st.ok());
    sink.writes.push_back(pending);
    const std::vector<std::string> expected = one_thread_chunks(c.rows, c.chunk, "[");
    ASSERT_EQ(sink.writes, expected) << c.rows << " rows, chunk " << c.chunk << ", block " << c.block_bytes;
    ASSERT_EQ(progress.size(), expected.size() - 1);
    for (size_t i = 1; i < progress.size(); ++i) ASSERT_LT(progress[i - 1], progress[i]);
  }
}

TEST(OrderedBlocks, SinkFailureStopsAndEncodeExceptionReachesTheCaller) {
  for (size_t fail_at : {1u, 2u, 40u}) {
    RecordingSink sink;
    sink.fail_at = fail_at;
    std::string pending;
    RowChunker chunker(sink, 500, pending);
    const Status st = encode_rows_in_order(
        100000, encode_rows, [&](EncodedBlock& b) { return chunker.take(b); },
        OrderedBlockOptions{.block_bytes = 2000, .threads = 6});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "disk full");
    EXPECT_EQ(sink.writes.size(), fail_at) << "nothing is written after the failure";
  }
  const auto throwing = [](size_t begin, size_t end, EncodedBlock& b) {
    if (begin <= 60000 && 60000 < end) throw std::runtime_error("no memory");
    encode_rows(begin, end, b);
  };
  size_t emitted_rows = 0;
  EXPECT_THROW(encode_rows_in_order(
                   100000, throwing,
                   [&](EncodedBlock& b) {
                     emitted_rows += b.row_ends.size();
                     return Status::OK();
                   },
                   OrderedBlockOptions{.block_bytes = 2000, .threads = 6}),
               std::runtime_error);
  EXPECT_LE(emitted_rows, 60000u) << "no block after the failed one is handed on";
}

}  // namespace
}  // namespace gw
