// Conversions handed to queue workers: the synchronous path (the request waits for the worker's
// answer up to redis.sync_timeout_sec) and the asynchronous hand-off (the job is recorded,
// queued and answered 202 at once; the result consumer completes the record later). Both keep a
// row in async_jobs from before the job leaves until its outcome is known.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/types.h"
#include "transport/runtime.h"

namespace gw::transport {

// Request-derived columns of a job record (secrets already reduced: the token as its digest, the
// configuration anonymised).
struct JobRecordFields {
  std::string api_token_digest;
  int64_t user_id = 0;
  std::string ip_address, user_agent, file_name;
  double file_size_mb = 0;
  std::string config_for_storage;
};

struct QueuedJob {
  std::string id;          // the request id
  std::string input_path;  // the saved input
  std::string output_dir;  // the request's out/data folder
  std::string config;      // the serialised job configuration
  bool demo = false;
  int64_t size_mb = 0;
  std::string webhook_url;
};

struct SyncOutcome {
  std::optional<http::Response> answer;     // the handler answers with this and ends
  std::optional<std::string> report;        // a worker's run report: go on as after an in-process run
  std::optional<std::string> worker_error;  // the worker's failure text: answer it as a core error
};

// Queues a waiting job and waits for its answer. When `client_gone` turns true the wait ends at
// once (the caller's slot is free again) and the job is taken off its queue if no worker has it yet.
SyncOutcome dispatch_sync(JobRuntime& rt, const QueuedJob& job, const JobRecordFields& rec,
                          const std::function<bool()>& client_gone = {});
// Answers 202 {"job_id","status":"queued","check_url","download_url"} once the job is recorded and
// queued.
http::Response dispatch_async(JobRuntime& rt, const QueuedJob& job, const JobRecordFields& rec);

// Completes the record of one finished asynchronous message; `archive` builds the result archive
// of a completed job and returns its path (empty when it could not).
void complete_async_job(const queue::QueueMessage& m, const std::function<std::string(const queue::QueueMessage&)>& archive);

void record_sync_job_started(const QueuedJob& job, const JobRecordFields& rec, const std::string& status,
                             const std::string& backend);
void record_sync_job_finished(const std::string& job_id, const std::string& status, const std::string& error,
                              const std::string& output_path = "");

std::string sync_wait_error_text(const std::string& error);
// Whether a transport failure means the broker cannot be reached (the client is told to retry later)
// rather than a fault of this job: decided by the error's kind (Unavailable, Timeout) alone, never by
// its text.
bool is_transport_unavailable(const Error& error);
// Logs the cause and returns the client's text; the cause never reaches the client.
std::string transport_client_message(const std::string& error);

}  // namespace gw::transport
