// Every built-in default and environment binding of the gateway's settings. Keys without a
// default read empty, 0 or false unless configured; the reading code applies its own fallback.
#include "config/config.h"

namespace gw::config {

namespace {
struct Entry {
  const char* key;
  std::optional<Value> def;
  std::vector<std::string> env;
};
}  // namespace

void register_defaults(Store& s) {
  using V = Value;
  const auto I = [](int64_t v) { return std::optional<Value>(V(v)); };
  const auto S = [](const char* v) { return std::optional<Value>(V(std::string(v))); };
  const auto B = [](bool v) { return std::optional<Value>(V(v)); };
  const auto F = [](double v) { return std::optional<Value>(V(v)); };
  const std::optional<Value> none;

  const std::vector<Entry> entries = {
      // General, limits and paths.
      {"app.temp_dir", S("./temp"), {}},
      {"app.db_driver", S("sqlite"), {"DB_DRIVER"}},
      {"app.db_path", S("./converter.db"), {}},
      {"app.db_dsn", S(""), {"DATABASE_URL", "DB_DSN"}},
      {"app.max_file_size_mb", I(5), {"APP_MAX_FILE_SIZE_MB"}},
      {"app.max_body_size", S("100M"), {}},
      {"app.free_max_file_size_mb", none, {}},
      {"app.max_uncompressed_size_mb", I(50), {"APP_MAX_UNCOMPRESSED_SIZE_MB"}},
      {"app.max_zip_entries", I(1000), {"APP_MAX_ZIP_ENTRIES"}},
      {"app.max_parallel_jobs", I(2), {"APP_MAX_PARALLEL_JOBS"}},
      {"app.queue_wait_seconds", I(3), {"APP_QUEUE_WAIT_SECONDS"}},
      {"app.cleanup_enabled", B(true), {}},
      {"app.cleanup_delay_ms", I(1000), {}},
      {"app.demo_via_queue", B(false), {"APP_DEMO_VIA_QUEUE"}},
      {"app.min_free_space_mb", I(512), {}},
      {"app.telegram_channel_url", S(""), {"TELEGRAM_CHANNEL_URL"}},
      // Retention, clean-up and the request log (app.retention_logs_days is derived in the store).
      {"app.retention_days", I(30), {}},
      {"app.retention_logs_days", none, {"APP_RETENTION_LOGS_DAYS"}},
      {"app.retention_async_jobs_days", I(0), {}},
      {"app.archive_enabled", B(false), {}},
      {"app.archive_path", S("./archives"), {}},
      {"app.cleanup_batch_size", I(10000), {}},
      {"app.anonymize_logs", B(false), {"APP_ANONYMIZE_LOGS"}},
      // Listener, log file, sessions.
      {"server.host", S(""), {"SERVER_HOST"}},
      {"server.port", S("11878"), {"SERVER_PORT"}},
      {"server.log_file", S(""), {}},
      // A request body must arrive whole within this time and, after its first seconds, at this
      // average rate at least (0: no minimum); else the request is answered 408.
      {"server.body_timeout_seconds", I(900), {"SERVER_BODY_TIMEOUT_SECONDS"}},
      {"server.body_min_rate_bytes", I(1024), {"SERVER_BODY_MIN_RATE_BYTES"}},
      {"server.log_max_size_mb", I(10), {}},
      {"server.log_max_backups", I(5), {}},
      {"server.session_secret", S(""), {"SESSION_SECRET"}},
      {"server.session_secure", B(false), {}},
      {"server.use_tls", B(false), {}},
      {"server.public_url", S(""), {}},
      // Database pool.
      {"db.max_open_conns", I(25), {}},
      {"db.max_idle_conns", I(5), {}},
      {"db.conn_max_lifetime_minutes", I(30), {}},
      // Security and access.
      {"security.rate_limiter_enabled", B(true), {"SECURITY_RATE_LIMITER_ENABLED"}},
      {"security.rate_limit_requests_per_second", F(10.0), {"SECURITY_RATE_LIMIT_RPS"}},
      {"security.rate_limit_burst", I(30), {"SECURITY_RATE_LIMIT_BURST"}},
      {"security.csrf_secret", S(""), {"SECURITY_CSRF_SECRET"}},
      {"security.detailed_health_public", B(false), {"SECURITY_DETAILED_HEALTH_PUBLIC"}},
      {"security.hsts_max_age", I(31536000), {"SECURITY_HSTS_MAX_AGE"}},
      {"security.internal_api_key_required", B(false), {"SECURITY_INTERNAL_API_KEY_REQUIRED"}},
      {"security.trusted_proxies", none, {"SECURITY_TRUSTED_PROXIES"}},
      {"auth.enabled", B(false), {"AUTH_ENABLED"}},
      {"api_keys.enabled", B(false), {"API_KEYS_ENABLED"}},
      {"converter.internal_api_key", S(""), {"GATEWAY_CONVERTER_INTERNAL_API_KEY", "CONVERTER_INTERNAL_API_KEY"}},
      {"webhook.allow_local", B(false), {}},
      {"demo.max_attempts_per_minute", I(10), {"DEMO_MAX_ATTEMPTS_PER_MINUTE"}},
      {"demo.window_minutes", I(1), {"DEMO_WINDOW_MINUTES"}},
      // Remote converter, job transport, worker watch.
      {"converter.url", S(""), {"GATEWAY_CONVERTER_URL", "CONVERTER_URL"}},
      {"converter.timeout_sec", I(65), {"GATEWAY_CONVERTER_TIMEOUT_SEC", "CONVERTER_TIMEOUT_SEC"}},
      {"transport.type", none, {"TRANSPORT_TYPE"}},
      {"transport.rabbitmq.url", none, {"RABBITMQ_URL"}},
      {"redis.url", none, {"REDIS_URL"}},
      // Queue names and waits shared with the workers. Without these defaults a configured
      // transport would route to unnamed queues and a synchronous job would time out at once.
      {"redis.queue_sync", S("excel:in:sync"), {"REDIS_QUEUE_SYNC"}},
      {"redis.queue_in", S("excel:in"), {"REDIS_QUEUE_IN"}},
      {"redis.queue_out", S("excel:out"), {"REDIS_QUEUE_OUT"}},
      {"redis.queue_dlq", S("excel:dlq"), {"REDIS_QUEUE_DLQ"}},
      {"redis.queue_pending", S("excel:pending"), {"REDIS_QUEUE_PENDING"}},
      {"redis.priority_queues", S("excel:in:sync,excel:in:high,excel:in:medium,excel:in:low"),
       {"REDIS_PRIORITY_QUEUES"}},
      {"redis.reply_prefix", S("excel:resp:"), {"REDIS_REPLY_PREFIX"}},
      {"redis.sync_timeout_sec", I(65), {"REDIS_SYNC_TIMEOUT_SEC"}},
      {"redis.blpop_timeout_sec", I(5), {"REDIS_BLPOP_TIMEOUT_SEC"}},
      {"redis.priority_thresholds_mb.high", none, {}},
      {"redis.priority_thresholds_mb.medium", none, {}},
      {"redis.priority_thresholds_mb.low", none, {}},
      // File exchange with a remote converter: "file" selects it; poll and wait are ours.
      {"exchange.mode", S("redis"), {"EXCHANGE_MODE"}},
      {"exchange.in_dir", S("./file_data/exchange/in"), {"EXCHANGE_IN_DIR"}},
      {"exchange.out_dir", S("./file_data/exchange/out"), {"EXCHANGE_OUT_DIR"}},
      {"exchange.poll_interval_ms", I(500), {"EXCHANGE_POLL_INTERVAL_MS"}},
      {"exchange.timeout_sec", I(300), {"EXCHANGE_TIMEOUT_SEC"}},
      {"redis.overload_check_enabled", B(true), {"REDIS_OVERLOAD_CHECK_ENABLED"}},
      {"redis.overload_eta_seconds", I(60), {"REDIS_OVERLOAD_ETA_SECONDS"}},
      {"redis.overload_slots", I(4), {"REDIS_OVERLOAD_SLOTS"}},
      {"app.worker_watch_enabled", B(true), {"APP_WORKER_WATCH_ENABLED"}},
      {"app.worker_watch_timeout_sec", I(45), {"APP_WORKER_WATCH_TIMEOUT_SEC"}},
      {"app.worker_watch_grace_sec", I(90), {"APP_WORKER_WATCH_GRACE_SEC"}},
      {"app.worker_watch_interval_sec", I(10), {"APP_WORKER_WATCH_INTERVAL_SEC"}},
      // Tracing and outgoing mail.
      {"tracing.enabled", B(false), {"TRACING_ENABLED"}},
      {"tracing.otlp_endpoint", S("localhost:4317"), {"TRACING_OTLP_ENDPOINT"}},
      {"tracing.service_name", S("gridwell-gateway"), {"TRACING_SERVICE_NAME"}},
      {"smtp.host", S(""), {"SMTP_HOST", "SMTP_SERVER"}},
      {"smtp.port", I(465), {"SMTP_PORT"}},
      {"smtp.username", S(""), {"SMTP_USERNAME"}},
      {"smtp.password", S(""), {"SMTP_PASSWORD"}},
      {"smtp.from", S("no-reply@gridwell.app"), {"FROM_EMAIL"}},
      {"smtp.insecure_skip_verify", B(false), {}},
      {"smtp.timeout", S("3s"), {"SMTP_TIMEOUT"}},
      // Analysis agent and MCP endpoint.
      {"app.analyze_enabled", none, {"ANALYZE_ENABLED"}},
      {"app.analyze_max_file_mb", none, {"ANALYZE_MAX_FILE_MB"}},
      {"app.analyze_max_rows", none, {"ANALYZE_MAX_ROWS"}},
      {"app.analyze_max_preview_rows", none, {"ANALYZE_MAX_PREVIEW_ROWS"}},
      {"app.analyze_max_parallel", none, {"ANALYZE_MAX_PARALLEL"}},
      {"mcp.enabled", none, {"MCP_ENABLED"}},
  };
  for (const auto& e : entries) {
    if (e.def) s.set_default(e.key, *e.def);
    if (!e.env.empty()) s.bind_env(e.key, e.env);
  }
}

}  // namespace gw::config
