// The writer pool: construction, submission, the writer threads, shutdown and the end of scope.
#include "pipeline/writer_pool.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "logging/diag_log.h"
#include "pipeline/sheet_output.h"
#include "settings/core_options.h"

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "gridwell_core::pipeline::writer_pool";
constexpr auto kQueueWaitSlice = std::chrono::milliseconds(100);
constexpr auto kDrainingWaitSlice = std::chrono::milliseconds(2);

void writer_worker(size_t n, Receiver<WriterPool::Entry> rx, std::shared_ptr<WriterPool::Shared> shared) {
  diag::set_thread_name(fmt::format("writer-{}", n));
  uint64_t total = 0;
  while (true) {
    if (shared->stop_flag.load()) {
      diag::trace(kTarget, "🧵 [WORKER-{}] ⚠️ Shutdown flag set, exiting", n);
      break;
    }
    auto got = rx.recv_timeout(kQueueWaitSlice);
    if (got.status == RecvStatus::Empty) continue;
    if (got.status == RecvStatus::Closed) {
      diag::trace(kTarget, "🧵 [WORKER-{}] 📪 Channel disconnected, total jobs: {}", n, total);
      break;
    }
    ++total;
    shared->active_jobs.fetch_add(1);
    std::optional<WriterPool::Entry> entry = std::move(got.value);
    Sender<WriteReply> reply = entry->job.reply;
    const uint64_t sheet_index = entry->job.sheet_index;
    diag::trace(kTarget, "⚙️ [WORKER-{}] >>> process_job(sheet_idx={})", n, sheet_index);

    WriteReply answer = process_write_job(entry->job, entry->options, n, shared->job_hook);

    entry.reset();  // the frame, the job's copy of the reply sender and the configuration reference
    shared->answered.fetch_add(1);
    shared->active_jobs.fetch_sub(1);
    if (!reply.send(std::move(answer))) {
      // The caller stopped listening (it gave up waiting). The thread stays in service: ending it would
      // shrink a shared pool for good with every abandoned run.
      diag::trace(kTarget, "🧵 [WORKER-{}] ❌ Lost result channel for sheet {}", n, sheet_index);
    }
    reply.reset();
  }
  diag::trace(kTarget, "🧵 [WORKER-{}] 🏁 >>> ЗАВЕРШЁН <<< (total: {} jobs)", n, total);
  rx.reset();
  shared->live_threads.fetch_sub(1);
}

}  // namespace

