// The worker tasks: each one owns a transport and a writer pool and takes a job from the input
// queues only when it is free (so a worker never holds more jobs than it has free tasks), claims it,
// converts it with core_execute on a fresh thread inside the shared compute pool under a time limit
// while keeping its hold on the job, publishes the finished message and only then lets the broker
// forget the job. A job that died with its workers too often, or whose deadline passed before it
// could start, gets a failed result instead of a conversion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/executor.h"
#include "worker/config.h"
#include "worker/shutdown.h"
#include "worker/transport.h"

namespace gw::worker {

// The one data-parallel pool in which every conversion runs: each conversion's parallel work draws its
// helper threads from it, so compute_threads bounds them across all tasks (0: one per usable CPU).
struct ComputePool {
  explicit ComputePool(size_t threads) : executor(std::make_shared<Executor>(threads)) {}
  std::shared_ptr<Executor> executor;
};

// Started worker threads and a way to wait for them with a limit.
class TaskGroup {
 public:
  ~TaskGroup();
  void add(std::function<void()> body);
  // Waits until every task ended or `limit` passed; true when all ended. Ended threads are joined,
  // the others are left running (detached).
  bool wait_all(std::chrono::milliseconds limit);
  size_t running();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> threads_;
};

struct PollerStats;

// Starts max_concurrent_files tasks (2 when unset). Each builds its transport, trying again until
// the broker answers or the flag is set.
std::unique_ptr<TaskGroup> spawn_workers(std::shared_ptr<ComputePool> pool, const ServiceConfig& cfg, ShutdownFlag flag,
                                         std::shared_ptr<PollerStats> stats);

// The message loop of one task over a transport that is already built: takes, converts and
// publishes until the flag is set.
void process_messages(const ServiceConfig& cfg, std::shared_ptr<ComputePool> pool, ShutdownFlag flag,
                      Transport& transport, size_t worker_number, PollerStats& stats);

// One received job, start to end (the body of the loop).
void process_delivery(const ServiceConfig& cfg, const Delivery& d, std::shared_ptr<ComputePool> pool,
                      const ShutdownFlag& flag, Transport& transport, size_t worker_number,
                      const std::shared_ptr<WriterPool>& writers);

// The text of the failed result of a job delivered more often than max_retries + 1 times (each
// worker that took it stopped before answering), and of a waiting job whose deadline passed before
// it started (its requester was already told it timed out).
std::string abandoned_job_text(uint64_t deliveries);
std::string expired_job_text(uint64_t timeout_secs);

// Whether the deadline (created_at + timeout_secs) of a waiting (sync) job has passed at `now`;
// false for an asynchronous job.
bool deadline_passed(const queue::QueueMessage& m, const queue::Timestamp& now);

// Publishes a finished message to `target`. A broker that refuses it is asked max_retries times
// (pauses of 2 s, then 4 s) before the dead-letter queue; an unreachable broker is asked again, with
// growing pauses, until it answers or the flag is set. True when the outcome is with the broker.
bool publish_outcome(const ServiceConfig& cfg, Transport& transport, const Delivery& d, const std::string& target,
                     const queue::QueueMessage& finished, const ShutdownFlag& flag);

// Whether `path` lies inside one of `allowed` (resolved against the working directory, with "."
// "..", and symbolic links of existing parts resolved). An empty list allows every path.
bool path_allowed(const std::string& path, const std::vector<std::string>& allowed);

}  // namespace gw::worker
