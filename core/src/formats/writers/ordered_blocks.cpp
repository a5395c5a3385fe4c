#include "formats/writers/ordered_blocks.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "util/executor.h"
#include "util/task_run.h"

namespace gw {
namespace {

constexpr size_t kProbeRows = 1024;


// Blocks [0, blocks) of `block_rows` rows starting at `first_row`, encoded by up to `threads` workers
// (helpers of the run's executor: as many as it has idle) into a ring of 2 × workers slots; slot s holds block b when b % slots == s. Each slot has two counters that
// its two sides wait on: `done`, the block last finished in it (set by a worker, waited on by the
// emitter), and `free_for`, the block allowed into it next (set by the emitter once the block before
// has been handed on, waited on by the one worker that took that block). No lock is shared by all.
class BlockRing {
 public:
  static constexpr uint32_t kMaxBlocks = 1u << 29;  // far below the markers a stop adds

  BlockRing(size_t first_row, size_t rows, size_t block_rows, size_t threads, const EncodeRowsFn& encode)
      : first_row_(first_row), rows_(rows), block_rows_(block_rows),
        blocks_(static_cast<uint32_t>((rows - first_row + block_rows - 1) / block_rows)), encode_(encode),
        slot_count_(static_cast<uint32_t>(2 * threads)), slots_(2 * threads), workers_(current_executor()) {
    for (uint32_t s = 0; s < slot_count_; ++s) {
      slots_[s].done.store(kNone, std::memory_order_relaxed);
      slots_[s].free_for.store(s, std::memory_order_relaxed);
    }
    // Fewer workers than slots / 2 only means fewer blocks in flight.
    while (workers_.started() < threads && workers_.try_start([this] { work(); })) {
    }
  }
  ~BlockRing() { stop_and_join(); }

  size_t workers() const { return workers_.started(); }

  Status emit_all(const EmitBlockFn& emit) {
    for (uint32_t b = 0; b < blocks_; ++b) {
      Slot& slot = slots_[b % slot_count_];
      for (;;) {
        const uint32_t v = slot.done.load(std::memory_order_acquire);
        if (v == b || stop_.load(std::memory_order_acquire)) break;
        slot.done.wait(v, std::memory_order_acquire);
      }
      if (slot.done.load(std::memory_order_acquire) != b) break;  // stopped by a failed block
      // The slot is the emitter's until `free_for` moves past b: no worker touches it meanwhile.
      Status st = emit(slot.block);
      if (!st.ok()) return st;
      slot.free_for.store(b + slot_count_, std::memory_order_release);
      slot.free_for.notify_all();  // at most the one worker that took block b + slots waits here
    }
    stop_and_join();
    if (failure_ != nullptr) std::rethrow_exception(failure_);
    return Status::success();
  }

 private:
  static constexpr uint32_t kNone = 0xffffffffu;

  struct Slot {
    EncodedBlock block;
    std::atomic<uint32_t> done{kNone};
    std::atomic<uint32_t> free_for{0};
  };

  void work() {
    for (;;) {
      if (stop_.load(std::memory_order_acquire)) return;
      const uint32_t b = next_.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks_) return;
      Slot& slot = slots_[b % slot_count_];
      for (;;) {
        const uint32_t v = slot.free_for.load(std::memory_order_acquire);
        if (v == b) break;
        if (stop_.load(std::memory_order_acquire)) return;
        slot.free_for.wait(v, std::memory_order_acquire);
      }
      EncodedBlock& out = slot.block;
      const size_t begin = first_row_ + static_cast<size_t>(b) * block_rows_;
      out.bytes.clear();
      out.row_ends.clear();
      out.first_row = begin;
      try {
        encode_(begin, std::min(rows_, begin + block_rows_), out);
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(failure_mu_);
          if (failure_ == nullptr) failure_ = std::current_exception();
        }
        stop();
        return;
      }
      slot.done.store(b, std::memory_order_release);
      slot.done.notify_one();  // only the emitter waits on `done`
    }
  }

  // Wakes every side: the emitter waiting for a block and the workers waiting for room.
  void stop() {
    stop_.store(true, std::memory_order_release);
    for (Slot& slot : slots_) {
      // A change of value is what ends a wait; the waiters then see `stop_`.
      slot.free_for.fetch_add(0x40000000u, std::memory_order_acq_rel);
      slot.free_for.notify_all();
      slot.done.fetch_xor(0x80000000u, std::memory_order_acq_rel);
      slot.done.notify_all();
    }
  }

  void stop_and_join() {
    if (workers_.started() > 0) stop();
    workers_.join();  // work() catches what `encode` throws
  }

  const size_t first_row_, rows_, block_rows_;
  const uint32_t blocks_;
  const EncodeRowsFn& encode_;
  const uint32_t slot_count_;
  std::vector<Slot> slots_;
  std::atomic<uint32_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex failure_mu_;
  std::exception_ptr failure_;
  TaskGroup workers_;  // last: declared after what its workers use
};

}  // namespace

