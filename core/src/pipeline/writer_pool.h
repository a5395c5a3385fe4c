// WriterPool: a fixed set of detached writer threads fed by one bounded job queue. Each WriteJob is one
// transformed sheet; a thread writes it (or renders the demo outputs) into the job's section and answers
// with one WriteReply on the job's reply channel. The workbook pipeline owns one reply channel per run;
// the queue worker shares one pool between its conversions. Thread-safe; the pool's state outlives the
// object until its last thread has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "frame/dataframe.h"
#include "logging/report.h"
#include "settings/job_options.h"
#include "util/channel.h"
#include "util/run_context.h"
#include "base/result.h"

namespace gw {

// The answer to one job: written (the job's section, taken out of its handle) or failed.
struct WriteReply {
  uint64_t sheet_index = 0;
  std::optional<SheetReport> report;  // set when written
  std::string error;                  // the failure text otherwise

  bool ok() const { return report.has_value(); }
  static WriteReply written(uint64_t sheet_index, SheetReport report) {
    return WriteReply{sheet_index, std::move(report), {}};
  }
  static WriteReply failed(uint64_t sheet_index, std::string error) {
    return WriteReply{sheet_index, std::nullopt, std::move(error)};
  }
};

// One sheet to write.
struct WriteJob {
  Sender<WriteReply> reply;  // a copy of the caller's reply channel
  DataFrame frame;
  std::string output_dir;
  bool is_demo = false;      // render the demo outputs as the section's payload instead of a file
  ReportHandle section{"write"};
  uint64_t sheet_index = 0;
  // The run the sheet belongs to (the submitting thread's): a shared pool writes for many runs.
  RunContextPtr run = current_run_shared();
};

// Called by submit while it waits for queue room, about every 100 ms: a caller that also receives the
// replies drains them here, so writer threads waiting to deliver a reply never hold up the submission
// that waits for them.
using WhileWaiting = std::function<void()>;

class WriterPool {
 public:
  // `workers` threads and a queue of `queue_capacity` jobs (0: every hand-over waits for a thread).
  WriterPool(size_t workers, size_t queue_capacity);
  // Sized by performance.writer_pool_size (2) and performance.writer_queue_size (10).
  static std::shared_ptr<WriterPool> from_config();
  // Stop flag, then waits up to 5 s for jobs in progress; the queue closes with the object.
  ~WriterPool();
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;

  // Queues one job with the run's job options. Waits while the queue is full, calling `while_waiting`
  // (when given) between waits. Errors: "WriterPool is shutting down", "sending on a disconnected
  // channel" (no writer thread left); the job is then released without a reply.
  Status submit(WriteJob job, JobOptionsPtr options, const WhileWaiting& while_waiting = nullptr);

  // Stops the threads, closes the queue and waits up to 30 s (checking every 100 ms) for jobs in
  // progress; queued jobs not yet taken are released without a reply. Answers unanswered_jobs() as it
  // stands when the wait ended, so a caller never takes a pool's stop for the end of its writes. May
  // be called more than once.
  size_t shutdown();

  // Jobs accepted by submit that no thread has answered: still being written, still queued, or
  // released unwritten by a shutdown.
  size_t unanswered_jobs() const;

  bool is_busy() const { return state_->active_jobs.load() != 0; }
  size_t active_jobs() const { return state_->active_jobs.load(); }
  size_t worker_count() const { return worker_count_; }
  size_t queue_capacity() const { return queue_capacity_; }
  // Writer threads that have not ended yet (for tests and diagnostics).
  size_t live_threads() const { return state_->live_threads.load(); }

  // Time limits of shutdown and of the end of scope (tests shorten them).
  struct Limits {
    std::chrono::milliseconds shutdown_wait{30000};
    std::chrono::milliseconds shutdown_poll{100};
    std::chrono::milliseconds drop_wait{5000};
    std::chrono::milliseconds drop_poll{50};
  };
  void set_limits_for_testing(Limits limits) { limits_ = limits; }
  // Runs inside each job's processing, before the write (tests hold a job or fail it). Set it before
  // the first submit.
  void set_job_hook_for_testing(std::function<void(uint64_t sheet_index)> hook) { state_->job_hook = std::move(hook); }

  // A queue entry: the job and the run's job options.
  struct Entry {
    WriteJob job;
    JobOptionsPtr options;
  };

  // What the threads share with the pool; it lives until the pool and its last thread are gone.
  struct Shared {
    std::atomic<size_t> active_jobs{0};
    std::atomic<bool> stop_flag{false};
    std::atomic<size_t> live_threads{0};
    std::atomic<uint64_t> submitted{0};  // accepted by submit
    std::atomic<uint64_t> answered{0};   // processed by a thread (written or failed)
    std::function<void(uint64_t)> job_hook;
  };

 private:
  std::shared_ptr<Shared> state_;
  std::mutex sender_mu_;
  std::optional<Sender<Entry>> job_sender_;  // absent once shut down
  size_t worker_count_ = 0;
  size_t queue_capacity_ = 0;
  Limits limits_;
};

// Processes one job on the calling thread as a writer thread does (write or demo render, statistics,
// the section's result lines) and builds its reply. Exposed for tests.
WriteReply process_write_job(WriteJob& job, const JobOptionsPtr& options, size_t worker_number,
                             const std::function<void(uint64_t)>& hook = nullptr);

}  // namespace gw
