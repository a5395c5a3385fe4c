/*
 * Turns service.toml into a ServiceConfig by laying the keys that are present over the defaults of
 * the structs. load_service_config chooses the file, parse_service_config parses the text, and
 * map_document walks the sections with the typed read_* helpers. Those helpers report a bad value
 * by throwing MapError, which parse_service_config catches and returns as an error, so it does not
 * leave this code. Keys that no helper asks for are ignored. resolve_transport_config works later
 * on the finished record and reads the environment anew at each call.
 */
#include "worker/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "base/text/utf8.h"
#include <cstring>
#include "logging/diag_log.h"

namespace gw::worker {
namespace {

constexpr std::string_view kTarget = "gridwell_core::configs::service_config";

// A failure while mapping the document onto the record; the text is the reader's message.
struct MapError {
  std::string text;
};

std::string where(const toml::node& n) {
  const auto& src = n.source();
  if (!src.begin) return "";
  return " at line " + std::to_string(src.begin.line) + " column " + std::to_string(src.begin.column);
}

// Scalars are quoted with their value so the user can find them in the file. Dereferencing value()
// is sound because the case has already fixed the node's type.
std::string kind_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::string: return "string \"" + std::string(*n.value<std::string_view>()) + "\"";
    case toml::node_type::integer: return "integer `" + std::to_string(*n.value<int64_t>()) + "`";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return std::string("boolean `") + (*n.value<bool>() ? "true" : "false") + "`";
    default: return "date or time";
  }
}

// Being [[noreturn]], it lets the readers dereference their optional right after the check without
// a return of their own.
[[noreturn]] void fail_type(const toml::node& n, std::string_view key, std::string_view expected) {
  throw MapError{"invalid type: " + kind_name(n) + ", expected " + std::string(expected) + " for key `" +
                 std::string(key) + "`" + where(n)};
}

// Reads the integer `key` of `t` into `out` when present, checking the range [lo, hi].
template <typename T>
void read_int(const toml::table& t, std::string_view key, T& out, int64_t lo, uint64_t hi, std::string_view what) {
  const toml::node* n = t.get(key);
  if (!n) return;
  // value_exact does not convert: 5.0 or "5" for an integer key is a type error, not 5.
  auto v = n->value_exact<int64_t>();
  if (!v) fail_type(*n, key, what);
  // The lower bound is compared signed and the upper one unsigned, so hi can be the full u64
  // maximum. For a u16 port, -1 fails the first test and 70000 the second, since 70000 > 65535.
  // Without the check the cast below would silently cut the value to the width of T.
  if (*v < lo || (*v >= 0 && static_cast<uint64_t>(*v) > hi))
    throw MapError{"invalid value: integer `" + std::to_string(*v) + "`, expected " + std::string(what) +
                   " for key `" + std::string(key) + "`" + where(*n)};
  out = static_cast<T>(*v);
}

// TOML integers are signed 64-bit, so in practice this rejects negatives, and the largest value
// that can arrive is 2^63 - 1.
void read_u64(const toml::table& t, std::string_view key, uint64_t& out) {
  read_int(t, key, out, 0, std::numeric_limits<uint64_t>::max(), "u64");
}
void read_usize(const toml::table& t, std::string_view key, size_t& out) {
  read_int(t, key, out, 0, std::numeric_limits<size_t>::max(), "usize");
}
void read_u16(const toml::table& t, std::string_view key, uint16_t& out) { read_int(t, key, out, 0, 65535, "u16"); }

void read_bool(const toml::table& t, std::string_view key, bool& out) {
  const toml::node* n = t.get(key);
  if (!n) return;
  auto v = n->value_exact<bool>();
  if (!v) fail_type(*n, key, "a boolean");
  out = *v;
}

void read_string(const toml::table& t, std::string_view key, std::string& out) {
  const toml::node* n = t.get(key);
  if (!n) return;
  auto v = n->value_exact<std::string>();
  if (!v) fail_type(*n, key, "a string");
  out = *v;
}

void read_opt_string(const toml::table& t, std::string_view key, std::optional<std::string>& out) {
  const toml::node* n = t.get(key);
  if (!n) return;
  auto v = n->value_exact<std::string>();
  if (!v) fail_type(*n, key, "a string");
  out = *v;
}

void read_strings(const toml::table& t, std::string_view key, std::vector<std::string>& out) {
  const toml::node* n = t.get(key);
  if (!n) return;
  const toml::array* a = n->as_array();
  if (!a) fail_type(*n, key, "a sequence");
  // Collected in a local list first, so a wrong element leaves out unchanged. The result replaces
  // the default instead of extending it: allowed_dirs = [] really gives an empty list.
  std::vector<std::string> v;
  for (const auto& e : *a) {
    auto s = e.value_exact<std::string>();
    if (!s) fail_type(e, key, "a string");
    v.push_back(*s);
  }
  out = std::move(v);
}

