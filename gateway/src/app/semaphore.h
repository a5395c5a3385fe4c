// A counting semaphore whose number of held slots can be read (health reports busy slots).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gw::app {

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

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t capacity_;
  int64_t held_ = 0;
};

}  // namespace gw::app
