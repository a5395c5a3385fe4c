// Channel<T>: a bounded multi-producer, multi-consumer queue between threads, with Sender and Receiver
// handles. The channel counts its live handles: once every Sender is gone (or close() was called) the
// receivers drain what is left and then see Closed; once every Receiver is gone, sends fail and queued
// items are released. Capacity 0 is a hand-over: a send returns only after a receiver took the item.
// select_ready() waits on several receivers at once until one is ready or a deadline passes (the tick
// of a polling loop). All operations are thread-safe; nothing throws except allocation failure.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace gw {

enum class RecvStatus : uint8_t { Ok, Empty, Closed };  // Empty also stands for "timed out"
enum class SendStatus : uint8_t { Ok, Full, Closed };   // Full also stands for "timed out"

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

template <typename T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;  // set when status is Ok
  bool ok() const { return status == RecvStatus::Ok; }
};

namespace detail {

// A waiter that select_ready registers on each channel it watches; channels bump it on every change.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seq = 0;

  void bump() {
    {
      std::lock_guard lock(mu);
      ++seq;
    }
    cv.notify_all();
  }
  uint64_t current() {
    std::lock_guard lock(mu);
    return seq;
  }
};

// The part of a channel select_ready needs, independent of the item type.
class ChannelBase {
 public:
  virtual ~ChannelBase() = default;
  // True when a receive would not block: an item is queued, or the channel is closed.
  bool ready() const {
    std::lock_guard lock(mu_);
    return !items_empty_locked() || closed_for_receivers_locked();
  }
  void add_waiter(const std::shared_ptr<SelectWaiter>& w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void remove_waiter(const std::shared_ptr<SelectWaiter>& w) {
    std::lock_guard lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 protected:
  virtual bool items_empty_locked() const = 0;
  virtual bool closed_for_receivers_locked() const = 0;
  // Called with mu_ held after every change a receiver could care about. Lock order: channel, then
  // waiter; select_ready never holds a waiter's lock while it takes a channel's.
  void notify_waiters_locked() {
    for (const auto& w : waiters_) w->bump();
  }

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SelectWaiter>> waiters_;
};

template <typename T>
class ChannelState final : public ChannelBase {
 public:
  explicit ChannelState(size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) {
      not_empty_.notify_all();
      notify_waiters_locked();
    }
  }
  void drop_receiver() {
    std::deque<Slot> released;
    {
      std::lock_guard lock(mu_);
      if (--receivers_ != 0) return;
      // Queued items are released below, outside the lock. A hand-over item still belongs to its
      // waiting sender, which takes it back.
      if (capacity_ > 0) released.swap(items_);
      not_full_.notify_all();
      taken_.notify_all();
    }
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
    notify_waiters_locked();
  }

  // Waits for room until `deadline` (none: without limit). The value is moved out only on Ok.
  SendStatus send_until(T& value, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    std::unique_lock lock(mu_);
    auto closed = [&] { return closed_ || receivers_ == 0; };
    if (capacity_ > 0) {
      auto room = [&] { return closed() || items_.size() < capacity_; };
      if (!wait(not_full_, lock, deadline, room)) return SendStatus::Full;
      if (closed()) return SendStatus::Closed;
      items_.push_back(Slot{next_seq_++, std::move(value)});
      not_empty_.notify_one();
      notify_waiters_locked();
      return SendStatus::Ok;
    }
    // Hand-over: queue the item, then wait until a receiver took it.
    if (closed()) return SendStatus::Closed;
    const uint64_t seq = next_seq_++;
    items_.push_back(Slot{seq, std::move(value)});
    not_empty_.notify_one();
    notify_waiters_locked();
    auto taken = [&] { return taken_seq_ > seq || closed(); };
    const bool done = wait(taken_, lock, deadline, taken);
    if (taken_seq_ > seq) return SendStatus::Ok;
    // Not taken: take the item back (it is still queued unless the last receiver released it).
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->seq == seq) {
        value = std::move(it->value);
        items_.erase(it);
        break;
      }
    }
    return done ? SendStatus::Closed : SendStatus::Full;
  }

  Received<T> recv_until(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_for_receivers_locked(); };
    if (!wait(not_empty_, lock, deadline, ready)) return {RecvStatus::Empty, std::nullopt};
    if (items_.empty()) return {RecvStatus::Closed, std::nullopt};
    Slot slot = std::move(items_.front());
    items_.pop_front();
    taken_seq_ = std::max(taken_seq_, slot.seq + 1);
    not_full_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    Received<T> out{RecvStatus::Ok, std::move(slot.value)};
    return out;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    uint64_t seq;
    T value;
  };

  bool items_empty_locked() const override { return items_.empty(); }
  bool closed_for_receivers_locked() const override { return closed_ || senders_ == 0; }

  template <typename Pred>
  static bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   const std::optional<std::chrono::steady_clock::time_point>& deadline, Pred pred) {
    if (!deadline) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, *deadline, pred);
  }

  const size_t capacity_;
  std::deque<Slot> items_;
  size_t senders_ = 0;
  size_t receivers_ = 0;
  bool closed_ = false;
  uint64_t next_seq_ = 0;
  uint64_t taken_seq_ = 0;  // every item with seq below this has been received
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Blocks while the channel is full; false (and the value released) when the channel is closed or
  // has no receiver left.
  bool send(T value) {
    if (!state_) return false;
    return state_->send_until(value, std::nullopt) == SendStatus::Ok;
  }
  // Waits at most `timeout` for room. The value is moved out only on Ok; otherwise it stays with the
  // caller (Full: no room in time; Closed: nobody will ever receive it).
  template <typename Rep, typename Period>
  SendStatus send_timeout(T& value, std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return SendStatus::Closed;
    return state_->send_until(value, std::chrono::steady_clock::now() + timeout);
  }
  SendStatus try_send(T& value) { return send_timeout(value, std::chrono::nanoseconds(0)); }

  // Closes the channel for everybody: later sends fail, receivers drain and then see Closed.
  void close() const {
    if (state_) state_->close();
  }
  // Releases this handle (the channel closes for receivers when it was the last sender).
  void reset() {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }
  explicit operator bool() const { return state_ != nullptr; }
  size_t capacity() const { return state_ ? state_->capacity() : 0; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { state_->add_sender(); }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : state_(o.state_) {
    if (state_) state_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks until an item arrives (Ok) or the channel is closed and empty (Closed).
  Received<T> recv() { return state_ ? state_->recv_until(std::nullopt) : Received<T>{RecvStatus::Closed, {}}; }
  // Empty when nothing arrived within `timeout`.
  template <typename Rep, typename Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    return state_->recv_until(std::chrono::steady_clock::now() + timeout);
  }
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    return state_->recv_until(deadline);
  }
  Received<T> try_recv() { return recv_timeout(std::chrono::nanoseconds(0)); }

  void close() const {
    if (state_) state_->close();
  }
  void reset() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }
  explicit operator bool() const { return state_ != nullptr; }
  size_t size() const { return state_ ? state_->size() : 0; }
  size_t capacity() const { return state_ ? state_->capacity() : 0; }

  // For select_ready.
  detail::ChannelBase* base() const { return state_.get(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { state_->add_receiver(); }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel holding at most `capacity` items (0: hand-over).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// Waits until one of `receivers` is ready (holds an item or is closed) or `deadline` passes. Answers
// the position of a ready receiver, chosen at random when several are, or none at the deadline. A
// receiver answered ready may have been drained by another consumer meanwhile: receive with try_recv.
template <typename... Rs>
std::optional<size_t> select_ready(std::chrono::steady_clock::time_point deadline, const Rs&... receivers) {
  constexpr size_t kCount = sizeof...(Rs);
  static_assert(kCount > 0, "select_ready needs at least one receiver");
  detail::ChannelBase* bases[] = {receivers.base()...};
  auto waiter = std::make_shared<detail::SelectWaiter>();
  for (auto* b : bases) {
    if (b) b->add_waiter(waiter);
  }
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::optional<size_t> chosen;
  while (true) {
    const uint64_t seen = waiter->current();
    size_t ready[kCount];
    size_t count = 0;
    for (size_t i = 0; i < kCount; ++i) {
      // A missing receiver counts as a closed channel.
      if (bases[i] == nullptr || bases[i]->ready()) ready[count++] = i;
    }
    if (count > 0) {
      chosen = ready[count == 1 ? 0 : rng() % count];
      break;
    }
    std::unique_lock lock(waiter->mu);
    if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->seq != seen; })) break;
  }
  for (auto* b : bases) {
    if (b) b->remove_waiter(waiter);
  }
  return chosen;
}

// A 100 ms-style tick for loops built on select_ready: deadline() is the next tick; advance() moves it
// past now (missed ticks are not replayed).
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  std::chrono::steady_clock::time_point deadline() const { return next_; }
  bool due() const { return std::chrono::steady_clock::now() >= next_; }
  void advance() {
    const auto now = std::chrono::steady_clock::now();
    while (next_ <= now) next_ += period_;
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace gw
