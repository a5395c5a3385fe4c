#include "formats/writers/ordered_blocks.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/cpus.h"

namespace gw {
namespace {

constexpr size_t kProbeRows = 1024;


// Blocks [0, blocks) of `block_rows` rows starting at `first_row`, encoded by `threads` workers into a
// ring of 2 × threads slots; slot s holds block b when b % slots == s and done[s] == b.
class BlockRing {
 public:
  BlockRing(size_t first_row, size_t rows, size_t block_rows, size_t threads, const EncodeRowsFn& encode)
      : first_row_(first_row), rows_(rows), block_rows_(block_rows),
        blocks_((rows - first_row + block_rows - 1) / block_rows), encode_(encode),
        slots_(2 * threads), done_(2 * threads, kNone) {
    workers_.reserve(threads);
    try {
      for (size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
    } catch (...) {
      stop_and_join();
      throw;
    }
  }
  ~BlockRing() { stop_and_join(); }

  Status emit_all(const EmitBlockFn& emit) {
    for (size_t b = 0; b < blocks_; ++b) {
      const size_t s = b % slots_.size();
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return done_[s] == b || failure_ != nullptr; });
        if (failure_ != nullptr) break;
      }
      // The slot is the emitter's until `emitted_` moves past b: no worker touches it meanwhile.
      Status st = emit(slots_[s]);
      if (!st.ok()) return st;
      {
        std::lock_guard<std::mutex> lock(mu_);
        emitted_ = b + 1;
      }
      room_.notify_all();
    }
    stop_and_join();
    if (failure_ != nullptr) std::rethrow_exception(failure_);
    return Status::success();
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void work() {
    for (;;) {
      size_t b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_ || next_ >= blocks_) return;
        b = next_++;
        room_.wait(lock, [&] { return stop_ || b < emitted_ + slots_.size(); });
        if (stop_) return;
      }
      EncodedBlock& out = slots_[b % slots_.size()];
      const size_t begin = first_row_ + b * block_rows_;
      out.bytes.clear();
      out.row_ends.clear();
      out.first_row = begin;
      try {
        encode_(begin, std::min(rows_, begin + block_rows_), out);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        if (failure_ == nullptr) failure_ = std::current_exception();
        stop_ = true;
        ready_.notify_all();
        room_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        done_[b % slots_.size()] = b;
      }
      ready_.notify_all();
    }
  }

  void stop_and_join() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
  }

  const size_t first_row_, rows_, block_rows_, blocks_;
  const EncodeRowsFn& encode_;
  std::vector<EncodedBlock> slots_;
  std::vector<size_t> done_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  size_t next_ = 0;
  size_t emitted_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
};

}  // namespace

Status RowChunker::take(const EncodedBlock& block, const std::function<void(size_t)>& on_write) {
  const std::string_view bytes = block.bytes;
  size_t start = 0;  // bytes before `start` are written or in pending_
  for (size_t i = 0; i < block.row_ends.size(); ++i) {
    const size_t end = block.row_ends[i];
    if (pending_.size() + (end - start) < chunk_bytes_) continue;
    if (pending_.empty()) {
      GW_RETURN_IF_ERROR(sink_.write(bytes.substr(start, end - start)));
    } else {
      pending_.append(bytes.substr(start, end - start));
      Status st = sink_.write(pending_);
      pending_.clear();
      GW_RETURN_IF_ERROR(st);
    }
    start = end;
    if (on_write) on_write(block.first_row + i + 1);
  }
  pending_.append(bytes.substr(start));
  return Status::success();
}

Status encode_rows_in_order(size_t rows, const EncodeRowsFn& encode, const EmitBlockFn& emit,
                            OrderedBlockOptions options) {
  size_t threads = options.threads;
  if (threads == 0) threads = std::clamp<size_t>(usable_cpus(), 1, kMaxEncodeThreads);
  const size_t block_bytes = std::max<size_t>(options.block_bytes, 1);

  EncodedBlock block;
  const size_t probe = std::min(rows, kProbeRows);
  encode(0, probe, block);
  const size_t bytes_per_row = std::max<size_t>(1, block.bytes.size() / std::max<size_t>(probe, 1));
  GW_RETURN_IF_ERROR(emit(block));
  if (probe == rows) return Status::success();

  const size_t block_rows = std::max<size_t>(1, block_bytes / bytes_per_row);
  const size_t rest = rows - probe;
  if (threads > 1 && rest > 2 * block_rows) {
    const size_t blocks = (rest + block_rows - 1) / block_rows;
    std::unique_ptr<BlockRing> ring;
    try {
      ring = std::make_unique<BlockRing>(probe, rows, block_rows, std::min(threads, blocks), encode);
    } catch (const std::system_error&) {
      // No thread could be started: nothing was handed on yet, so the calling thread does it all.
    }
    if (ring) return ring->emit_all(emit);
  }
  for (size_t begin = probe; begin < rows; begin += block_rows) {
    block.bytes.clear();
    block.row_ends.clear();
    block.first_row = begin;
    encode(begin, std::min(rows, begin + block_rows), block);
    GW_RETURN_IF_ERROR(emit(block));
  }
  return Status::success();
}

}  // namespace gw
