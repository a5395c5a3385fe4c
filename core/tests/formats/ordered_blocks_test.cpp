// Row blocks encoded on several threads: the bytes and the chunks handed to the sink are those of one
// thread appending row after row, whatever the thread count and block size; failures stop the run;
// the writers built on them write the same on one CPU as on all.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "formats/writers/ordered_blocks.h"
#include "formats/writers/output_stream.h"
#include "util/run_context.h"
#include "formats/writers/registry.h"
#include "frame/builder.h"
#include "support/executor_run.h"
#include "support/writer_fixture.h"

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
    return Status::success();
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
    chunker.finish();
    sink.writes.push_back(pending);
    const std::vector<std::string> expected = one_thread_chunks(c.rows, c.chunk, "[");
    ASSERT_EQ(sink.writes, expected) << c.rows << " rows, chunk " << c.chunk << ", block " << c.block_bytes;
    ASSERT_EQ(progress.size(), expected.size() - 1);
    for (size_t i = 1; i < progress.size(); ++i) ASSERT_LT(progress[i - 1], progress[i]);
  }
}

// A cap on the text held in blocks makes the blocks smaller than asked, never the chunks different.
TEST(OrderedBlocks, HeldBytesCapMakesSmallerBlocksAndTheSameChunks) {
  const size_t rows = 100000, chunk = 1 << 20, threads = 4, held = 1 << 20;
  RecordingSink sink;
  std::string pending = "[";
  RowChunker chunker(sink, chunk, pending);
  size_t blocks = 0, largest = 0;
  const Status st = encode_rows_in_order(
      rows, encode_rows,
      [&](EncodedBlock& b) {
        if (b.first_row != 0) largest = std::max(largest, b.bytes.size());  // the first learns the row size
        ++blocks;
        return chunker.take(b);
      },
      OrderedBlockOptions{.block_bytes = chunk, .threads = threads, .max_held_bytes = held});
  ASSERT_TRUE(st.ok());
  chunker.finish();
  sink.writes.push_back(pending);
  EXPECT_EQ(sink.writes, one_thread_chunks(rows, chunk, "["));
  // Two blocks per worker within the cap, give or take the rows being longer than the first ones.
  EXPECT_LE(largest, held / (2 * threads) * 5 / 4);
  EXPECT_GE(blocks, rows * 20 / (held / (2 * threads)));  // rows take over 20 bytes each
}

// A chunk made of many small blocks reaches a file as one gathered write of their pieces (more pieces
// than one writev takes, and empty ones among them): the file holds exactly the rows.
TEST(OrderedBlocks, ChunksOfManyBlocksReachAFileUncopied) {
  char dir[] = "/tmp/gw_ordered_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/rows.txt";
  for (size_t threads : {1u, 7u}) {
    auto file = FileOutputStream::create(path);
    ASSERT_TRUE(file.ok());
    std::string pending = "[";
    RowChunker chunker(**file, 100000, pending);
    const Status st = encode_rows_in_order(
        40000, encode_rows, [&](EncodedBlock& b) { return chunker.take(b); },
        OrderedBlockOptions{.block_bytes = 64, .threads = threads});
    ASSERT_TRUE(st.ok());
    chunker.finish();
    ASSERT_TRUE((*file)->write(pending).ok());
    ASSERT_TRUE((*file)->close().ok());
    std::string expected;
    for (const std::string& w : one_thread_chunks(40000, 100000, "[")) expected += w;
    std::ifstream in(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == expected) << threads << " threads: " << got.size() << " bytes, expected " << expected.size();
  }
  const std::string_view pieces[] = {"ab", "", "cde", std::string_view(), "f"};
  for (size_t buffer : {size_t{0}, size_t{2}, size_t{8192}}) {
    auto file = FileOutputStream::create(path, buffer);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_pieces(pieces).ok());
    ASSERT_TRUE((*file)->write_pieces(pieces).ok());
    EXPECT_EQ((*file)->bytes_written(), 12u);
    ASSERT_TRUE((*file)->close().ok());
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "abcdefabcdef");
  }
  // Gathered writes count against the run's output limit like single ones: the write that passes it
  // fails with the limit's text, naming the file.
  {
    RunLimits limits;
    limits.output_bytes = 300000;
    RunScope run(std::make_shared<RunContext>(limits));
    auto file = FileOutputStream::create(path);
    ASSERT_TRUE(file.ok());
    std::string pending = "[";
    RowChunker chunker(**file, 100000, pending);
    const Status st = encode_rows_in_order(
        40000, encode_rows, [&](EncodedBlock& b) { return chunker.take(b); },
        OrderedBlockOptions{.block_bytes = 64, .threads = 4});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("output file rows.txt"), std::string::npos) << st.error().message();
    EXPECT_LE(std::filesystem::file_size(path), 300000u);
  }
  std::remove(path.c_str());
  ::rmdir(dir);
}

