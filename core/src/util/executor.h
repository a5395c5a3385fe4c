// Executor: the one set of threads a run's parallel work runs on. It has a fixed number of threads
// (started on first use) and never queues: a stage asks for helpers and is given at most as many as
// are idle at that moment, possibly none, so every stage must also be able to do its work alone on the
// calling thread. That is what keeps nested parallelism flat: a loop inside a task of another loop, or
// sheets written side by side each encoding in parallel, all draw on the same threads, and no one ever
// waits for a thread, so no arrangement of stages can deadlock on the executor. At most size() helper
// threads run at once, besides the threads that asked for them.
//
// Helpers run under the asking thread's run (RunScope): its budget and cancellation go with them.
// Thread-safe. An executor must outlive every TaskGroup started on it.
//
// For a stage:
//   TaskGroup group(current_executor());
//   while (more work can be shared && group.try_start([&] { ...share of the work... })) {}
//   ...the calling thread's own share...
//   group.join();   // waits for the helpers; rethrows the first exception one of them threw
// or, for independent tasks, run_tasks (util/task_run.h), which does exactly that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gw {

class Executor {
 public:
  // `threads` helper threads; 0: default_threads().
  explicit Executor(size_t threads);
  // Stops and joins the threads. Every TaskGroup on it must have been joined.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // How many helpers may run at once; also the width a stage should aim for (caller included).
  size_t size() const { return size_; }
  // The library's default size: the CPUs this process may run on (its affinity mask), at least 1.
  static size_t default_threads();

  // Observations for tests and diagnostics: helpers running now, the most that ever ran at once, and
  // how many helper jobs were started in all.
  size_t busy() const;
  size_t peak_busy() const;
  uint64_t jobs_started() const;

 private:
  friend class TaskGroup;
  // Hands `job` to an idle thread (starting one if fewer than size() exist) and answers true, or
  // answers false at once when size() helpers are busy or no thread can be started.
  bool try_post(std::function<void()> job);
  // Without the lock: whether a post would surely be refused now.
  bool full() const { return busy_hint_.load(std::memory_order_relaxed) >= size_; }
  // A posted job's end of work: its slot may be given to the next post.
  void release();
  void work();

  const size_t size_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t busy_ = 0;  // jobs queued or running; never above size_ nor above threads_.size()
  std::atomic<size_t> busy_hint_{0};  // busy_, for full()
  size_t peak_ = 0;
  uint64_t started_ = 0;
  bool stop_ = false;
};

// The executor used outside any run (tests, tools) and by runs whose caller gives none: one per
// process, default_threads() in size, shared by the conversions that run at the same time.
std::shared_ptr<Executor> default_executor();

// The current run's executor, or default_executor() outside a run.
Executor& current_executor();

// Helpers of one stage. join() (or the destructor) waits until every helper started here has ended.
class TaskGroup {
 public:
  explicit TaskGroup(Executor& executor);
  // Waits for the helpers (an exception of theirs is dropped here: call join() to see it).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on an idle thread of the executor under the calling thread's run; false (and
  // nothing started) when none is idle.
  bool try_start(std::function<void()> body);
  // Helpers started and not yet ended.
  size_t running() const;
  size_t started() const { return started_; }
  // Waits for every helper started so far, then rethrows the first exception one of them threw.
  void join();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    size_t running = 0;
    std::exception_ptr failure;
  };
  void wait();

  Executor& executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  size_t started_ = 0;
};

}  // namespace gw
