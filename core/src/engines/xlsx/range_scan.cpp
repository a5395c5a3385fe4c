// Row ranges of a sheet part scanned on several threads, handed back in order.
#include "engines/xlsx/range_scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engines/xlsx/xml_chars.h"
#include "util/executor.h"
#include "util/run_context.h"
#include "util/task_run.h"

namespace gw::xlsx {
namespace {

constexpr size_t kMaxRangeThreads = 12;
// Ranges in flight beyond one per worker: room for the next ranges while the oldest is handed back.
constexpr size_t kSpareSlots = 3;
// Bytes after a range that the scanners may read (never use); zeroed.
constexpr size_t kPadding = 64;

bool is_cut_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/'; }

void widen(std::optional<CellRange>& into, const CellRange& r) {
  if (!into) {
    into = r;
    return;
  }
  into->first_row = std::min(into->first_row, r.first_row);
  into->first_col = std::min(into->first_col, r.first_col);
  into->last_row = std::max(into->last_row, r.last_row);
  into->last_col = std::max(into->last_col, r.last_col);
}

// Ranges [0, produced) are cut by the calling thread into a ring of workers + 3 slots (range k in slot
// k % slots, once range k - slots has been handed back); workers (helpers of the run's executor) take
// them in order and scan them.
class RangeRing {
 public:
  // Starts up to `threads` workers; workers() tells how many the executor had idle.
  RangeRing(const SheetContext& ctx, RangeSinks& sinks, const ScanOptions& options, size_t threads)
      : ctx_(ctx), sinks_(sinks), options_(options), workers_(current_executor()) {
    while (workers_.started() < threads && workers_.try_start([this] { work(); })) {
    }
    const size_t slots = workers_.started() + kSpareSlots;
    try {
      std::lock_guard<std::mutex> lock(mu_);  // the workers read the ring's shape under the lock
      slots_.resize(slots);
      done_.assign(slots, kNone);
    } catch (...) {
      stop_and_join();  // the workers wait for ranges that will not come
      throw;
    }
  }
  ~RangeRing() { stop_and_join(); }

  size_t workers() const { return workers_.started(); }

  std::optional<ScanSummary> run(ByteSource& src);

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Slot {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;  // without the padding
    size_t size = 0;
    bool first = false;
    bool last = false;
    std::unique_ptr<CellSink> sink;
    RangeScan result;

    void reserve(size_t n, size_t keep) {
      if (n <= capacity) return;
      std::unique_ptr<char[]> next(new char[n + kPadding]);
      if (keep > 0) std::memcpy(next.get(), bytes.get(), keep);
      bytes = std::move(next);
      capacity = n;
    }
  };

  void work();
  void scan(Slot& s);
  bool hand_back(size_t k, ScanSummary& summary);
  void stop_and_join();

  const SheetContext& ctx_;
  RangeSinks& sinks_;
  const ScanOptions& options_;
  std::vector<Slot> slots_;
  std::vector<size_t> done_;  // done_[s] == k: range k in slot s is scanned
  std::mutex mu_;
  std::condition_variable work_, ready_;
  size_t produced_ = 0;
  size_t next_scan_ = 0;
  bool finished_ = false;
  bool stop_ = false;
  TaskGroup workers_;  // last: declared after what its workers use
};

void RangeRing::scan(Slot& s) {
  s.result = RangeScan{};
  const std::string_view bytes(s.bytes.get(), s.size);
  // The characters are checked before any is taken into a value, as the streaming window does.
  const XmlCharsCheck check = check_xml_chars(bytes);
  if (check.fault || check.good != bytes.size()) return;
  s.sink = sinks_.open_range();
  s.result = scan_sheet_range(bytes, s.first, s.last, ctx_, *s.sink, options_);
  if (s.result.regular) sinks_.range_scanned(*s.sink);
}

void RangeRing::work() {
  for (;;) {
    size_t k;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [&] { return stop_ || finished_ || next_scan_ < produced_; });
      if (stop_ || next_scan_ >= produced_) return;
      k = next_scan_++;
    }
    // The slot is this worker's until it is marked done.
    Slot& s = slots_[k % slots_.size()];
    try {
      scan(s);
    } catch (...) {
      s.result = RangeScan{};  // out of memory or a sink's failure: the sequential scan decides
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_[k % slots_.size()] = k;
    }
    ready_.notify_all();
  }
}

