// The gateway's configuration as typed values, one struct per concern, read from the settings
// store once at start-up (after init_config) with the keys, defaults and fall-backs the store's
// readers apply; the code that serves requests reads these members and never looks up a key.
// Built before serving and only read afterwards, from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"

namespace gw::config {

struct Settings {
  // Listener, log file, sessions, request bodies.
  struct Server {
    std::string host;             // server.host
    std::string port;             // server.port
    std::string log_file;         // server.log_file
    int64_t log_max_size_mb = 0;  // server.log_max_size_mb
    int64_t log_max_backups = 0;  // server.log_max_backups
    std::string public_url;       // server.public_url
    std::string session_secret;   // server.session_secret
    bool session_secure = false;  // server.session_secure
    bool use_tls = false;         // server.use_tls
    bool enable_pprof = false;    // server.enable_pprof
    std::string pprof_port;       // server.pprof_port
    int64_t body_timeout_seconds = 0;  // server.body_timeout_seconds
    int64_t body_min_rate_bytes = 0;   // server.body_min_rate_bytes
  } server;

  // Sizes of what comes in and where it is kept.
  struct Limits {
    int64_t max_file_size_mb = 0;          // app.max_file_size_mb
    std::string max_body_size;             // app.max_body_size
    int64_t free_max_file_size_mb = 0;     // app.free_max_file_size_mb
    int64_t demo_max_file_size_mb = 0;     // app.demo_max_file_size_mb
    int64_t max_uncompressed_size_mb = 0;  // app.max_uncompressed_size_mb
    int64_t max_zip_entries = 0;           // app.max_zip_entries
    std::string temp_dir;                  // app.temp_dir
  } limits;

  // Work directories after their request, and the free space watched by the health check.
  struct WorkDirs {
    bool cleanup_enabled = true;    // app.cleanup_enabled (true when unset)
    int64_t cleanup_delay_ms = 0;   // app.cleanup_delay_ms
    int64_t min_free_space_mb = 0;  // app.min_free_space_mb
  } work_dirs;

  // Conversions in process.
  struct Conversions {
    int64_t max_parallel_jobs = 0;   // app.max_parallel_jobs
    int64_t queue_wait_seconds = 0;  // app.queue_wait_seconds
    std::string internal_api_key;    // converter.internal_api_key
    std::string default_config_path; // app.default_config_path
  } conversions;

  // The request log.
  struct RequestLog {
    bool anonymize_logs = false;  // app.anonymize_logs
    int64_t log_queue_size = 0;   // app.log_queue_size
  } request_log;

  // Accounts and internal callers.
  struct Auth {
    bool enabled = false;             // auth.enabled when set (its default counts), else api_keys.enabled
    std::string internal_subnet;      // auth.internal_subnet, else api_keys.internal_subnet, else 127.0.0.1/8
    std::string initial_admin_password;  // auth.initial_admin_password
    bool internal_api_key_required = false;  // security.internal_api_key_required
  } auth;

  // Guards of the middleware chain.
  struct Security {
    bool rate_limiter_enabled = false;         // security.rate_limiter_enabled
    double rate_limit_requests_per_second = 0;  // security.rate_limit_requests_per_second
    int64_t rate_limit_burst = 0;              // security.rate_limit_burst
    std::string csrf_secret;                   // security.csrf_secret
    bool detailed_health_public = false;       // security.detailed_health_public
    int64_t hsts_max_age = 0;                  // security.hsts_max_age (the TLS header)
    int64_t hsts_max_age_seconds = 0;          // security.hsts_max_age_seconds (the HSTS guard)
    bool hsts_exclude_subdomains = false;      // security.hsts_exclude_subdomains
    std::string trusted_proxies;               // security.trusted_proxies
    bool webhook_allow_local = false;          // webhook.allow_local
    int64_t demo_max_attempts_per_minute = 0;  // demo.max_attempts_per_minute
    int64_t demo_window_minutes = 0;           // demo.window_minutes
  } security;

  // Endpoints of later work and the pages.
  struct Endpoints {
    bool analyze_enabled = true;           // app.analyze_enabled (true when unset)
    int64_t analyze_rate_limit_per_min = 0;  // app.analyze_rate_limit_per_min
    int64_t sample_rate_limit_per_min = 0;   // app.sample_rate_limit_per_min
    int64_t analyze_max_parallel = 0;      // app.analyze_max_parallel (2 when not above 0)
    int64_t sample_max_parallel = 0;       // app.sample_max_parallel (2 when not above 0)
    bool mcp_enabled = false;              // mcp.enabled
    std::string static_dir;                // app.static_dir
    std::string telegram_channel_url;      // app.telegram_channel_url
    bool tracing_enabled = false;          // tracing.enabled
  } endpoints;

