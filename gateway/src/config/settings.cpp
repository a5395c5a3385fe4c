// Typed reads of the settings store.
#include "config/settings.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text/strings.h"

namespace gw::config {

// Copies values out of the store into a new object, so the result does not follow later changes to
// the store; load_settings() has to build another. A new setting needs a member in settings.h and
// a line here, and a key without a default reads as empty, 0 or false unless the reader used
// supplies a fall-back.
Settings Settings::read(const Store& c) {
  Settings s;
  s.server.host = c.get_string("server.host");
  s.server.port = c.get_string("server.port");
  s.server.log_file = c.get_string("server.log_file");
  s.server.log_max_size_mb = c.get_int("server.log_max_size_mb");
  s.server.log_max_backups = c.get_int("server.log_max_backups");
  s.server.public_url = c.get_string("server.public_url");
  s.server.session_secret = c.get_string("server.session_secret");
  s.server.session_secure = c.get_bool("server.session_secure");
  s.server.use_tls = c.get_bool("server.use_tls");
  s.server.enable_pprof = c.get_bool("server.enable_pprof");
  // Trimmed so that stray blanks do not become part of the port text: " 6060 " is stored as
  // "6060".
  s.server.pprof_port = std::string(str::trim(c.get_string("server.pprof_port")));
  s.server.body_timeout_seconds = c.get_int("server.body_timeout_seconds");
  s.server.body_min_rate_bytes = c.get_int("server.body_min_rate_bytes");

  s.limits.max_file_size_mb = c.get_int("app.max_file_size_mb");
  // Kept as text, unlike the megabyte counts around it, so whoever uses it has to parse the size.
  s.limits.max_body_size = c.get_string("app.max_body_size");
  s.limits.free_max_file_size_mb = c.get_int("app.free_max_file_size_mb");
  s.limits.demo_max_file_size_mb = c.get_int("app.demo_max_file_size_mb");
  s.limits.max_uncompressed_size_mb = c.get_int("app.max_uncompressed_size_mb");
  s.limits.max_zip_entries = c.get_int("app.max_zip_entries");
  s.limits.temp_dir = c.get_string("app.temp_dir");

  // The fall-back is given at the call because a plain get_bool would read an unset key as false
  // and turn clean-up off.
  s.work_dirs.cleanup_enabled = c.bool_with_default("app.cleanup_enabled", true);
  s.work_dirs.cleanup_delay_ms = c.get_int("app.cleanup_delay_ms");
  s.work_dirs.min_free_space_mb = c.get_int("app.min_free_space_mb");

  s.conversions.max_parallel_jobs = c.get_int("app.max_parallel_jobs");
  s.conversions.queue_wait_seconds = c.get_int("app.queue_wait_seconds");
  // The group follows the code that uses the value, not the key's prefix: this converter.* key
  // lives in conversions, while the converter group holds the remote service's address and
  // timeout.
  s.conversions.internal_api_key = c.get_string("converter.internal_api_key");
  s.conversions.default_config_path = c.get_string("app.default_config_path");

  s.request_log.anonymize_logs = c.get_bool("app.anonymize_logs");
  s.request_log.log_queue_size = c.get_int("app.log_queue_size");

  // Any value of auth.enabled, its built-in default included, wins over api_keys.enabled.
  s.auth.enabled = c.is_set("auth.enabled") ? c.get_bool("auth.enabled") : c.get_bool("api_keys.enabled");
  s.auth.internal_subnet = c.get_string("auth.internal_subnet");
  if (s.auth.internal_subnet.empty()) s.auth.internal_subnet = c.get_string("api_keys.internal_subnet");
  if (s.auth.internal_subnet.empty()) s.auth.internal_subnet = "127.0.0.1/8";
  s.auth.initial_admin_password = c.get_string("auth.initial_admin_password");
  s.auth.internal_api_key_required = c.get_bool("security.internal_api_key_required");

  s.security.rate_limiter_enabled = c.get_bool("security.rate_limiter_enabled");
  // Read as a floating-point number so that rates below one a second, such as 0.5, keep their
  // fraction; the burst beside it is a whole number.
  s.security.rate_limit_requests_per_second = c.get_float("security.rate_limit_requests_per_second");
  s.security.rate_limit_burst = c.get_int("security.rate_limit_burst");
  s.security.csrf_secret = c.get_string("security.csrf_secret");
  s.security.detailed_health_public = c.get_bool("security.detailed_health_public");
  // The two max-age keys are independent: neither falls back to the other, so changing one leaves
  // the other's member as it was.
  s.security.hsts_max_age = c.get_int("security.hsts_max_age");
  s.security.hsts_max_age_seconds = c.get_int("security.hsts_max_age_seconds");
  s.security.hsts_exclude_subdomains = c.get_bool("security.hsts_exclude_subdomains");
  s.security.trusted_proxies = c.get_string("security.trusted_proxies");
  s.security.webhook_allow_local = c.get_bool("webhook.allow_local");
  s.security.demo_max_attempts_per_minute = c.get_int("demo.max_attempts_per_minute");
  s.security.demo_window_minutes = c.get_int("demo.window_minutes");

  s.endpoints.analyze_enabled = c.bool_with_default("app.analyze_enabled", true);
  s.endpoints.analyze_rate_limit_per_min = c.get_int("app.analyze_rate_limit_per_min");
  s.endpoints.sample_rate_limit_per_min = c.get_int("app.sample_rate_limit_per_min");
  // A zero or negative value also gives 2 here, so these limits cannot be set to 0 to mean none or
  // unlimited.
  s.endpoints.analyze_max_parallel = c.int_with_default("app.analyze_max_parallel", 2);
  s.endpoints.sample_max_parallel = c.int_with_default("app.sample_max_parallel", 2);
  s.endpoints.mcp_enabled = c.get_bool("mcp.enabled");
  s.endpoints.static_dir = c.get_string("app.static_dir");
  s.endpoints.telegram_channel_url = c.get_string("app.telegram_channel_url");
  // The same key also fills s.tracing.enabled below. Both come from one pass over the store; a
  // change to how the key is read has to be made in both places.
  s.endpoints.tracing_enabled = c.get_bool("tracing.enabled");

  // The fall-back numbers in this group repeat the member initialisers in settings.h, so a changed
  // default has to be changed in both places to stay consistent.
  s.agent.analyze_max_file_mb = c.int_with_default("app.analyze_max_file_mb", 1);
  s.agent.sample_max_file_mb = c.int_with_default("app.sample_max_file_mb", 1);
  s.agent.analyze_max_rows = c.int_with_default("app.analyze_max_rows", 200);
  s.agent.analyze_max_preview_rows = c.int_with_default("app.analyze_max_preview_rows", 10);
  s.agent.sample_max_rows = c.int_with_default("app.sample_max_rows", 100);
  s.agent.sample_max_preview_rows = c.int_with_default("app.sample_max_preview_rows", 10);
  s.agent.mcp_allow_file_paths = c.get_bool("mcp.allow_file_paths");
  s.agent.mcp_file_paths_root = c.get_string("mcp.file_paths_root");
  s.agent.mcp_upload_ttl_minutes = c.int_with_default("mcp.upload_ttl_minutes", 60);
  s.agent.mcp_convert_max_result_mb = c.int_with_default("mcp.convert_max_result_mb", 1);

  s.database.driver = c.get_string("app.db_driver");
  // The driver text alone cannot show whether someone chose it, because a built-in default reads
  // the same as an explicit value. This flag keeps that difference for code that must respect an
  // explicit choice.
  s.database.driver_configured = c.configured("app.db_driver");
  s.database.dsn = c.get_string("app.db_dsn");
  s.database.path = c.get_string("app.db_path");
  s.database.max_open_conns = c.get_int("db.max_open_conns");
  s.database.max_idle_conns = c.get_int("db.max_idle_conns");
  s.database.conn_max_lifetime_minutes = c.get_int("db.conn_max_lifetime_minutes");

  s.transport.type = c.get_string("transport.type");
  s.transport.redis_url = c.get_string("redis.url");
  s.transport.rabbitmq_url = c.get_string("transport.rabbitmq.url");
  // Gives empty text for a key that is not set. It captures the store by reference, which is fine
  // because it is used only within this call.
  auto queue_name = [&c](const char* key) { return c.is_set(key) ? c.get_string(key) : std::string(); };
  s.transport.queue_sync = queue_name("redis.queue_sync");
  s.transport.queue_in = queue_name("redis.queue_in");
  s.transport.queue_in_or_default = c.get_string("redis.queue_in");
  s.transport.queue_out = queue_name("redis.queue_out");
  s.transport.queue_dlq = queue_name("redis.queue_dlq");
  s.transport.queue_pending = queue_name("redis.queue_pending");
  s.transport.reply_prefix = queue_name("redis.reply_prefix");
  // Assigned only when the key is set, so the optional stays without a value otherwise and a
  // reader can tell "not given" from an empty list.
  if (c.is_set("redis.priority_queues")) s.transport.priority_queues = c.get_string("redis.priority_queues");
  s.transport.threshold_high_mb = c.get_int("redis.priority_thresholds_mb.high");
  s.transport.threshold_medium_mb = c.get_int("redis.priority_thresholds_mb.medium");
  s.transport.threshold_low_mb = c.get_int("redis.priority_thresholds_mb.low");
  s.transport.sync_timeout_sec = c.get_int("redis.sync_timeout_sec");
  s.transport.overload_check_enabled = c.bool_with_default("redis.overload_check_enabled", true);
  s.transport.overload_slots = c.int_with_default("redis.overload_slots", 4);
  s.transport.overload_eta_seconds = c.int_with_default("redis.overload_eta_seconds", 60);
  s.transport.demo_via_queue = c.get_bool("app.demo_via_queue");
  s.transport.worker_watch_enabled = c.bool_with_default("app.worker_watch_enabled", true);
  s.transport.worker_watch_timeout_sec = c.int_with_default("app.worker_watch_timeout_sec", 45);
  s.transport.worker_watch_grace_sec = c.int_with_default("app.worker_watch_grace_sec", 90);
  s.transport.worker_watch_interval_sec = c.int_with_default("app.worker_watch_interval_sec", 10);

  s.converter.url = c.get_string("converter.url");
  s.converter.timeout_sec = c.get_int("converter.timeout_sec");

  s.exchange.mode = c.get_string("exchange.mode");
  s.exchange.in_dir = c.get_string("exchange.in_dir");
  s.exchange.out_dir = c.get_string("exchange.out_dir");
  s.exchange.poll_interval_ms = c.int_with_default("exchange.poll_interval_ms", 500);
  s.exchange.timeout_sec = c.int_with_default("exchange.timeout_sec", 300);

  s.tracing.enabled = c.get_bool("tracing.enabled");
  // Trimming turns a value made only of blanks into empty text, so a later test for emptiness
  // treats it as not given; the endpoint below is handled the same way.
  s.tracing.service_name = std::string(str::trim(c.get_string("tracing.service_name")));
  s.tracing.otlp_endpoint = std::string(str::trim(c.get_string("tracing.otlp_endpoint")));
  s.tracing.app_version = c.get_string("app.version");

  s.housekeeping.cleanup_batch_size = c.get_int("app.cleanup_batch_size");
  s.housekeeping.retention_days = c.get_int("app.retention_days");
  // Read with plain get_int so that zero and negative values reach the member unchanged. They
  // carry the meaning "use the general value", which a reader with its own fall-back would
  // replace.
  s.housekeeping.retention_logs_days = c.get_int("app.retention_logs_days");
  s.housekeeping.retention_async_jobs_days = c.get_int("app.retention_async_jobs_days");
  s.housekeeping.retention_security_logs_days = c.get_int("app.retention_security_logs_days");
  s.housekeeping.archive_enabled = c.get_bool("app.archive_enabled");
  s.housekeeping.archive_path = c.get_string("app.archive_path");
  s.housekeeping.async_jobs_cleanup_enabled = c.get_bool("async_jobs.cleanup.enabled");
  // Separate from app.retention_async_jobs_days above: the two keys fill two members, and no
  // precedence between them is decided here.
  s.housekeeping.async_jobs_retention_days = c.get_int("async_jobs.cleanup.retention_days");
  return s;
}

namespace {
// Holds the pointer to the snapshot in use. The static is built on first use, safely even if
// several threads arrive together, and that first call reads the global store at once. A call
// before init_config() thus captures the store as it stands then, and a reference taken from it
// keeps those values.
std::atomic<Settings*>& current() {
  static std::atomic<Settings*> s{new Settings(Settings::read(global()))};
  return s;
}
// Earlier snapshots stay alive (a reader on another thread may still hold one); only tests read
// the settings more than once.
std::mutex g_retired_mu;
// The vector is allocated once and never deleted, so old snapshots also outlive the destruction of
// statics at exit. Hold g_retired_mu while using the returned reference.
std::vector<std::unique_ptr<Settings>>& retired() {
  static auto* r = new std::vector<std::unique_ptr<Settings>>();
  return *r;
}
}  // namespace

// Costs one atomic load and takes no lock. The reference stays valid after a reload but keeps
// showing the old values, and two calls on either side of a reload may return different snapshots;
// keep one reference where several members must agree.
const Settings& settings() { return *current().load(); }

void load_settings() {
  // The new snapshot is complete before the pointer is swapped, so a reader sees the old set or
  // the new one, never a mixture. exchange hands each old pointer to exactly one caller, so
  // reloads running together cannot retire the same snapshot twice. On the very first call
  // current() reads the store as well, and that first snapshot is retired straight away.
  Settings* old = current().exchange(new Settings(Settings::read(global())));
  // The lock guards only the list of old snapshots; the swap above is already atomic.
  std::lock_guard lk(g_retired_mu);
  // The list takes ownership of the raw pointer. Nothing is removed from it, so each reload keeps
  // one more Settings in memory until the process ends.
  retired().emplace_back(old);
}

}  // namespace gw::config
