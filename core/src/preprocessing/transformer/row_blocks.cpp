// Row blocks handed out to a few threads from one atomic counter.
#include "preprocessing/transformer/row_blocks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "util/cpus.h"

namespace gw::tf {
namespace {

constexpr size_t kMaxThreads = 8;

size_t block_rows_of(const RowBlockOptions& o) { return std::max<size_t>(o.block_rows, 1); }

}  // namespace

size_t row_block_count(size_t rows, const RowBlockOptions& options) {
  const size_t b = block_rows_of(options);
  return rows / b + (rows % b != 0 ? 1 : 0);
}

size_t row_block_threads(size_t rows, const RowBlockOptions& options) {
  const size_t wanted = options.threads != 0 ? options.threads : std::min(usable_cpus(), kMaxThreads);
  return std::max<size_t>(1, std::min(wanted, row_block_count(rows, options)));
}

void for_each_row_block(size_t rows, const RowBlockOptions& options,
                        const std::function<void(size_t, size_t, size_t)>& work) {
  const size_t b = block_rows_of(options);
  const size_t blocks = row_block_count(rows, options);
  const size_t threads = row_block_threads(rows, options);
  auto run_block = [&](size_t k) { work(k, k * b, std::min(rows, (k + 1) * b)); };
  if (threads <= 1) {
    for (size_t k = 0; k < blocks; ++k) run_block(k);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex failure_mu;
  std::exception_ptr failure;
  auto drain = [&] {
    try {
      for (size_t k = next.fetch_add(1); k < blocks; k = next.fetch_add(1)) run_block(k);
    } catch (...) {
      next.store(blocks);  // the others stop after their current block
      std::lock_guard<std::mutex> lock(failure_mu);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
  } catch (...) {
    // Fewer threads than asked for: the caller's thread and those started share the blocks.
  }
  drain();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gw::tf
