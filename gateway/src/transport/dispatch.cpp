/*
 * Hands conversions to queue workers and updates their rows in async_jobs. The synchronous path
 * asks block_sync() whether to refuse, records the job, enqueues it and blocks for the reply while
 * a helper thread watches for a client that hangs up. The asynchronous path records, enqueues and
 * answers 202, and complete_async_job() closes the row later. Database writes are best effort:
 * without a pool they are skipped, and a failed statement is only logged, so the conversion goes
 * on either way.
 */
#include "transport/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/db.h"
#include "transport/job_routes.h"
#include "metrics/metrics.h"
#include "util/log.h"
#include "util/timefmt.h"

namespace gw::transport {
namespace {

std::string now_text() { return timefmt::utc_now(); }

}  // namespace

std::string sync_wait_error_text(const std::string& error) {
  // The search is case-sensitive and the first match wins. The text built in dispatch_sync(),
  // "timed out waiting for the worker's reply", takes the first branch; the cause is kept after
  // the colon.
  if (error.empty()) return "";
  if (error.find("timed out") != std::string::npos) return "воркер не ответил за отведённое время: " + error;
  if (error.find("context canceled") != std::string::npos) return "клиент отключился, не дождавшись результата: " + error;
  if (error.find("deadline exceeded") != std::string::npos) return "истёк срок ожидания результата: " + error;
  return "ошибка ожидания результата конвертации: " + error;
}

bool is_transport_unavailable(const Error& error) {
  return error.is(ErrorCode::Unavailable) || error.is(ErrorCode::Timeout);
}

std::string transport_client_message(const std::string& error) {
  if (!error.empty()) log::printf("[transport] брокер заданий недоступен: {}", error);
  return "job transport unavailable; retry the request later";
}

void record_sync_job_started(const QueuedJob& job, const JobRecordFields& rec, const std::string& status,
                             const std::string& backend) {
  auto pool = db::shared_pool();
  if (!pool) return;
  // The values follow the column list by position, 15 of each. api_key is stored empty and the
  // token only as its digest, which the job routes later compare with the caller's.
  auto r = pool->exec(
      "INSERT INTO async_jobs (job_id, status, input_path, output_path, webhook_url, api_key, api_token, user_id, "
      "ip_address, user_agent, file_name, file_size_mb, config, converter_backend, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {job.id, status, job.input_path, std::string(), job.webhook_url, std::string(), rec.api_token_digest,
       rec.user_id, rec.ip_address, rec.user_agent, rec.file_name, rec.file_size_mb, rec.config_for_storage, backend,
       now_text()});
  if (!r.ok()) log::printf("[transport] job record {}: {}", job.id, r.error().message());
}

void record_sync_job_finished(const std::string& job_id, const std::string& status, const std::string& error,
                              const std::string& output_path) {
  auto pool = db::shared_pool();
  if (!pool) return;
  // Without a path the output_path column is left out, so the value already in the row stays.
  // completed_at is set for failures as well.
  Result<db::ExecResult> r = output_path.empty()
      ? pool->exec("UPDATE async_jobs SET status = ?, completed_at = ?, error_message = ? WHERE job_id = ?",
                   {status, now_text(), error, job_id})
      : pool->exec("UPDATE async_jobs SET status = ?, completed_at = ?, error_message = ?, output_path = ? "
                   "WHERE job_id = ?",
                   {status, now_text(), error, output_path, job_id});
  if (!r.ok()) log::printf("[transport] job record {}: {}", job_id, r.error().message());
}

