// The two records of the queue protocol that gateways and workers exchange: the job message
// (QueueMessage) and a worker's presence record (WorkerHeartbeat), with their JSON forms.
// Reading is strict: a field of the record given twice, a value of the wrong JSON type, a number
// out of range and a time that is not a valid RFC 3339 date and time refuse the whole text.
// Plain values; every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/build_info.h"

namespace gw::queue {

// A point in time in UTC with nanosecond precision. Whole seconds are counted from the Unix epoch,
// so the gateway's unset time, the first instant of the year 1, is representable.
struct Timestamp {
  int64_t secs = kYearOne;
  uint32_t nanos = 0;

  static constexpr int64_t kYearOne = -62135596800;  // 0001-01-01T00:00:00Z
  static Timestamp now();
  bool operator==(const Timestamp&) const = default;
  auto operator<=>(const Timestamp&) const = default;
};

// Parses an RFC 3339 date and time with any zone offset into UTC; nullopt for anything else.
std::optional<Timestamp> parse_rfc3339(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": 3, 6 or 9 fraction digits, none for whole seconds.
std::string format_rfc3339(const Timestamp& t);
// The same with the fraction written with up to nine digits and no trailing zeros.
std::string format_rfc3339_trimmed(const Timestamp& t);

enum class ProcessingMode : uint8_t { Async = 0, Sync = 1 };
enum class MessageStatus : uint8_t { New = 0, Pending = 1, Completed = 2, Failed = 3 };
std::string_view mode_name(ProcessingMode m);
std::string_view status_name(MessageStatus s);

struct QueueMessage {
  std::string id;
  std::string input_path;
  std::string output_dir;
  std::string config;  // the job configuration as JSON text
  std::optional<std::string> reply_to;
  std::optional<std::string> correlation_id;
  ProcessingMode processing_mode = ProcessingMode::Async;
  MessageStatus status = MessageStatus::New;
  std::optional<std::string> result;  // run report of a completed job
  std::optional<std::string> error;   // failure text of a failed job
  Timestamp created_at;
  std::optional<Timestamp> processed_at;
  uint8_t priority = 5;
  uint64_t timeout_secs = 300;
  std::optional<std::string> queue_out;
  std::optional<std::string> queue_dlq;
  bool demo = false;  // gateway routing only; workers neither read nor write it

  // A fresh asynchronous job: new id, priority 5, 300 s, created now.
  static QueueMessage make(std::string input_path, std::string output_dir, std::string config);
  // A fresh waiting job answered on `reply_to`: new id and correlation id, priority 10, 60 s.
  static QueueMessage make_sync(std::string input_path, std::string output_dir, std::string config,
                                std::string reply_to);
};

// The worker's canonical form: every key in field order, reply_to, correlation_id and queue_out
// written as null when absent, result, error, processed_at and queue_dlq left out when absent.
std::string to_worker_json(const QueueMessage& m);
// The gateway's form: optional and empty members left out, demo written only when true.
std::string to_gateway_json(const QueueMessage& m);
// Strict reading (see the header comment); absent keys take the protocol's defaults (a new id,
// created now, mode async, status new, priority 5, 300 s). The error text carries line and column.
Result<QueueMessage> parse_message(std::string_view text);

struct WorkerHeartbeat {
  std::string transport;
  std::string worker_id;
  std::string host;
  std::string version;
  int64_t ts = 0;  // Unix seconds when the record was made
  std::vector<std::string> queues;
  uint32_t capacity = 0;

  // A record made now for this process: host from HOSTNAME or /etc/hostname ("unknown"),
  // worker id host-pid, version of the program.
  static WorkerHeartbeat make(std::string transport);
  // Seconds (with fraction) from `ts` to `now_secs`.
  double age_seconds(double now_secs) const { return now_secs - static_cast<double>(ts); }
};

std::string to_json(const WorkerHeartbeat& hb);
// Strict reading: `ts` is required; missing queues read as empty, missing capacity as 0.
Result<WorkerHeartbeat> parse_heartbeat(std::string_view text);

std::string new_message_id();  // random UUID v4, 36 lower-case characters
const std::string& result_queue(const QueueMessage& m, const std::string& default_name);
const std::string& reply_queue(const QueueMessage& m, const std::string& default_name);
const std::string& dlq_queue(const QueueMessage& m, const std::string& default_name);
std::string claim_key(std::string_view id);           // "processing:<id>"
std::string heartbeat_key(std::string_view prefix);   // "<prefix>:heartbeat"

// A connection URL with its password replaced by "***" (scheme://user:***@rest); anything without
// a user and password comes back unchanged. Every log line and error text that shows a URL uses it.
std::string mask_url_password(std::string_view url);

// The version heartbeats carry: the build's own.
inline constexpr const char* kProtocolVersion = build_info::kVersion;

}  // namespace gw::queue
