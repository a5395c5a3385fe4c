// FIFO conversion slots and the early size refusal.
#include "convert/slots.h"

#include "intake/limits.h"
#include "metrics/metrics.h"

namespace gw::convert {

bool ConversionSlots::try_acquire() {
  std::lock_guard lk(mu_);
  // The queue check keeps a newcomer from overtaking a request that already waits.
  if (held_ >= capacity_ || !queue_.empty()) return false;
  ++held_;
  return true;
}

bool ConversionSlots::acquire_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(mu_);
  if (held_ < capacity_ && queue_.empty()) {
    ++held_;
    return true;
  }
  Waiter w;
  // The queue points at a Waiter on this thread's stack, so the entry must be gone before the
  // function returns. The list iterator stays valid while other waiters come and go.
  auto it = queue_.insert(queue_.end(), &w);
  auto deadline = std::chrono::steady_clock::now() + d;
  w.cv.wait_until(lk, deadline, [&] { return w.granted; });
  // The flag decides, not the result of the wait: a grant arriving just as the time runs out still
  // counts, otherwise its slot would be lost.
  if (w.granted) return true;  // release() already removed us and handed over its slot
  queue_.erase(it);
  return false;
}

void ConversionSlots::acquire() {
  std::unique_lock lk(mu_);
  if (held_ < capacity_ && queue_.empty()) {
    ++held_;
    return;
  }
  Waiter w;
  queue_.push_back(&w);
  w.cv.wait(lk, [&] { return w.granted; });
}

void ConversionSlots::release() {
  std::lock_guard lk(mu_);
  if (!queue_.empty()) {
    // The slot passes straight to the longest waiter: the held count stays the same.
    Waiter* w = queue_.front();
    queue_.pop_front();
    w->granted = true;
    // Notified while the lock is held: the waiter cannot return and destroy its condition variable
    // before this call is done.
    w->cv.notify_one();
    return;
  }
  // A surplus release stops at 0; a negative count would admit more conversions than the capacity.
  if (held_ > 0) --held_;
}

int64_t ConversionSlots::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t ConversionSlots::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

int64_t queue_wait_seconds(int64_t configured) {
  int64_t w = configured;
  if (w == 0) return 3;
  return w < 0 ? 0 : w;
}

http::Response queue_limit_error(int64_t wait_seconds) {
  return http::Response::json(429, nlohmann::json{{"error", "все слоты конвертации заняты, повторите позже"},
                                                  {"retry_after", wait_seconds}});
}

// Takes over a slot that was already acquired; only the gauge is raised here.
SlotLease::SlotLease(ConversionSlots* slots) : slots_(slots) { metrics::inc_active(); }

SlotLease& SlotLease::operator=(SlotLease&& o) noexcept {
  if (this != &o) {
    // The lease's own slot goes back first, or overwriting the pointer would leak it.
    release();
    slots_ = o.slots_;
    o.slots_ = nullptr;
  }
  return *this;
}

void SlotLease::release() {
  // Makes a second release harmless, so the destructor may follow an explicit one.
  if (!slots_) return;
  slots_->release();
  slots_ = nullptr;
  metrics::dec_active();
}

SlotRequest acquire_conversion_slot(http::Request& req, ConversionSlots& slots) {
  const int64_t w = slots.wait_seconds();
  bool ok = w > 0 ? slots.acquire_for(std::chrono::seconds(w)) : slots.try_acquire();
  if (ok) return SlotRequest::granted(slots);
  intake::set_retry_after(req, w);
  SlotRequest r;
  r.refusal = queue_limit_error(w);
  if (w > 0) r.refusal->headers.set("Retry-After", std::to_string(w));
  return r;
}

std::optional<http::Response> reject_oversize_early(http::Request& req, int64_t limit_mb, const std::string& source) {
  if (limit_mb <= 0) return std::nullopt;
  if (!req.content_length || *req.content_length == 0) return std::nullopt;
  uint64_t c = *req.content_length;
  // With a limit of 1 MB, 1048576 bytes pass and 1048577 are refused.
  if (static_cast<uint64_t>(limit_mb) * 1048576ull >= c) return std::nullopt;
  intake::drain_body_before_reject(req);
  metrics::rejection_counter("size")++;
  metrics::inc_jobs("rejected_size");
  return intake::file_size_limit_error_for_source(static_cast<int64_t>(c), limit_mb, source);
}

}  // namespace gw::convert