// The section `key` as a table (nullptr when absent); any other value fails with the record's name.
const toml::table* section(const toml::table& t, std::string_view key, std::string_view record) {
  const toml::node* n = t.get(key);
  if (!n) return nullptr;
  const toml::table* s = n->as_table();
  if (!s) fail_type(*n, key, "struct " + std::string(record));
  return s;
}

RedisConfig read_redis(const toml::table& t) {
  RedisConfig r;
  // host and port are the two required keys, since their struct defaults are an empty name and
  // port 0. Presence is checked before types, and the position reported is that of the table,
  // there being no node for the absent key.
  if (!t.get("host")) throw MapError{"missing field `host`" + where(t)};
  if (!t.get("port")) throw MapError{"missing field `port`" + where(t)};
  read_string(t, "host", r.host);
  read_u16(t, "port", r.port);
  read_opt_string(t, "password", r.password);
  read_opt_string(t, "username", r.username);
  // The bounds span the whole int64_t range, so a wrong type is the one thing refused here, not a
  // negative or large number.
  read_int(t, "db", r.db, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "i64");
  read_u64(t, "connection_timeout", r.connection_timeout);
  return r;
}

// A section that is absent leaves its defaults alone. The first MapError abandons the whole
// record, so callers never see a half-filled configuration.
ServiceConfig map_document(const toml::table& root) {
  ServiceConfig c;
  if (const auto* s = section(root, "redis", "RedisConfig")) c.redis = read_redis(*s);
  if (const auto* s = section(root, "transport", "TransportConfig")) {
    TransportConfig tc;
    // The type word is not compared with the subsections here: "rabbitmq" without
    // [transport.rabbitmq] passes, and the URL can still come from RABBITMQ_URL in
    // resolve_transport_config.
    read_string(*s, "type", tc.type);
    if (const auto* r = section(*s, "redis", "RedisConfig")) tc.redis = read_redis(*r);
    if (const auto* r = section(*s, "rabbitmq", "RabbitMqConfig")) {
      if (!r->get("url")) throw MapError{"missing field `url`" + where(*r)};
      RabbitMqConfig rc;
      read_string(*r, "url", rc.url);
      tc.rabbitmq = rc;
    }
    c.transport = std::move(tc);
  }
  if (const auto* s = section(root, "health", "HealthConfig")) {
    read_bool(*s, "enabled", c.health.enabled);
    read_string(*s, "host", c.health.host);
    read_u16(*s, "port", c.health.port);
  }
  if (const auto* s = section(root, "performance", "PerformanceConfig")) {
    auto& p = c.performance;
    read_usize(*s, "compute_threads", p.compute_threads);
    read_usize(*s, "channel_size", p.channel_size);
    read_u64(*s, "graceful_shutdown_timeout", p.graceful_shutdown_timeout);
    read_int(*s, "max_retries", p.max_retries, 0, std::numeric_limits<uint32_t>::max(), "u32");
    // The presence test keeps the default of 2 when the key is absent; the local n is needed
    // because read_usize fills a plain size_t, not an optional.
    if (s->get("max_concurrent_files")) {
      size_t n = 0;
      read_usize(*s, "max_concurrent_files", n);
      p.max_concurrent_files = n;
    }
    read_u64(*s, "processing_timeout", p.processing_timeout);
    read_u64(*s, "heartbeat_interval_secs", p.heartbeat_interval_secs);
  }
  if (const auto* s = section(root, "queues", "QueueConfig")) {
    auto& q = c.queues;
    read_string(*s, "queue_in", q.queue_in);
    read_string(*s, "queue_pending", q.queue_pending);
    read_string(*s, "queue_out", q.queue_out);
    read_string(*s, "queue_dlq", q.queue_dlq);
    read_u64(*s, "blpop_timeout", q.blpop_timeout);
    read_u64(*s, "visibility_timeout_secs", q.visibility_timeout_secs);
    read_strings(*s, "priority_queues", q.priority_queues);
    read_bool(*s, "use_fallback_queue", q.use_fallback_queue);
    read_string(*s, "queue_sync", q.queue_sync);
    read_u64(*s, "pending_message_ttl_secs", q.pending_message_ttl_secs);
    read_u64(*s, "cleanup_interval_secs", q.cleanup_interval_secs);
    read_usize(*s, "cleanup_batch_size", q.cleanup_batch_size);
  }
  if (const auto* s = section(root, "storage", "StorageConfig")) {
    if (const toml::node* n = s->get("zip_result")) {
      // Both spellings are accepted: a bare true maps to Always directly, while the quoted "true"
      // goes through parse_zip_result_word and ends at the same mode. Numbers, arrays and tables
      // reach the final throw.
      if (auto b = n->value_exact<bool>()) {
        c.storage.zip_result = *b ? ZipResultMode::Always : ZipResultMode::Never;
      } else if (auto w = n->value_exact<std::string>()) {
        auto mode = parse_zip_result_word(*w);
        if (!mode.ok()) throw MapError{mode.error().message() + where(*n)};
        c.storage.zip_result = *mode;
      } else {
        throw MapError{"data did not match any variant of untagged enum Raw" + where(*n)};
      }
    }
    read_string(*s, "staging_dir", c.storage.staging_dir);
    read_strings(*s, "allowed_dirs", c.storage.allowed_dirs);
  }
  return c;
}

