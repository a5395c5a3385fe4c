// A fixed set of threads running handler jobs from a bounded queue. Handlers may block (a
// conversion holds its thread until the core returns), so they never run on the I/O threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace gw::http {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue_capacity);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool is stopping; the job is not run then.
  bool submit(std::function<void()> job);
  // Finishes queued jobs, then joins the threads.
  void stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t capacity_;
  bool stopping_ = false;
};

}  // namespace gw::http