// Sizing the blocks from the first rows costs no second encoding of them when the encoder appends
// (a small sheet is then encoded once, not twice); a compressing encoder, which replaces its block's
// content, still gets its first block encoded afresh in one call.
TEST(OrderedBlocks, FirstRowsAreEncodedOnceUnlessTheEncoderCompresses) {
  for (const bool compressed : {false, true}) {
    for (const size_t rows : {size_t{1}, size_t{700}, size_t{5000}}) {
      std::vector<int> times(rows, 0);
      const auto counting = [&](size_t begin, size_t end, EncodedBlock& b) {
        for (size_t k = begin; k < end; ++k) ++times[k];
        if (compressed) {
          b.bytes.clear();
          b.raw_bytes = 0;
        }
        const size_t before = b.bytes.size();
        encode_rows(begin, end, b);
        if (compressed) b.raw_bytes = b.bytes.size() - before;
      };
      std::string out;
      ASSERT_TRUE(encode_rows_in_order(
                      rows, counting,
                      [&](EncodedBlock& b) {
                        out += b.bytes;
                        return Status::success();
                      },
                      OrderedBlockOptions{.block_bytes = 1 << 20, .threads = 1, .compressed = compressed})
                      .ok());
      size_t twice = 0;
      for (size_t k = 0; k < rows; ++k) {
        EXPECT_GE(times[k], 1) << k;
        if (times[k] > 1) ++twice;
      }
      if (compressed) {
        EXPECT_EQ(twice, std::min<size_t>(rows, 1024)) << rows;
      } else {
        EXPECT_EQ(twice, 0u) << rows;
        EncodedBlock whole;
        encode_rows(0, rows, whole);
        EXPECT_EQ(out, whole.bytes) << rows;
      }
    }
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
                     return Status::success();
                   },
                   OrderedBlockOptions{.block_bytes = 2000, .threads = 6}),
               std::runtime_error);
  EXPECT_LE(emitted_rows, 60000u) << "no block after the failed one is handed on";
}

}  // namespace
}  // namespace gw

namespace gw {
namespace {

// The writers that encode row blocks on several threads give the same bytes, handed on in the same
// chunks, when the writing thread may use one CPU only (the blocks then run one after another on it).
TEST(OrderedBlocks, TextWritersWriteTheSameOnOneCpuAsOnAll) {
  const size_t rows = 100000;
  Int64ColumnBuilder ints(DType::Int64, rows);
  Float64ColumnBuilder floats(DType::Float64, rows);
  StringColumnBuilder texts;
  for (size_t k = 0; k < rows; ++k) {
    if (k % 11 == 0) ints.append_null();
    else ints.append(static_cast<int64_t>(k * 7919) - 100000);
    floats.append(static_cast<double>(k) / 7.0);
    texts.append(std::string(k % 23, static_cast<char>('a' + k % 26)) + (k % 5 == 0 ? "\"q\",;\n" : "т"));
  }
  const DataFrame frame =
      DataFrame::make({"i", "f", "t"}, {ints.finish(), floats.finish(), texts.finish()}).value();

  auto write_all = [&](const FormatWriter& w, bool one_cpu) {
    // One thread's worth of parallelism: every stage runs on the calling thread alone.
    std::optional<test::ExecutorRun> narrow;
    if (one_cpu) narrow.emplace(1);
    ReportHandle report("s");
    test::RecordingSink sink;
    const Status st = w.write(frame, sink, WriteContext{report, nullptr});
    narrow.reset();
    EXPECT_TRUE(st.ok());
    return sink.writes;
  };
  for (const char* name : {"1c_VT", "json", "csv", "json1c"}) {
    const FormatWriter* w = writer_by_name(name);
    ASSERT_NE(w, nullptr) << name;
    const std::vector<std::string> one = write_all(*w, true);
    const std::vector<std::string> all = write_all(*w, false);
    ASSERT_GT(one.size(), 3u) << name << ": the frame spans several chunks";
    EXPECT_TRUE(one == all) << name;
  }
}

}  // namespace
}  // namespace gw