// Compares characters directly instead of calling std::isspace, which depends on the locale and is
// undefined for negative char values such as UTF-8 bytes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The value of an environment variable, trimmed; nullopt when unset, not UTF-8 or blank.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  std::string t = trim(v);
  if (t.empty()) return std::nullopt;
  return t;
}

Result<std::string> read_whole_file(const std::string& path) {
  std::error_code ec;
  // Tested before opening, because on Linux opening a directory for reading can succeed and fail
  // only at the read. If the test itself fails, it yields false and the open below reports the
  // reason.
  if (std::filesystem::is_directory(path, ec)) return make_error("Is a directory (os error 21)");
  std::ifstream f(path, std::ios::binary);
  if (!f) return make_error(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  std::stringstream ss;
  ss << f.rdbuf();
  // An empty file gives an empty string, which is valid TOML and so produces a configuration made
  // of defaults, not an error.
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

const std::vector<std::string>& standard_config_paths() {
  // Order matters: load_service_config takes the first usable file, so those under /etc win over
  // those in the working directory. The list is static, so the returned reference stays valid.
  static const std::vector<std::string> kPaths = {"/etc/gridwell/service.toml", "/etc/sheetmill/service.toml",
                                                  "./service.toml", "./configs/service.toml"};
  return kPaths;
}

Result<ZipResultMode> parse_zip_result_word(std::string_view text) {
  std::string w = trim(text);
  // Folds ASCII letters by hand, independent of the locale. The error text below shows the folded
  // word: " Foo " is reported as "foo".
  for (char& ch : w)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (w == "auto" || w == "nfs") return ZipResultMode::Auto;
  if (w == "always" || w == "true" || w == "yes" || w == "on") return ZipResultMode::Always;
  if (w == "never" || w == "false" || w == "no" || w == "off") return ZipResultMode::Never;
  return make_error("zip_result: неизвестное значение \"" + w + "\" (ожидается auto|always|never или true/false)");
}

Result<ServiceConfig> parse_service_config(std::string_view text, std::string_view source) {
  // toml++ can be built with or without exceptions, hence the two parse paths. The mapping must
  // stay inside the try in both, as MapError is thrown either way.
  try {
#if TOML_EXCEPTIONS
    toml::table root = toml::parse(text, source);
#else
    auto parsed = toml::parse(text, source);
    if (!parsed) {
      std::ostringstream os;
      os << parsed.error();
      return make_error(os.str());
    }
    toml::table root = std::move(parsed).table();
#endif
    return map_document(root);
#if TOML_EXCEPTIONS
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
    return make_error(os.str());
#endif
  } catch (const MapError& e) {
    return make_error(e.text);
  }
}

Result<ServiceConfig> load_service_config(const std::optional<std::string>& path) {
  // An explicit path is binding: a read or parse failure is returned and no standard place is
  // tried.
  if (path) {
    auto text = read_whole_file(*path);
    if (!text.ok()) return text.error().wrap("Не удалось прочитать " + *path);
    auto cfg = parse_service_config(*text, *path);
    if (!cfg.ok()) return cfg.error().wrap("Ошибка парсинга TOML");
    return cfg;
  }
  for (const auto& p : standard_config_paths()) {
    auto text = read_whole_file(p);
    // In the search a file that cannot be read or parsed just moves on to the next place, and its
    // error text is dropped.
    if (!text.ok()) continue;
    auto cfg = parse_service_config(*text, p);
    if (!cfg.ok()) continue;
    diag::info(kTarget, "📄 Конфиг сервиса: {}", p);
    return cfg;
  }
  diag::warn(kTarget, "⚠️ Конфиг сервиса не найден, используются дефолты");
  // These defaults hold neither transport nor redis, so resolve_transport_config fails on them.
  return ServiceConfig{};
}

Result<TransportConfig> resolve_transport_config(const ServiceConfig& cfg) {
  TransportConfig t;
  // [transport] wins as a whole; the older [redis] is not merged into it, so a [transport] without
  // its own redis table leaves t.redis empty.
  if (cfg.transport) {
    t = *cfg.transport;
  } else if (cfg.redis) {
    t.type = "redis";
    t.redis = cfg.redis;
  } else {
    // Returns before the environment is read, so TRANSPORT_TYPE and RABBITMQ_URL cannot stand in
    // for a missing section.
    return make_error("нет секции [transport] (или legacy [redis]) в конфиге");
  }
  // The two variables act separately: RABBITMQ_URL replaces the URL but does not switch the type.
  // A blank value counts as unset and keeps the file's setting.
  if (auto type = env_value("TRANSPORT_TYPE")) t.type = *type;
  if (auto url = env_value("RABBITMQ_URL")) t.rabbitmq = RabbitMqConfig{*url};
  return t;
}

// A configured 0 is returned as 0; the 2 applies just to an empty optional.
size_t worker_count(const PerformanceConfig& p) { return p.max_concurrent_files.value_or(2); }

}  // namespace gw::worker
