// A counting semaphore whose number of held slots can be read (health reports busy slots). Waits
// hold the caller's thread, so callers on handler threads bound both the wait and the number of
// waiters (acquire_bounded).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gw::util {

class CountingSemaphore {
 public:
  explicit CountingSemaphore(int64_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  bool try_acquire() {
    std::lock_guard lk(mu_);
    if (held_ >= capacity_) return false;
    ++held_;
    return true;
  }
  // Waits up to `d` for a slot.
  bool acquire_for(std::chrono::steady_clock::duration d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return held_ < capacity_; })) return false;
    ++held_;
    return true;
  }
  // Waits up to `d` for a slot, but only when fewer than `max_waiting` callers wait already;
  // false when the queue of waiters is full or the time ran out.
  bool acquire_bounded(std::chrono::steady_clock::duration d, int64_t max_waiting) {
    std::unique_lock lk(mu_);
    if (held_ < capacity_) {
      ++held_;
      return true;
    }
    if (waiting_ >= max_waiting || d <= std::chrono::steady_clock::duration::zero()) return false;
    ++waiting_;
    const bool got = cv_.wait_for(lk, d, [&] { return held_ < capacity_; });
    --waiting_;
    if (!got) return false;
    ++held_;
    return true;
  }
  void acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_ < capacity_; });
    ++held_;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      if (held_ > 0) --held_;
    }
    cv_.notify_one();
  }
  int64_t held() const {
    std::lock_guard lk(mu_);
    return held_;
  }
  int64_t capacity() const { return capacity_; }
  int64_t waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t capacity_;
  int64_t held_ = 0;
  int64_t waiting_ = 0;
};

}  // namespace gw::util
