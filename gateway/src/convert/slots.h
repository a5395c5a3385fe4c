// Conversion slots: a fixed number of conversions run at once (app.max_parallel_jobs, at least 1);
// a request waits up to app.queue_wait_seconds for its turn, first come first served, and is
// refused with 429 when none frees. Also the early 413 of a raw body whose declared length is over
// the caller's limit. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "http/types.h"

namespace gw::convert {

class ConversionSlots {
 public:
  // `wait_seconds`: how long a request waits for its turn (see queue_wait_seconds).
  explicit ConversionSlots(int64_t capacity, int64_t wait_seconds = 3)
      : capacity_(capacity < 1 ? 1 : capacity), wait_seconds_(wait_seconds) {}
  // Takes a slot only when one is free now and nobody is waiting.
  bool try_acquire();
  // Waits in arrival order up to `d`; a slot that frees goes to the longest waiter.
  bool acquire_for(std::chrono::steady_clock::duration d);
  void acquire();
  void release();
  int64_t held() const;
  int64_t capacity() const { return capacity_; }
  size_t waiting() const;
  int64_t wait_seconds() const { return wait_seconds_; }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  mutable std::mutex mu_;
  const int64_t capacity_;
  const int64_t wait_seconds_;
  int64_t held_ = 0;
  std::list<Waiter*> queue_;
};

// The wait of a configured app.queue_wait_seconds: 3 when 0, 0 (no wait) when negative.
int64_t queue_wait_seconds(int64_t configured);
http::Response queue_limit_error(int64_t wait_seconds);
// One held conversion slot, given back (and the active-jobs gauge lowered) when the lease goes
// away. Move-only; an empty lease holds nothing.
class SlotLease {
 public:
  SlotLease() = default;
  ~SlotLease() { release(); }
  SlotLease(SlotLease&& o) noexcept : slots_(o.slots_) { o.slots_ = nullptr; }
  SlotLease& operator=(SlotLease&& o) noexcept;
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  bool held() const { return slots_ != nullptr; }
  void release();

 private:
  friend struct SlotRequest;
  explicit SlotLease(ConversionSlots* slots);
  ConversionSlots* slots_ = nullptr;
};

// The outcome of asking for a slot: a held lease, or the refusal to answer with (429).
struct SlotRequest {
  SlotLease lease;
  std::optional<http::Response> refusal;
  static SlotRequest granted(ConversionSlots& slots) { return SlotRequest{SlotLease(&slots), std::nullopt}; }
};
// Waits up to app.queue_wait_seconds for a slot (none when negative).
SlotRequest acquire_conversion_slot(http::Request& req, ConversionSlots& slots);
// The early 413 for a declared Content-Length over L MB, after draining the body.
std::optional<http::Response> reject_oversize_early(http::Request& req, int64_t limit_mb, const std::string& source);

}  // namespace gw::convert
