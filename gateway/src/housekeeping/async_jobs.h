// Clean-up of finished asynchronous jobs: an hourly task that deletes job records finished longer
// ago than the retention, with their file directories inside the temporary root, and removes job
// directories that no record owns (never one of a request in progress). Also the display text of
// a job status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/settings.h"
#include "db/db.h"

namespace gw::housekeeping {

struct ExpiredJobFiles {
  std::string job_id, input_path, output_path;
};

// "В очереди", "В обработке", … ; "—" for the empty text; other statuses unchanged.
std::string async_job_status_text(std::string_view status);

// Bytes of everything below `path` that is not a directory; unreadable entries are passed over.
int64_t dir_size(const std::string& path);

// Removes each job's directory (root/<job id>) and its output path when they are directories
// strictly inside `root`. Returns (directories removed, bytes freed).
std::pair<int64_t, int64_t> remove_expired_job_files_at(const std::string& root,
                                                        const std::vector<ExpiredJobFiles>& jobs);
// Removes the directories directly in `root` named by a UUID that no job record names and no
// request in progress holds. Returns (directories removed, bytes freed).
std::pair<int64_t, int64_t> cleanup_orphan_job_dirs_at(db::Executor* ex, const std::string& root);

// Runs `query` (arguments: "completed", "failed", "cancelled", the batch size).
Result<std::vector<ExpiredJobFiles>> collect_expired_jobs(db::Executor& ex, const std::string& query, int64_t batch);

// One purge: job records finished more than `retention_days` ago, in batches, then the orphans.
Status cleanup_async_jobs_once(db::Executor* ex, const std::string& driver, int64_t retention_days, int64_t batch,
                               const std::string& root);

// Whether the start-up sweep keeps the work directory of request `id`: its job record is queued,
// processing or completed (its archive not yet expired). A record that cannot be read keeps it too.
bool job_files_kept(db::Executor* ex, const std::string& id);

// The text a job gets when no worker answered it in time.
inline constexpr const char* kWorkerDidNotAnswer = "the worker did not answer in time";
// Marks failed every queued or processing job created longer ago than its limit: `sync_age` for a
// waiting (sync) job, whose requester has had its answer by then, `async_age` for an asynchronous
// one; the number marked.
Result<int64_t> fail_stale_jobs(db::Executor& ex, const std::string& driver, std::chrono::seconds sync_age,
                                std::chrono::seconds async_age);

// The hourly task (async_jobs.cleanup.enabled); stop() ends it and waits for it.
class AsyncJobCleanup {
 public:
  ~AsyncJobCleanup();
  // Takes the retention and batch of `c` (async_jobs.cleanup.*, app.retention_async_jobs_days,
  // app.cleanup_batch_size) and removes directories below `temp_root`; logs and returns without a
  // task when disabled.
  void start(std::shared_ptr<db::Pool> pool, std::string driver, const config::Settings::Housekeeping& c,
             std::string temp_root, std::chrono::milliseconds period = std::chrono::hours(1));
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace gw::housekeeping
