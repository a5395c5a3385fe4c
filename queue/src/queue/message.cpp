#include "queue/message.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/time/civil_date.h"

namespace gw::queue {
namespace {

using json = nlohmann::json;

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::string format_time(const Timestamp& t, bool trimmed) {
  // Timestamps hold years 0..9999 (parse_rfc3339 refuses others), so the day count fits 32 bits.
  const int64_t days = floor_div(t.secs, kSecondsPerDay);
  const int64_t rem = t.secs - days * kSecondsPerDay;
  const CivilDate c = civil_from_days(static_cast<int32_t>(days));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", c.year, c.month, c.day,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem % 3600 / 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09u", t.nanos);
    std::string f = frac;
    if (trimmed) {
      while (!f.empty() && f.back() == '0') f.pop_back();
    } else if (t.nanos % 1000000 == 0) {
      f.resize(3);
    } else if (t.nanos % 1000 == 0) {
      f.resize(6);
    }
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

// Reader errors carry what was expected, in the wording workers and gateways share.
struct ReadError {
  std::string text;
};

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
  }
}

[[noreturn]] void fail_type(const json& v, std::string_view expected) {
  throw ReadError{"invalid type: " + type_name(v) + ", expected " + std::string(expected)};
}

std::string want_string(const json& v) {
  if (!v.is_string()) fail_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> want_opt_string(const json& v) {
  if (v.is_null()) return std::nullopt;
  return want_string(v);
}

uint64_t want_unsigned(const json& v, uint64_t max, std::string_view what) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) throw ReadError{"invalid value: integer `" + v.dump() + "`, expected " + std::string(what)};
    return n;
  }
  if (v.is_number_integer()) throw ReadError{"invalid value: integer `" + v.dump() + "`, expected " + std::string(what)};
  fail_type(v, what);
}

Timestamp want_time(const json& v) {
  static constexpr const char* kWhat = "an RFC 3339 formatted date and time string";
  if (!v.is_string()) fail_type(v, kWhat);
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) throw ReadError{"input contains invalid characters: " + v.dump() + ", expected " + kWhat};
  return *t;
}

// Parses one JSON object, refusing a key listed in `fields` that occurs twice at the top level.
json parse_object(std::string_view text, const std::unordered_set<std::string_view>& fields,
                  std::string_view record) {
  std::unordered_set<std::string> seen;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (fields.count(k) && !seen.insert(k).second) throw ReadError{"duplicate field `" + k + "`"};
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true);
  } catch (const json::parse_error& e) {
    std::string m = e.what();
    auto p = m.find("parse error");
    throw ReadError{p == std::string::npos ? m : m.substr(p)};
  }
  if (!doc.is_object()) fail_type(doc, record);
  return doc;
}

}  // namespace

Timestamp Timestamp::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Timestamp{ns / 1000000000, static_cast<uint32_t>(ns % 1000000000)};
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (!valid_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t secs = int64_t{days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))} * kSecondsPerDay +
                 h * 3600 + mi * 60 + se - offset;
  // Offsets can carry a time outside the years RFC 3339 can write; such a time is refused.
  if (secs < int64_t{days_from_civil(0, 1, 1)} * kSecondsPerDay ||
      secs >= int64_t{days_from_civil(10000, 1, 1)} * kSecondsPerDay)
    return std::nullopt;
  return Timestamp{secs, nanos};
}

std::string format_rfc3339(const Timestamp& t) { return format_time(t, false); }
std::string format_rfc3339_trimmed(const Timestamp& t) { return format_time(t, true); }

std::string_view mode_name(ProcessingMode m) { return m == ProcessingMode::Sync ? "sync" : "async"; }

std::string_view status_name(MessageStatus s) {
  switch (s) {
    case MessageStatus::New: return "new";
    case MessageStatus::Pending: return "pending";
    case MessageStatus::Completed: return "completed";
    case MessageStatus::Failed: return "failed";
  }
  return "new";
}

std::string new_message_id() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

QueueMessage QueueMessage::make(std::string input_path, std::string output_dir, std::string config) {
  QueueMessage m;
  m.id = new_message_id();
  m.input_path = std::move(input_path);
  m.output_dir = std::move(output_dir);
  m.config = std::move(config);
  m.created_at = Timestamp::now();
  return m;
}

