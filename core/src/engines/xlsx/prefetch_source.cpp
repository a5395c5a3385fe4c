#include "engines/xlsx/prefetch_source.h"

#include <algorithm>
#include <cstring>

#include "util/task_run.h"

namespace gw::xlsx {

PrefetchSource::PrefetchSource(std::unique_ptr<ByteSource> inner, size_t chunk_bytes, size_t depth)
    : inner_(std::move(inner)), chunk_bytes_(std::max<size_t>(chunk_bytes, 1)), ring_(std::max<size_t>(depth, 2)) {
  // On a single CPU the helper would only take turns with its reader and add a copy.
  if (run_parallelism() < 2) {
    ring_.clear();
    return;
  }
  for (Chunk& c : ring_) c.bytes.reset(new char[chunk_bytes_]);
  helper_.emplace(current_executor());
  if (!helper_->try_start([this] { fill_ahead(); })) {
    helper_.reset();
    ring_.clear();  // no idle helper: read directly
  }
}

PrefetchSource::~PrefetchSource() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  freed_.notify_all();
  helper_.reset();  // waits for the helper
}

void PrefetchSource::fill_ahead() {
  for (size_t k = 0;; k = (k + 1) % ring_.size()) {
    Chunk& c = ring_[k];
    {
      std::unique_lock<std::mutex> lock(mu_);
      freed_.wait(lock, [&] { return stop_ || !c.ready; });
      if (stop_) return;
    }
    // The chunk is the thread's until it is marked ready.
    size_t size = 0;
    bool last = false;
    Status failure;
    try {
      while (size < chunk_bytes_) {
        Result<size_t> n = inner_->read(c.bytes.get() + size, chunk_bytes_ - size);
        if (!n.ok()) {
          failure = n.error();
          last = true;
          break;
        }
        if (*n == 0) {
          last = true;
          break;
        }
        size += *n;
      }
    } catch (const std::bad_alloc&) {
      failure = make_error("out of memory while decompressing");
      last = true;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      c.size = size;
      c.last = last;
      c.failure = std::move(failure);
      c.ready = true;
    }
    filled_.notify_one();
    if (last) return;
  }
}

Result<size_t> PrefetchSource::read(char* dst, size_t cap) {
  if (ring_.empty()) return inner_->read(dst, cap);
  if (cap == 0) return size_t{0};
  Chunk& c = ring_[head_];
  {
    std::unique_lock<std::mutex> lock(mu_);
    filled_.wait(lock, [&] { return c.ready; });
  }
  // A ready chunk is the reader's until it is handed back.
  const size_t n = std::min(cap, c.size - head_pos_);
  if (n > 0) std::memcpy(dst, c.bytes.get() + head_pos_, n);
  head_pos_ += n;
  if (head_pos_ < c.size) return n;
  if (c.last) {
    // The end stays the end; a failure is answered once the bytes before it have been read.
    if (n == 0 && !c.failure.ok()) return c.failure.error();
    return n;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    c.ready = false;
  }
  freed_.notify_one();
  head_ = (head_ + 1) % ring_.size();
  head_pos_ = 0;
  return n;
}

}  // namespace gw::xlsx
