// The worker tasks: each one owns a transport and a writer pool, takes job messages from its own
// bounded channel, claims each, converts it with core_execute on a fresh thread inside the shared
// compute pool under a time limit, releases the claim and publishes the finished message (retrying,
// then the dead-letter queue). Tasks are threads; the channel senders belong to the poller.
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

#include <oneapi/tbb/task_arena.h>

#include "util/channel.h"
#include "worker/config.h"
#include "worker/shutdown.h"
#include "worker/transport.h"

namespace gw::worker {

// The one data-parallel pool in which every conversion runs.
struct ComputePool {
  explicit ComputePool(size_t threads)
      : arena(threads == 0 ? tbb::task_arena::automatic : static_cast<int>(threads)) {}
  tbb::task_arena arena;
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

struct SpawnedWorkers {
  std::vector<Sender<Delivery>> senders;
  std::unique_ptr<TaskGroup> tasks;
};

// Starts max_concurrent_files tasks (2 when unset), each with a channel of channel_size / N
// messages (at least 1).
SpawnedWorkers spawn_workers(std::shared_ptr<ComputePool> pool, const ServiceConfig& cfg, ShutdownFlag flag);

// The message loop of one task over a transport that is already built (tests call it directly).
void process_messages(const ServiceConfig& cfg, Receiver<Delivery> rx, std::shared_ptr<ComputePool> pool,
                      ShutdownFlag flag, Transport& transport, size_t worker_number);

// Whether `path` lies inside one of `allowed` (resolved against the working directory, with "."
// "..", and symbolic links of existing parts resolved). An empty list allows every path.
bool path_allowed(const std::string& path, const std::vector<std::string>& allowed);

}  // namespace gw::worker