QueueMessage QueueMessage::make_sync(std::string input_path, std::string output_dir, std::string config,
                                     std::string reply_to) {
  QueueMessage m = make(std::move(input_path), std::move(output_dir), std::move(config));
  m.reply_to = std::move(reply_to);
  m.correlation_id = new_message_id();
  m.processing_mode = ProcessingMode::Sync;
  m.priority = 10;
  m.timeout_secs = 60;
  return m;
}

std::string to_worker_json(const QueueMessage& m) {
  nlohmann::ordered_json j;
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j["id"] = m.id;
  j["input_path"] = m.input_path;
  j["output_dir"] = m.output_dir;
  j["config"] = m.config;
  j["reply_to"] = opt(m.reply_to);
  j["correlation_id"] = opt(m.correlation_id);
  j["processing_mode"] = mode_name(m.processing_mode);
  j["status"] = status_name(m.status);
  if (m.result) j["result"] = *m.result;
  if (m.error) j["error"] = *m.error;
  j["created_at"] = format_rfc3339(m.created_at);
  if (m.processed_at) j["processed_at"] = format_rfc3339(*m.processed_at);
  j["priority"] = m.priority;
  j["timeout_secs"] = m.timeout_secs;
  j["queue_out"] = opt(m.queue_out);
  if (m.queue_dlq) j["queue_dlq"] = *m.queue_dlq;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_gateway_json(const QueueMessage& m) {
  nlohmann::ordered_json j;
  auto put = [&](const char* k, const std::optional<std::string>& v) {
    if (v && !v->empty()) j[k] = *v;
  };
  j["id"] = m.id;
  j["input_path"] = m.input_path;
  j["output_dir"] = m.output_dir;
  j["config"] = m.config;
  put("reply_to", m.reply_to);
  put("correlation_id", m.correlation_id);
  j["processing_mode"] = mode_name(m.processing_mode);
  if (m.status != MessageStatus::New) j["status"] = status_name(m.status);
  put("result", m.result);
  put("error", m.error);
  j["created_at"] = format_rfc3339_trimmed(m.created_at);
  if (m.processed_at) j["processed_at"] = format_rfc3339_trimmed(*m.processed_at);
  j["priority"] = m.priority;
  j["timeout_secs"] = m.timeout_secs;
  put("queue_out", m.queue_out);
  put("queue_dlq", m.queue_dlq);
  if (m.demo) j["demo"] = true;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<QueueMessage> parse_message(std::string_view text) {
  static const std::unordered_set<std::string_view> kFields = {
      "id",     "input_path", "output_dir", "config",       "reply_to", "correlation_id",
      "processing_mode", "status", "result", "error", "created_at", "processed_at",
      "priority", "timeout_secs", "queue_out", "queue_dlq"};
  try {
    json doc = parse_object(text, kFields, "struct QueueMessage");
    QueueMessage m;
    bool have_id = false, have_created = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& k = it.key();
      const json& v = it.value();
      if (k == "id") m.id = want_string(v), have_id = true;
      else if (k == "input_path") m.input_path = want_string(v);
      else if (k == "output_dir") m.output_dir = want_string(v);
      else if (k == "config") m.config = want_string(v);
      else if (k == "reply_to") m.reply_to = want_opt_string(v);
      else if (k == "correlation_id") m.correlation_id = want_opt_string(v);
      else if (k == "result") m.result = want_opt_string(v);
      else if (k == "error") m.error = want_opt_string(v);
      else if (k == "queue_out") m.queue_out = want_opt_string(v);
      else if (k == "queue_dlq") m.queue_dlq = want_opt_string(v);
      else if (k == "processing_mode") {
        if (!v.is_string()) fail_type(v, "enum ProcessingMode");
        const auto& s = v.get_ref<const std::string&>();
        if (s == "async") m.processing_mode = ProcessingMode::Async;
        else if (s == "sync") m.processing_mode = ProcessingMode::Sync;
        else throw ReadError{"unknown variant `" + s + "`, expected `async` or `sync`"};
      } else if (k == "status") {
        if (!v.is_string()) fail_type(v, "enum MessageStatus");
        const auto& s = v.get_ref<const std::string&>();
        if (s == "new") m.status = MessageStatus::New;
        else if (s == "pending") m.status = MessageStatus::Pending;
        else if (s == "completed") m.status = MessageStatus::Completed;
        else if (s == "failed") m.status = MessageStatus::Failed;
        else throw ReadError{"unknown variant `" + s + "`, expected one of `new`, `pending`, `completed`, `failed`"};
      } else if (k == "created_at") m.created_at = want_time(v), have_created = true;
      else if (k == "processed_at") {
        if (v.is_null()) m.processed_at.reset();
        else m.processed_at = want_time(v);
      } else if (k == "priority") m.priority = static_cast<uint8_t>(want_unsigned(v, 255, "u8"));
      else if (k == "timeout_secs") m.timeout_secs = want_unsigned(v, UINT64_MAX, "u64");
      else if (k == "demo") m.demo = v.is_boolean() && v.get<bool>();  // gateway routing; anything else ignored
    }
    if (!have_id) m.id = new_message_id();
    if (!have_created) m.created_at = Timestamp::now();
    return m;
  } catch (const ReadError& e) {
    return make_error(e.text);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

WorkerHeartbeat WorkerHeartbeat::make(std::string transport) {
  WorkerHeartbeat hb;
  hb.transport = std::move(transport);
  std::string host;
  if (const char* env = std::getenv("HOSTNAME"); env && std::string_view(env).find_first_not_of(" \t\r\n\v\f") !=
                                                               std::string_view::npos) {
    host = env;
  } else {
    std::ifstream f("/etc/hostname");
    std::stringstream ss;
    ss << f.rdbuf();
    host = ss.str();
    auto b = host.find_first_not_of(" \t\r\n\v\f");
    auto e = host.find_last_not_of(" \t\r\n\v\f");
    host = b == std::string::npos ? "" : host.substr(b, e - b + 1);
    if (host.empty()) host = "unknown";
  }
  hb.host = host;
  hb.worker_id = host + "-" + std::to_string(static_cast<uint32_t>(::getpid()));
  hb.version = kProtocolVersion;
  hb.ts = static_cast<int64_t>(std::time(nullptr));
  return hb;
}

std::string to_json(const WorkerHeartbeat& hb) {
  nlohmann::ordered_json j;
  j["transport"] = hb.transport;
  j["worker_id"] = hb.worker_id;
  j["host"] = hb.host;
  j["version"] = hb.version;
  j["ts"] = hb.ts;
  j["queues"] = hb.queues;
  j["capacity"] = hb.capacity;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<WorkerHeartbeat> parse_heartbeat(std::string_view text) {
  static const std::unordered_set<std::string_view> kFields = {"transport", "worker_id", "host",   "version",
                                                               "ts",        "queues",    "capacity"};
  try {
    json doc = parse_object(text, kFields, "struct WorkerHeartbeat");
    WorkerHeartbeat hb;
    bool have_ts = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& k = it.key();
      const json& v = it.value();
      if (k == "transport") hb.transport = want_string(v);
      else if (k == "worker_id") hb.worker_id = want_string(v);
      else if (k == "host") hb.host = want_string(v);
      else if (k == "version") hb.version = want_string(v);
      else if (k == "ts") {
        if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) hb.ts = v.get<int64_t>();
        else if (v.is_number_integer() && !v.is_number_unsigned()) hb.ts = v.get<int64_t>();
        else fail_type(v, "i64");
        have_ts = true;
      } else if (k == "queues") {
        if (v.is_null()) continue;
        if (!v.is_array()) fail_type(v, "a sequence");
        for (const auto& q : v) hb.queues.push_back(want_string(q));
      } else if (k == "capacity") {
        if (v.is_null()) continue;
        hb.capacity = static_cast<uint32_t>(want_unsigned(v, UINT32_MAX, "u32"));
      }
    }
    if (!have_ts) throw ReadError{"missing field `ts`"};
    return hb;
  } catch (const ReadError& e) {
    return make_error(e.text);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

const std::string& result_queue(const QueueMessage& m, const std::string& def) {
  if (m.queue_out) return *m.queue_out;
  if (m.reply_to) return *m.reply_to;
  return def;
}
const std::string& reply_queue(const QueueMessage& m, const std::string& def) { return m.reply_to ? *m.reply_to : def; }
const std::string& dlq_queue(const QueueMessage& m, const std::string& def) { return m.queue_dlq ? *m.queue_dlq : def; }
std::string claim_key(std::string_view id) { return "processing:" + std::string(id); }
std::string heartbeat_key(std::string_view prefix) { return std::string(prefix) + ":heartbeat"; }

std::string mask_url_password(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(scheme_end + 3);
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = rest.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, scheme_end)) + "://" + std::string(userinfo.substr(0, colon)) + ":***@" +
         std::string(rest.substr(at + 1));
}

}  // namespace gw::queue
