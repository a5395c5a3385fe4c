// The clean-up of jobs whose worker died, on Redis: every cleanup_interval_secs one pass over the
// first cleanup_batch_size entries of the pending list puts each job whose lease ran out
// (visibility_timeout_secs without renewal) back at the head of its input list; a job already
// delivered max_retries + 1 times goes to the dead-letter queue instead, and its requester gets a
// failed result. Several workers may sweep at once (each pass is one Lua script). An interval of 0
// turns the clean-up off.
#pragma once

#include <string>

#include "queue/redis_jobs.h"
#include "worker/config.h"
#include "worker/shutdown.h"

namespace gw::worker {

// One pass; the number of jobs put back and failed, or the error.
struct CleanupPass {
  int64_t returned = 0;
  int64_t failed = 0;
};
Result<CleanupPass> cleanup_pending_once(const ServiceConfig& cfg, queue::RedisClient& client,
                                         queue::RedisJobs& jobs, bool leftovers);

// Runs passes until the flag is set.
void run_pending_cleanup(const ServiceConfig& cfg, const RedisConfig& redis, ShutdownFlag flag);

}  // namespace gw::worker
