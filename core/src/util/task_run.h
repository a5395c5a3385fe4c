// Runs a number of independent tasks on up to `threads` threads: the calling thread and helpers of the
// current run's executor (as many as are idle, asked for again while tasks remain, so a loop that
// started narrow widens when other work ends). Tasks are taken in index order by whichever thread is
// free; an exception of a task is rethrown on the calling thread once every helper has stopped. A
// cancelled run stops before its next task.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#include "util/executor.h"
#include "util/run_context.h"

namespace gw {

// The width a parallel step of the current run aims for: its executor's size (caller included).
inline size_t run_parallelism() { return current_executor().size(); }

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
  TaskGroup helpers(current_executor());
  // Helpers are asked for before each task the calling thread takes, while tasks are left for them.
  auto recruit = [&] {
    while (helpers.started() + 1 < threads && next.load(std::memory_order_relaxed) + helpers.started() + 1 < tasks &&
           helpers.try_start(work)) {
    }
  };
  try {
    for (;;) {
      recruit();
      const size_t i = next.fetch_add(1);
      if (i >= tasks) break;
      check_cancelled();
      task(i);
    }
  } catch (...) {
    next.store(tasks);
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (!failure) failure = std::current_exception();
  }
  helpers.join();  // `work` catches everything: join itself never throws here
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gw