  // The analysis agent and the MCP endpoint (integers: unset, 0 or below gives the default).
  struct Agent {
    int64_t analyze_max_file_mb = 1;       // app.analyze_max_file_mb
    int64_t sample_max_file_mb = 1;        // app.sample_max_file_mb
    int64_t analyze_max_rows = 200;        // app.analyze_max_rows
    int64_t analyze_max_preview_rows = 10; // app.analyze_max_preview_rows
    int64_t sample_max_rows = 100;         // app.sample_max_rows
    int64_t sample_max_preview_rows = 10;  // app.sample_max_preview_rows
    bool mcp_allow_file_paths = false;     // mcp.allow_file_paths
    std::string mcp_file_paths_root;       // mcp.file_paths_root
    int64_t mcp_upload_ttl_minutes = 60;   // mcp.upload_ttl_minutes
    int64_t mcp_convert_max_result_mb = 1; // mcp.convert_max_result_mb
  } agent;

  // The database.
  struct Database {
    std::string driver;                     // app.db_driver
    bool driver_configured = false;         // app.db_driver given by the file or DB_DRIVER
    std::string dsn;                        // app.db_dsn
    std::string path;                       // app.db_path
    int64_t max_open_conns = 0;             // db.max_open_conns
    int64_t max_idle_conns = 0;             // db.max_idle_conns
    int64_t conn_max_lifetime_minutes = 0;  // db.conn_max_lifetime_minutes
  } database;

  // Conversions handed to queue workers: the transport, its queues and the checks around it.
  struct Transport {
    std::string type;          // transport.type (empty when unset)
    std::string redis_url;     // redis.url
    std::string rabbitmq_url;  // transport.rabbitmq.url
    // Queue names; empty when unset or empty (the queue library's own names apply).
    std::string queue_sync;     // redis.queue_sync
    std::string queue_in;       // redis.queue_in
    std::string queue_in_or_default;  // redis.queue_in with its built-in default (what spans report)
    std::string queue_out;      // redis.queue_out
    std::string queue_dlq;      // redis.queue_dlq
    std::string queue_pending;  // redis.queue_pending
    std::string reply_prefix;   // redis.reply_prefix
    std::optional<std::string> priority_queues;  // redis.priority_queues, comma-separated, when set
    int64_t threshold_high_mb = 0;    // redis.priority_thresholds_mb.high
    int64_t threshold_medium_mb = 0;  // redis.priority_thresholds_mb.medium
    int64_t threshold_low_mb = 0;     // redis.priority_thresholds_mb.low
    int64_t sync_timeout_sec = 0;     // redis.sync_timeout_sec
    bool overload_check_enabled = true;  // redis.overload_check_enabled (true when unset)
    int64_t overload_slots = 4;          // redis.overload_slots (4 when unset)
    int64_t overload_eta_seconds = 60;   // redis.overload_eta_seconds (60 when unset)
    bool demo_via_queue = false;         // app.demo_via_queue
    bool worker_watch_enabled = true;       // app.worker_watch_enabled (true when unset)
    int64_t worker_watch_timeout_sec = 45;  // app.worker_watch_timeout_sec (45 when unset)
    int64_t worker_watch_grace_sec = 90;    // app.worker_watch_grace_sec (90 when unset)
    int64_t worker_watch_interval_sec = 10; // app.worker_watch_interval_sec (10 when unset)
  } transport;

  // A remote conversion service over HTTP.
  struct Converter {
    std::string url;          // converter.url
    int64_t timeout_sec = 0;  // converter.timeout_sec
  } converter;

  // The file exchange with a remote converter over shared directories.
  struct Exchange {
    std::string mode;               // exchange.mode ("file" turns it on)
    std::string in_dir;             // exchange.in_dir
    std::string out_dir;            // exchange.out_dir
    int64_t poll_interval_ms = 500; // exchange.poll_interval_ms (500 when unset)
    int64_t timeout_sec = 300;      // exchange.timeout_sec (300 when unset)
  } exchange;

  // Spans sent to a trace collector.
  struct Tracing {
    bool enabled = false;       // tracing.enabled
    std::string service_name;   // tracing.service_name, trimmed
    std::string otlp_endpoint;  // tracing.otlp_endpoint, trimmed
    std::string app_version;    // app.version
  } tracing;

  // Clean-up of old request-log rows, work files and finished asynchronous jobs. Retention of
  // zero or less means "use the general value".
  struct Housekeeping {
    int64_t cleanup_batch_size = 0;            // app.cleanup_batch_size
    int64_t retention_days = 0;                // app.retention_days
    int64_t retention_logs_days = 0;           // app.retention_logs_days
    int64_t retention_async_jobs_days = 0;     // app.retention_async_jobs_days
    int64_t retention_security_logs_days = 0;  // app.retention_security_logs_days
    bool archive_enabled = false;              // app.archive_enabled
    std::string archive_path;                  // app.archive_path
    bool async_jobs_cleanup_enabled = false;   // async_jobs.cleanup.enabled
    int64_t async_jobs_retention_days = 0;     // async_jobs.cleanup.retention_days
  } housekeeping;

  static Settings read(const Store& s);
};

// The process-wide settings: read from the store by init_config(); load_settings() reads them
// again (tests that replace the store).
const Settings& settings();
void load_settings();

}  // namespace gw::config
