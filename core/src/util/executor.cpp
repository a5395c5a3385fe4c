#include "util/executor.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "util/cpus.h"
#include "util/run_context.h"

namespace gw {

Executor::Executor(size_t threads) : size_(threads == 0 ? default_threads() : threads) {}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Never one of our own threads here: a helper's run is held by its stage's caller too, which drops
  // it only after the stage has joined its helpers.
  for (std::thread& t : threads_) t.join();
}

size_t Executor::default_threads() { return usable_cpus(); }

size_t Executor::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

size_t Executor::peak_busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

uint64_t Executor::jobs_started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

bool Executor::try_post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || busy_ >= size_) return false;
    if (threads_.size() <= busy_) {
      // Every thread is taken: one more, up to size_. A thread per busy job means a posted job never
      // waits behind another.
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    ++busy_;
    busy_hint_.store(busy_, std::memory_order_relaxed);
    ++started_;
    peak_ = std::max(peak_, busy_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void Executor::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // never throws, and calls release() before its group hears that it ended
    job = nullptr;
    lock.lock();
  }
}

void Executor::release() {
  std::lock_guard<std::mutex> lock(mu_);
  --busy_;
  busy_hint_.store(busy_, std::memory_order_relaxed);
}

std::shared_ptr<Executor> default_executor() {
  // Never destroyed: helpers may still be ending while the process exits.
  static auto* executor = new std::shared_ptr<Executor>(std::make_shared<Executor>(0));
  return *executor;
}

Executor& current_executor() {
  if (RunContext* run = current_run(); run != nullptr && run->executor() != nullptr) return *run->executor();
  static Executor& fallback = *default_executor();
  return fallback;
}

TaskGroup::TaskGroup(Executor& executor) : executor_(executor) {}

TaskGroup::~TaskGroup() { wait(); }

bool TaskGroup::try_start(std::function<void()> body) {
  if (executor_.full()) return false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->running;
  }
  auto job = [state = state_, run = current_run_shared(), body = std::move(body), &executor = executor_]() mutable {
    {
      RunScope scope(std::move(run));
      try {
        body();
      } catch (...) {
        std::lock_guard<std::mutex> lock(state->mu);
        if (!state->failure) state->failure = std::current_exception();
      }
      body = nullptr;
    }
    // The helper is free again before its group can see it ended: a joined group leaves nothing busy.
    executor.release();
    std::lock_guard<std::mutex> lock(state->mu);
    --state->running;
    state->done.notify_all();
  };
  if (executor_.try_post(std::move(job))) {
    ++started_;
    return true;
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  --state_->running;
  return false;
}

size_t TaskGroup::running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

void TaskGroup::wait() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->done.wait(lock, [&] { return state_->running == 0; });
}

void TaskGroup::join() {
  wait();
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    failure = std::exchange(state_->failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gw