SyncOutcome dispatch_sync(JobRuntime& rt, const QueuedJob& job, const JobRecordFields& rec,
                          const std::function<bool()>& client_gone) {
  SyncOutcome out;
  // Refused before anything is recorded, so this job leaves no row in async_jobs, only the failure
  // count and a log line.
  if (auto [blocked, text] = block_sync(rt.watch.get()); blocked) {
    metrics::inc_jobs("failed");
    log::printf("[convert] sync отклонён: {}", text);
    out.answer = http::Response::json(503, nlohmann::json{{"code", "WORKER_NOT_SEEN"}, {"error", text}});
    return out;
  }
  queue::QueueMessage m;
  m.id = job.id;
  m.input_path = job.input_path;
  m.output_dir = job.output_dir;
  m.config = job.config;
  m.processing_mode = queue::ProcessingMode::Sync;
  // Clamped before the cast: -1 would otherwise become 18446744073709551615 seconds.
  m.timeout_secs = static_cast<uint64_t>(std::max<int64_t>(rt.sync_timeout_sec, 0));
  m.demo = job.demo;
  record_sync_job_started(job, rec, "processing", "sync");

  std::string failure;
  Error failure_error;  // the failure with its kind, for the answer's status
  std::optional<queue::QueueMessage> reply;
  Status sent = rt.transport->enqueue(m, job.size_mb);
  if (!sent.ok()) {
    failure_error = sent.error();
    failure = failure_error.message();
    record_sync_job_finished(job.id, "failed", failure);
  } else {
    // A client that hangs up stops the wait: nobody would read the answer.
    std::atomic<bool> gone{false}, waiting{true};
    std::mutex mu;
    std::condition_variable cv;
    std::thread watcher;
    if (client_gone) {
      // The watcher holds mu except while it sleeps in wait_for, and polls client_gone() about
      // every 200 ms. It uses locals of this function by reference, so it must be joined before
      // they go out of scope.
      watcher = std::thread([&] {
        std::unique_lock lk(mu);
        while (waiting) {
          if (client_gone()) {
            gone = true;
            break;
          }
          cv.wait_for(lk, std::chrono::milliseconds(200));
        }
      });
    }
    auto waited = rt.transport->wait_reply(job.id, std::chrono::seconds(m.timeout_secs), &gone);
    {
      // Changing waiting under mu means the watcher cannot test it and then fall asleep just past
      // the notify; without the lock the join could take up to 200 ms longer.
      std::lock_guard lk(mu);
      waiting = false;
    }
    cv.notify_all();
    if (watcher.joinable()) watcher.join();
    // Read after the join, when the watcher can no longer change it. It does not decide the
    // outcome: a reply that came in before the hang-up is still handled below and completes the
    // record.
    if (gone) {
      // Taken off its queue when no worker has it yet; a worker that has it answers nobody.
      auto removed = rt.transport->remove(job.id);
      log::printf("[convert] sync {}: the client hung up, job {}", job.id,
                  removed.ok() && *removed ? "taken off the queue" : "left to its worker");
    }
    // Success without a value means no reply came, an error means the wait itself failed, and a
    // value is the worker's message. The first case leaves failure_error at its default, as there
    // is no transport error to keep.
    if (waited.ok() && !waited->has_value()) {
      failure = "timed out waiting for the worker's reply to job " + job.id + " after " +
                std::to_string(m.timeout_secs) + "s";
    } else if (!waited.ok()) {
      failure_error = waited.error();
      failure = failure_error.message();
    } else {
      reply = std::move(**waited);
    }
    if (!failure.empty()) {
      record_sync_job_finished(job.id, "failed", sync_wait_error_text(failure));
      log::printf("[convert] sync wait failed for {}: {}", job.id, failure);
    }
  }
  if (!failure.empty()) {
    metrics::inc_jobs("failed");
    if (is_transport_unavailable(failure_error)) {
      out.answer = http::Response::error(503, transport_client_message(failure));
    } else {
      out.answer = http::Response::error(500, failure);
    }
    return out;
  }
  // A result takes precedence over an error in the same message. No output path is passed for a
  // synchronous job, so its row keeps the empty one from the insert.
  if (reply->result) {
    record_sync_job_finished(job.id, "completed", "");
    out.report = *reply->result;
    return out;
  }
  metrics::inc_jobs("failed");
  if (reply->error) {
    record_sync_job_finished(job.id, "failed", *reply->error);
    out.worker_error = *reply->error;
    return out;
  }
  record_sync_job_finished(job.id, "failed", "empty result from worker");
  out.answer = http::Response::error(500, "empty result from worker");
  return out;
}

http::Response dispatch_async(JobRuntime& rt, const QueuedJob& job, const JobRecordFields& rec) {
  queue::QueueMessage m;
  m.id = job.id;
  m.input_path = job.input_path;
  m.output_dir = job.output_dir;
  m.config = job.config;
  m.processing_mode = queue::ProcessingMode::Async;
  m.demo = job.demo;
  // The record exists before the job leaves, so a job is never without one.
  record_sync_job_started(job, rec, "queued", "async");
  Status sent = rt.transport->enqueue(m, job.size_mb);
  if (!sent.ok()) {
    std::string failure = sent.error().message();
    record_sync_job_finished(job.id, "failed", failure);
    metrics::inc_jobs("failed");
    if (is_transport_unavailable(sent.error())) return http::Response::error(503, transport_client_message(failure));
    return http::Response::error(500, failure);
  }
  // Counted only once the transport has accepted the job; a refused one counts as failed above.
  metrics::inc_jobs("queued");
  return http::Response::json(202, nlohmann::json{{"job_id", job.id},
                                                  {"status", "queued"},
                                                  {"check_url", check_url(job.id)},
                                                  {"download_url", download_url(job.id)}});
}

void complete_async_job(const queue::QueueMessage& m,
                        const std::function<std::string(const queue::QueueMessage&)>& archive) {
  if (m.result) {
    // An empty path, from the callback or because none was given, fails the job although the
    // worker succeeded: the download route needs an archive path in a completed row.
    std::string path = archive ? archive(m) : "";
    if (path.empty()) {
      record_sync_job_finished(m.id, "failed", "result archive could not be built");
      return;
    }
    record_sync_job_finished(m.id, "completed", "", path);
    return;
  }
  record_sync_job_finished(m.id, "failed", m.error ? *m.error : "empty result from worker");
}

}  // namespace gw::transport
