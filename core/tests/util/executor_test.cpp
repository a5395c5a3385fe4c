// The executor's promise: never more helpers at once than its size, however loops nest and however
// many callers share it; a stage gets no helper rather than waiting for one; helpers serve the asking
// thread's run; and a group's join waits for its helpers and hands on their failure.
#include "util/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/run_context.h"
#include "util/task_run.h"

namespace gw {
namespace {

// Counts the threads inside a task at once.
struct Gauge {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter() {
    const int n = now.fetch_add(1) + 1;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void leave() { now.fetch_sub(1); }
};

void spin_a_little() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

TEST(Executor, NestedLoopsOfSeveralCallersStayWithinItsSize) {
  auto executor = std::make_shared<Executor>(2);
  auto run = std::make_shared<RunContext>(RunLimits{}, nullptr, executor);
  Gauge gauge;
  std::atomic<int> done{0};
  std::set<std::thread::id> seen;
  std::mutex seen_mu;
  // Two callers (a conversion thread and a writer thread, say), each an outer loop whose tasks run
  // inner loops that ask for the whole width again.
  auto caller = [&] {
    RunScope scope(run);
    run_tasks(6, 8, [&](size_t) {
      run_tasks(20, 8, [&](size_t) {
        gauge.enter();
        {
          std::lock_guard<std::mutex> lock(seen_mu);
          seen.insert(std::this_thread::get_id());
        }
        spin_a_little();
        gauge.leave();
        done.fetch_add(1);
      });
    });
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2 * 6 * 20);
  EXPECT_LE(executor->peak_busy(), 2u);
  EXPECT_LE(gauge.peak.load(), 2 + 2) << "two helpers plus the two callers";
  EXPECT_GE(executor->jobs_started(), 1u) << "the callers were never helped";
  EXPECT_LE(seen.size(), 2u + 2u);
  EXPECT_EQ(executor->busy(), 0u);
}

TEST(Executor, AFullExecutorRefusesAtOnceAndTheCallerDoesTheWork) {
  Executor executor(1);
  std::atomic<bool> release{false};
  TaskGroup holder(executor);
  ASSERT_TRUE(holder.try_start([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  TaskGroup other(executor);
  EXPECT_FALSE(other.try_start([] { ADD_FAILURE() << "no helper was idle"; }));
  // A loop on a full executor still runs every task, on the calling thread alone.
  auto run = std::make_shared<RunContext>(RunLimits{}, nullptr, std::shared_ptr<Executor>(&executor, [](Executor*) {}));
  RunScope scope(run);
  std::vector<std::thread::id> by(50);
  run_tasks(by.size(), 4, [&](size_t i) { by[i] = std::this_thread::get_id(); });
  for (const auto& id : by) EXPECT_EQ(id, std::this_thread::get_id());
  release.store(true);
  holder.join();
  EXPECT_EQ(executor.peak_busy(), 1u);
}

TEST(Executor, HelpersServeTheAskingRunAndStopWithIt) {
  auto executor = std::make_shared<Executor>(3);
  auto run = std::make_shared<RunContext>(RunLimits{}, nullptr, executor);
  RunScope scope(run);
  std::atomic<int> ran{0};
  std::atomic<int> other_run{0};
  // The run is cancelled by its third task: the loop ends with the stop's text and no task starts
  // after that on any thread.
  EXPECT_THROW(run_tasks(1000, 4,
                         [&](size_t i) {
                           if (current_run() != run.get()) other_run.fetch_add(1);
                           ran.fetch_add(1);
                           if (i == 2) run->cancel();
                           spin_a_little();
                         }),
               RunLimitExceeded);
  EXPECT_EQ(other_run.load(), 0);
  EXPECT_LT(ran.load(), 20) << "tasks went on after the stop";
  EXPECT_EQ(executor->busy(), 0u) << "a helper outlived the loop";
}

TEST(Executor, JoinWaitsForEveryHelperAndHandsOnTheFirstFailure) {
  Executor executor(4);
  TaskGroup group(executor);
  std::atomic<int> finished{0};
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(group.try_start([&, k] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished.fetch_add(1);
      if (k == 1) throw std::runtime_error("helper failed");
    }));
  }
  EXPECT_THROW(group.join(), std::runtime_error);
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(group.running(), 0u);
  // The group can be used again, and a second join has nothing left to hand on.
  ASSERT_TRUE(group.try_start([&] { finished.fetch_add(1); }));
  EXPECT_NO_THROW(group.join());
  EXPECT_EQ(finished.load(), 4);
}

TEST(Executor, OutsideARunTheDefaultExecutorIsUsed) {
  EXPECT_EQ(&current_executor(), default_executor().get());
  EXPECT_EQ(default_executor()->size(), Executor::default_threads());
  EXPECT_GE(Executor::default_threads(), 1u);
  auto mine = std::make_shared<Executor>(2);
  RunScope scope(std::make_shared<RunContext>(RunLimits{}, nullptr, mine));
  EXPECT_EQ(&current_executor(), mine.get());
  EXPECT_EQ(run_parallelism(), 2u);
}

}  // namespace
}  // namespace gw
