// Row blocks handed out to a few threads from one atomic counter, and the text column built from the
// entries the blocks collected.
#include "preprocessing/transformer/row_blocks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/bitmap.h"
#include "util/task_run.h"

namespace gw::tf {
namespace {

constexpr size_t kMaxThreads = 8;

size_t block_rows_of(const RowBlockOptions& o) { return std::max<size_t>(o.block_rows, 1); }

BufferPtr make_buffer(std::vector<uint8_t>&& bytes) {
  return std::make_shared<const Buffer>(Buffer{std::move(bytes)});
}

}  // namespace

size_t row_block_count(size_t rows, const RowBlockOptions& options) {
  const size_t b = block_rows_of(options);
  // Rounds up so that a partial last block counts: 150000 rows in blocks of 65536 give 2 full
  // blocks and a remainder, so 3.
  return rows / b + (rows % b != 0 ? 1 : 0);
}

size_t row_block_threads(size_t rows, const RowBlockOptions& options) {
  const size_t wanted = options.threads != 0 ? options.threads : std::min(run_parallelism(), kMaxThreads);
  // Capping at the block count leaves no thread without a block. The outer max still gives 1 for
  // zero rows, where the block count is 0.
  return std::max<size_t>(1, std::min(wanted, row_block_count(rows, options)));
}

void for_each_row_block(size_t rows, const RowBlockOptions& options,
                        const std::function<void(size_t, size_t, size_t)>& work) {
  const size_t b = block_rows_of(options);
  const size_t blocks = row_block_count(rows, options);
  const size_t threads = row_block_threads(rows, options);
  // The min cuts the last block at the row count: with 150000 rows, block 2 covers 131072 to
  // 150000, not 196608.
  run_tasks(blocks, threads, [&](size_t k) { work(k, k * b, std::min(rows, (k + 1) * b)); });
}

ColumnPtr text_column_at_rows(size_t n, const RowTexts& blocks) {
  size_t count = 0;
  size_t bytes = 0;
  for (const auto& b : blocks) {
    count += b.size();
    // Summing the text sizes first lets the character buffer be reserved once, before the copying
    // pass.
    for (const auto& e : b) bytes += e.second.size();
  }
  if (count == 0) return null_text_column(n);
  std::vector<uint8_t> validity(bitmap::bytes_for(n), 0);
  std::vector<uint8_t> offsets_bytes((n + 1) * sizeof(uint64_t));
  std::vector<uint8_t> chars;
  chars.reserve(bytes);
  auto* offsets = reinterpret_cast<uint64_t*>(offsets_bytes.data());
  offsets[0] = 0;
  size_t row = 0;
  for (const auto& b : blocks) {
    for (const auto& [at, text] : b) {
      // A null row still needs an offset, equal to the end of the text before it. With n = 4 and
      // one entry (2, "ab") the offsets become 0, 0, 0, 2, 2. An entry at a row already passed
      // would break this, hence the ascending order.
      for (; row < at; ++row) offsets[row + 1] = chars.size();
      chars.insert(chars.end(), text.begin(), text.end());
      bitmap::set(validity.data(), at);
      offsets[at + 1] = chars.size();
      row = at + 1;
    }
  }
  for (; row < n; ++row) offsets[row + 1] = chars.size();
  return std::make_shared<const Column>(DType::String, n, 0, make_buffer(std::move(validity)),
                                        make_buffer(std::move(offsets_bytes)), make_buffer(std::move(chars)));
}

ColumnPtr null_text_column(size_t rows) {
  static std::mutex mu;
  static std::weak_ptr<const Column> last;
  std::lock_guard<std::mutex> lock(mu);
  // The weak pointer does not keep the column alive, and lock() takes a share before the size is
  // read, so the column cannot vanish in between. One length is remembered at a time; another
  // length replaces it.
  if (ColumnPtr kept = last.lock(); kept && kept->size() == rows) return kept;
  ColumnPtr made = Column::nulls(DType::String, rows);
  last = made;
  return made;
}

RowBlockOptions bitmap_aligned(RowBlockOptions options) {
  // 1 becomes 8, 8 stays 8 and 9 becomes 16. Each block then starts on a byte boundary, so two
  // threads do not write the same validity byte.
  options.block_rows = (block_rows_of(options) + 7) / 8 * 8;
  return options;
}

}  // namespace gw::tf
