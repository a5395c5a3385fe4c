// Request-log rows (table `logs`): one row per conversion or refused upload, handed as a finished
// statement to enqueue_log and written by one background writer task so that a request never waits
// for the database while the bounded queue has room (a full queue writes on the caller's task).
// Also the value rules every writer shares: token digests, network fields, stored file names,
// rejection stages and messages. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "db/db.h"
#include "http/types.h"

namespace gw::requestlog {

struct LogRecord {
  std::string query;
  std::vector<db::Value> args;
};

// A bounded FIFO of statements with exactly one writer thread. The process-wide queue lives as
// long as the process; a queue that is destroyed writes what it holds and stops its writer.
class LogQueue {
 public:
  using Writer = std::function<void(const LogRecord&)>;
  LogQueue(size_t capacity, Writer writer);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;
  // Hands a statement to the writer without waiting; a full queue writes it on the caller's thread.
  void enqueue(LogRecord rec);
  // Waits until every queued statement has been written (tests and shutdown).
  void flush();
  size_t capacity() const { return capacity_; }

 private:
  void run();
  const size_t capacity_;
  Writer writer_;
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<LogRecord> q_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The request log's settings, one copy for the process like its queue: app.anonymize_logs (read by
// the value rules here and in anonymizer.h) and app.log_queue_size (taken when the queue is made, at
// the first row). Set by the server when it is built, before any request; off and 1024 until then.
void configure(const config::Settings::RequestLog& settings);
bool anonymize_logs();

// Executes one statement on the shared database; a failure is logged, nothing is retried.
void write_log_record(const LogRecord& rec);
// The process-wide queue, created on the first call with app.log_queue_size (1024 when below 1).
void enqueue_log(std::string query, std::vector<db::Value> args);
void flush_log_queue();

// Rejection rows.
std::optional<LogRecord> rejected_log_record(const http::Request* req, const std::string& stage,
                                             const std::string& file_name, int64_t size_bytes, int64_t limit_mb,
                                             const std::string& message);
void write_rejected_log_limit(const http::Request& req, const std::string& stage, const std::string& file_name,
                              int64_t size_bytes, int64_t limit_mb, const std::string& message);
std::string rejection_message_for_storage(const std::string& stage, const std::string& message);
std::string rejection_stage_from_message(const std::string& text);

// Stored texts are bounded and valid UTF-8: ill-formed bytes become U+FFFD, and a text longer
// than its column's bound keeps its first whole characters followed by the visible cut marker
// "… [обрезано при сохранении: всего N байт]" (N the length before the cut).
inline constexpr size_t kMaxStoredReportBytes = size_t{256} << 10;  // logs.message
inline constexpr size_t kMaxStoredConfigBytes = size_t{64} << 10;   // request_config, job configurations
inline constexpr size_t kMaxStoredNameBytes = 255;                  // file names
inline constexpr size_t kMaxStoredFieldBytes = 1024;                // user agent, address and the like
std::string stored_text(std::string_view text, size_t max_bytes);

// Value rules.
std::string request_id_from_context(const http::Request& req);
int64_t resolve_user_id_for_log(const http::Request& req);
std::string raw_job_options(const http::Request& req);
std::pair<std::string, std::string> site_log_network_fields(const http::Request* req);
std::string site_log_file_name(const std::string& name);
std::string log_file_name_for(const std::string& declared, const std::string& path);
// The SHA-256 hex digest of a presented token; empty text for no token.
std::string token_digest(const std::string& token);
// The token a request presented: ctx.api_token when set, else the X-API-Token header, trimmed.
std::string presented_token(const http::Request& req);
double size_mb(int64_t bytes);
// The current time as stored in `timestamp` columns.
std::string log_timestamp();

// The twelve-column request row.
struct RequestRow {
  std::string request_id;
  std::string request_config;  // already passed through the storage filter
  std::string message;         // already passed through the storage filter
  std::string api_key;
  std::string api_token_digest;
  int64_t user_id = 0;
  std::string ip_address;
  std::string user_agent;
  std::string file_name;
  double file_size_mb = 0;
  std::string status;
};
LogRecord request_log_record(const RequestRow& row);

}  // namespace gw::requestlog
