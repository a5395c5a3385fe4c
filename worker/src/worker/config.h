// The worker's service configuration (service.toml): performance limits, health endpoint, queue
// names and timings, storage handed to every conversion, and the job transport (Redis or RabbitMQ).
// Loaded once at start and read-only afterwards; the transport settings are resolved again by each
// user (environment variables TRANSPORT_TYPE and RABBITMQ_URL override the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pipeline/orchestrator.h"  // ZipResultMode

namespace gw::worker {

struct PerformanceConfig {
  size_t compute_threads = 0;  // shared compute pool; 0: one thread per core
  size_t channel_size = 100;   // total buffer of the worker tasks' channels
  uint64_t graceful_shutdown_timeout = 30;
  uint32_t max_retries = 3;    // publish attempts before the dead-letter queue
  std::optional<size_t> max_concurrent_files = 2;  // worker tasks
  uint64_t processing_timeout = 300;  // seconds per conversion
  uint64_t heartbeat_interval_secs = 10;
};

struct HealthConfig {
  bool enabled = true;
  std::string host = "0.0.0.0";
  uint16_t port = 8080;
};

struct QueueConfig {
  std::string queue_in = "excel:in";
  std::string queue_pending = "excel:pending";
  std::string queue_out = "excel:out";
  std::string queue_dlq = "excel:dlq";
  uint64_t blpop_timeout = 30;
  uint64_t visibility_timeout_secs = 300;
  std::vector<std::string> priority_queues = {"excel:in:sync", "excel:in:high", "excel:in:medium", "excel:in:low"};
  bool use_fallback_queue = true;
  std::string queue_sync = "excel:in:sync";
  uint64_t pending_message_ttl_secs = 3600;
  uint64_t cleanup_interval_secs = 30;  // 0 turns the clean-up of dead workers' jobs off
  size_t cleanup_batch_size = 100;
};

struct StorageConfig {
  ZipResultMode zip_result = ZipResultMode::Never;
  std::string staging_dir = "/tmp/excel-staging";
  // Directories a job's input_path and output_dir must lie in (after resolving "..", and symbolic
  // links). Relative entries are taken from the working directory. An empty list
  // confines nothing.
  std::vector<std::string> allowed_dirs = {"./temp"};
};

struct RedisConfig {
  std::string host;
  uint16_t port = 0;
  std::optional<std::string> password;
  std::optional<std::string> username;
  int64_t db = 0;
  uint64_t connection_timeout = 30;
};

struct RabbitMqConfig {
  std::string url;
};

struct TransportConfig {
  std::string type = "redis";
  std::optional<RedisConfig> redis;
  std::optional<RabbitMqConfig> rabbitmq;
};

struct ServiceConfig {
  std::optional<RedisConfig> redis;  // the older [redis] section
  std::optional<TransportConfig> transport;
  HealthConfig health;
  PerformanceConfig performance;
  QueueConfig queues;
  StorageConfig storage;
};

// The standard places searched when no path is given, in order.
const std::vector<std::string>& standard_config_paths();

// With a path: that file only ("Не удалось прочитать <path>: <os error>", "Ошибка парсинга TOML:
// <reader message>"). Without: the first standard place that reads and parses (INFO line), else the
// defaults (WARN line).
Result<ServiceConfig> load_service_config(const std::optional<std::string>& path);
// Parses TOML text into a configuration (the reader's message with line and column on failure).
Result<ServiceConfig> parse_service_config(std::string_view text, std::string_view source = "service.toml");

// The effective transport settings: [transport], else the older [redis], then the environment.
Result<TransportConfig> resolve_transport_config(const ServiceConfig& cfg);

// "auto"/"nfs", "always"/"true"/"yes"/"on", "never"/"false"/"no"/"off" (trimmed, ASCII case-folded).
Result<ZipResultMode> parse_zip_result_word(std::string_view text);

// Number of worker tasks: max_concurrent_files, 2 when it holds no value.
size_t worker_count(const PerformanceConfig& p);

}  // namespace gw::worker