// Waits for range k, then hands its sink back; false when the attempt is to be abandoned.
bool RangeRing::hand_back(size_t k, ScanSummary& summary) {
  Slot& s = slots_[k % slots_.size()];
  {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return done_[k % slots_.size()] == k; });
  }
  if (!s.result.regular) return false;
  if (!sinks_.close_range(std::move(s.sink))) return false;
  summary.cells += s.result.cells;
  if (s.result.used) widen(summary.used, *s.result.used);
  if (s.result.dimension) summary.dimension = s.result.dimension;
  return true;
}

void RangeRing::stop_and_join() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  workers_.join();  // work() catches everything
}

std::optional<ScanSummary> RangeRing::run(ByteSource& src) {
  const size_t target = std::max<size_t>(options_.range_bytes, 64);
  // A range without a cut may grow as far as one item may: the sequential scan reads such an item.
  const size_t limit = std::max(target, options_.max_item_bytes);
  ScanSummary summary;
  std::string carry;  // the bytes after the last cut: the start of the next range
  size_t k = 0, handed = 0;
  bool eof = false;
  while (!eof) {
    check_cancelled();  // the ring's destructor stops and joins the workers
    while (k >= handed + slots_.size()) {
      if (!hand_back(handed++, summary)) return std::nullopt;
    }
    Slot& s = slots_[k % slots_.size()];
    s.reserve(std::max(target, carry.size() + target / 2), 0);
    std::memcpy(s.bytes.get(), carry.data(), carry.size());
    s.size = carry.size();
    size_t want = target;
    size_t search_from = 1;  // a cut at 0 would leave an empty range
    std::optional<size_t> cut;
    for (;;) {
      while (s.size < want && !eof) {
        Result<size_t> n = src.read(s.bytes.get() + s.size, s.capacity - s.size);
        if (!n.ok()) return std::nullopt;  // the sequential scan meets the same failure
        if (*n == 0) eof = true;
        s.size += *n;
      }
      if (eof) break;
      cut = last_row_cut(std::string_view(s.bytes.get(), s.size), search_from);
      if (cut) break;
      if (s.size >= limit) return std::nullopt;
      search_from = std::max<size_t>(1, s.size - 5);  // a tag may straddle the old end
      want = std::min(limit, s.size * 2);
      s.reserve(want, s.size);
    }
    if (cut) {
      carry.assign(s.bytes.get() + *cut, s.size - *cut);
      s.size = *cut;
    } else {
      carry.clear();
    }
    std::memset(s.bytes.get() + s.size, 0, kPadding);
    s.first = k == 0;
    s.last = eof;
    {
      std::lock_guard<std::mutex> lock(mu_);
      produced_ = ++k;
      if (eof) finished_ = true;
    }
    if (eof) {
      work_.notify_all();
    } else {
      work_.notify_one();
    }
    summary.xml_bytes += s.size;
    // Hand back what is done meanwhile, so that finished ranges free their slots early.
    while (handed < k) {
      bool ready;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ready = done_[handed % slots_.size()] == handed;
      }
      if (!ready) break;
      if (!hand_back(handed++, summary)) return std::nullopt;
    }
  }
  while (handed < k) {
    if (!hand_back(handed++, summary)) return std::nullopt;
  }
  return summary;
}

}  // namespace

std::optional<size_t> last_row_cut(std::string_view bytes, size_t from) {
  size_t end = bytes.size();
  while (end > from) {
    const void* hit = memrchr(bytes.data() + from, '<', end - from);
    if (hit == nullptr) return std::nullopt;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data());
    if (bytes.size() - at >= 5 && std::memcmp(bytes.data() + at, "<row", 4) == 0 && is_cut_end(bytes[at + 4])) {
      return at;
    }
    end = at;
  }
  return std::nullopt;
}

std::optional<ScanSummary> scan_sheet_in_ranges(ByteSource& src, const SheetContext& ctx, RangeSinks& sinks,
                                                const ScanOptions& options) {
  size_t threads = options.range_threads;
  if (threads == 0) threads = std::min(run_parallelism(), kMaxRangeThreads);
  if (threads < 2) return std::nullopt;
  try {
    RangeRing ring(ctx, sinks, options, threads);
    if (ring.workers() == 0) return std::nullopt;  // no idle helper: one stream on this thread
    return ring.run(src);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace gw::xlsx
