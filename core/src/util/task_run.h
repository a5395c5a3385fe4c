// Runs a number of independent tasks on up to `threads` threads (the calling thread among them). Tasks
// are taken in index order by whichever thread is free; an exception of a task is rethrown on the
// calling thread once all threads have stopped. A cancelled run stops before its next task.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/run_context.h"

namespace gw {

template <typename Task>
void run_tasks(size_t tasks, size_t threads, Task&& task) {
  threads = std::max<size_t>(1, std::min(threads, tasks));
  if (threads == 1) {
    for (size_t i = 0; i < tasks; ++i) {
      check_cancelled();
      task(i);
    }
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    try {
      for (size_t i = next.fetch_add(1); i < tasks; i = next.fetch_add(1)) {
        check_cancelled();
        task(i);
      }
    } catch (...) {
      next.store(tasks);  // the others stop after their current task
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    // The helpers serve the caller's run: its budget and cancellation go with them.
    for (size_t t = 1; t < threads; ++t) {
      pool.emplace_back([&work, run = current_run_shared()] {
        RunScope scope(run);
        work();
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones that started, and this one, take all the tasks.
  }
  work();
  for (std::thread& th : pool) th.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gw