WriteReply process_write_job(WriteJob& job, const JobOptionsPtr& options, size_t worker_number,
                             const std::function<void(uint64_t)>& hook) {
  const auto start = Clock::now();
  const uint64_t sheet_index = job.sheet_index;
  RunScope run(job.run);
  try {
    if (hook) hook(sheet_index);
    check_cancelled();  // a job queued for a run that was stopped meanwhile
    Status status;
    const WriteOptions* write_options = options ? &options->write : nullptr;
    if (job.is_demo) {
      auto outputs = generate_demo_outputs(write_options, job.frame, job.section);
      if (outputs.ok()) {
        job.section.set_payload(std::move(outputs).value());
      } else {
        status = outputs.error();
      }
    } else {
      status = write_sheet(write_options, job.frame, job.output_dir, sheet_index, job.section);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    job.section.add_stat("write_time_ms", ms);
    diag::trace(kTarget, "⚙️ [WORKER-{}] <<< process_job(sheet_idx={}) SUCCESS", worker_number, sheet_index);
    if (status.ok()) {
      job.section.log(LogLevel::Info, fmt::format("Sheet {} written in {:.2f}ms", sheet_index, ms));
      return WriteReply::written(sheet_index, std::move(job.section).take_report());
    }
    job.section.log(LogLevel::Error, fmt::format("Failed to write sheet {}: {}", sheet_index, status.error().message()));
    return WriteReply::failed(sheet_index, status.error().message());
  } catch (const RunLimitExceeded& e) {
    job.section.log(LogLevel::Error, fmt::format("Failed to write sheet {}: {}", sheet_index, e.what()));
    return WriteReply::failed(sheet_index, e.what());
  } catch (...) {
    return WriteReply::failed(sheet_index, "writer panic (internal error)");
  }
}

WriterPool::WriterPool(size_t workers, size_t queue_capacity)
    : state_(std::make_shared<Shared>()), queue_capacity_(queue_capacity) {
  auto [tx, rx] = make_channel<Entry>(queue_capacity);
  job_sender_.emplace(std::move(tx));
  for (size_t n = 0; n < workers; ++n) {
    state_->live_threads.fetch_add(1);
    try {
      std::thread(writer_worker, n, rx, state_).detach();
      ++worker_count_;
    } catch (const std::exception& e) {
      state_->live_threads.fetch_sub(1);
      diag::error(kTarget, "❌ [WRITER_POOL] Cannot start writer thread {}: {}", n, e.what());
      break;
    }
  }
  // The pool's own receiving end goes now: with every thread ended the queue counts as disconnected.
}

std::shared_ptr<WriterPool> WriterPool::from_config() {
  const PerformanceSettings perf = settings::core_settings()->performance;
  const size_t workers = perf.writer_pool_size;
  const size_t capacity = perf.writer_queue_size;
  return std::make_shared<WriterPool>(workers, capacity);
}

Status WriterPool::submit(WriteJob job, JobOptionsPtr options, const WhileWaiting& while_waiting) {
  std::optional<Sender<Entry>> tx;
  {
    std::lock_guard lock(sender_mu_);
    if (!job_sender_) return Error("WriterPool is shutting down");
    tx = *job_sender_;
  }
  // The lock is not held while waiting for room: another run sharing this pool must be able to submit
  // (and so to drain its own replies) meanwhile.
  // Counted before the send, so that a thread answering at once never finds more answers than jobs.
  Entry entry{std::move(job), std::move(options)};
  state_->submitted.fetch_add(1);
  // With a caller that drains its replies the wait is cut into short slices: a writer thread may be
  // waiting to hand over a reply (the reply channel may hold none) before it takes the next job.
  const auto slice = while_waiting ? kDrainingWaitSlice : kQueueWaitSlice;
  while (true) {
    switch (tx->send_timeout(entry, slice)) {
      case SendStatus::Ok:
        return Status::success();
      case SendStatus::Closed:
        state_->submitted.fetch_sub(1);
        return Error("sending on a disconnected channel");
      case SendStatus::Full:
        if (state_->stop_flag.load()) {
          state_->submitted.fetch_sub(1);
          return Error("WriterPool is shutting down");
        }
        if (while_waiting) while_waiting();
        break;
    }
  }
}

size_t WriterPool::shutdown() {
  diag::debug(kTarget, "🔧 [WRITER_POOL] >>> shutdown() called");
  state_->stop_flag.store(true);
  {
    std::lock_guard lock(sender_mu_);
    if (job_sender_) {
      job_sender_.reset();
      diag::debug(kTarget, "🔧 [WRITER_POOL] Task channel closed");
    }
  }
  const auto deadline = Clock::now() + limits_.shutdown_wait;
  for (size_t iteration = 0;; ++iteration) {
    if (Clock::now() >= deadline) break;
    const size_t active = state_->active_jobs.load();
    if (active == 0) {
      diag::debug(kTarget, "✅ [WRITER_POOL] All tasks completed, shutdown successful");
      break;
    }
    diag::debug(kTarget, "🔧 [WRITER_POOL] shutdown progress: iter={}, active={}", iteration, active);
    std::this_thread::sleep_for(limits_.shutdown_poll);
  }
  if (const size_t active = state_->active_jobs.load(); active != 0) {
    diag::warn(kTarget, "⚠️ [WRITER_POOL] Shutdown timeout: {} tasks still active", active);
  }
  diag::debug(kTarget, "✅ [WRITER_POOL] Shutdown complete");
  return unanswered_jobs();
}

size_t WriterPool::unanswered_jobs() const {
  const uint64_t submitted = state_->submitted.load();
  const uint64_t answered = state_->answered.load();
  return submitted > answered ? static_cast<size_t>(submitted - answered) : 0;
}

WriterPool::~WriterPool() {
  diag::debug(kTarget, "🔧 [WRITER_POOL] Drop called, initiating shutdown...");
  state_->stop_flag.store(true);
  const auto deadline = Clock::now() + limits_.drop_wait;
  while (true) {
    const size_t active = state_->active_jobs.load();
    if (Clock::now() >= deadline) {
      if (active != 0) {
        diag::warn(kTarget, "⚠️ [WRITER_POOL] Drop: {} tasks still active (threads will finish on their own)", active);
      }
      diag::debug(kTarget, "✅ [WRITER_POOL] Drop complete");
      break;
    }
    if (active == 0) {
      diag::debug(kTarget, "✅ [WRITER_POOL] Drop: All tasks completed");
      break;
    }
    std::this_thread::sleep_for(limits_.drop_poll);
  }
}

}  // namespace gw