Status RowChunker::write_chunk(std::string_view last) {
  std::vector<std::string_view> pieces;
  pieces.reserve(pieces_.size() + 2);
  if (!pending_.empty()) pieces.push_back(pending_);
  pieces.insert(pieces.end(), pieces_.begin(), pieces_.end());
  pieces.push_back(last);
  Status st = sink_.write_pieces(pieces);
  pending_.clear();
  release_held();
  return st;
}

void RowChunker::release_held() {
  pieces_.clear();
  held_bytes_ = 0;
  while (!held_.empty()) {
    spare_.push_back(std::move(held_.front()));
    spare_.back().clear();
    held_.pop_front();
  }
}

Status RowChunker::take(EncodedBlock& block, const std::function<void(size_t)>& on_write) {
  const std::string_view bytes = block.bytes;
  size_t start = 0;  // bytes before `start` are written or held
  for (size_t i = 0; i < block.row_ends.size(); ++i) {
    const size_t end = block.row_ends[i];
    if (pending_.size() + held_bytes_ + (end - start) < chunk_bytes_) continue;
    if (pending_.empty() && held_bytes_ == 0) {
      GW_RETURN_IF_ERROR(sink_.write(bytes.substr(start, end - start)));
    } else {
      GW_RETURN_IF_ERROR(write_chunk(bytes.substr(start, end - start)));
    }
    start = end;
    if (on_write) on_write(block.first_row + i + 1);
  }
  if (start == bytes.size()) return Status::success();
  // The rest waits for the next chunk: keep this block's buffer and give the block an emptied one.
  std::string& kept = held_.emplace_back();
  kept.swap(block.bytes);
  if (!spare_.empty()) {
    block.bytes.swap(spare_.back());
    spare_.pop_back();
  }
  pieces_.push_back(std::string_view(kept).substr(start));
  held_bytes_ += kept.size() - start;
  return Status::success();
}

void RowChunker::finish() {
  for (std::string_view p : pieces_) pending_.append(p);
  release_held();
}

Status encode_rows_in_order(size_t rows, const EncodeRowsFn& encode, const EmitBlockFn& emit,
                            OrderedBlockOptions options) {
  // Documents written at the same time (the sheets of one workbook) share the CPUs between them.
  static std::atomic<size_t> active_writes{0};
  struct Active {
    Active() { active_writes.fetch_add(1, std::memory_order_relaxed); }
    ~Active() { active_writes.fetch_sub(1, std::memory_order_relaxed); }
  } active;
  size_t threads = options.threads;
  if (threads == 0) {
    const size_t cpus = run_parallelism();
    const size_t share = cpus / std::max<size_t>(1, active_writes.load(std::memory_order_relaxed));
    threads = cpus <= 1 ? 1 : std::clamp<size_t>(share, 2, kMaxEncodeThreads);
  }
  size_t block_bytes = std::max<size_t>(options.block_bytes, 1);
  if (options.max_held_bytes != 0 && threads > 1) {
    const size_t held_share = std::max(kMinHeldBlockBytes, options.max_held_bytes / (2 * threads));
    block_bytes = std::min(block_bytes, held_share);
  }

  // How many first rows make a block, learnt on this thread from rows encoded in steps that double
  // until they hold a block's bytes: rows each far longer than a block (one long text that many rows
  // share) are then not all encoded at once. An encoder that appends its rows leaves the steps one after
  // another in the block, which is then the first block as one call would have encoded it. One that
  // compresses (it tells the size of its text, which is what fills memory) replaces its block's content,
  // so its steps go to a scratch block and the first block is encoded again in one call.
  EncodedBlock block;
  size_t probe = 0;
  size_t probe_bytes = 0;
  for (size_t step = 1; probe < std::min(rows, kProbeRows) && probe_bytes < block_bytes; step *= 2) {
    const size_t end = std::min({rows, kProbeRows, probe + step});
    if (options.compressed) {
      block.bytes.clear();
      block.row_ends.clear();
      block.first_row = probe;
      block.raw_bytes = 0;
    }
    const size_t before = block.bytes.size();
    encode(probe, end, block);
    probe_bytes += options.compressed ? block.raw_bytes : block.bytes.size() - before;
    probe = end;
  }
  if (options.compressed || probe == 0) {
    block = EncodedBlock{};
    encode(0, probe, block);
  }
  const size_t bytes_per_row = std::max<size_t>(1, probe_bytes / std::max<size_t>(probe, 1));
  GW_RETURN_IF_ERROR(emit(block));
  if (probe == rows) return Status::success();

  const size_t block_rows = std::max<size_t>(1, block_bytes / bytes_per_row);
  const size_t rest = rows - probe;
  if (threads > 1 && rest > 2 * block_rows && rest / block_rows < BlockRing::kMaxBlocks) {
    const size_t blocks = (rest + block_rows - 1) / block_rows;
    BlockRing ring(probe, rows, block_rows, std::min(threads, blocks), encode);
    // No idle helper: nothing was handed on yet, so the calling thread does it all.
    if (ring.workers() > 0) return ring.emit_all(emit);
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
