// The request-log queue, its writer and the row value rules.
#include "requestlog/request_log.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "http/client_address.h"
#include "jobopts/text_util.h"
#include "requestlog/anonymizer.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/timefmt.h"

namespace gw::requestlog {

// Builds `logs` rows as parameterised statements and passes them through a mutex-guarded FIFO to
// one writer thread. A rejection goes through the value rules (masking, token digest, file name,
// stage), then stored_text bounds each free text, and the finished LogRecord is queued;
// write_log_record later runs it on the shared database pool. The anonymize flag and queue size
// are process-wide atomics that configure sets and the value rules and the first queue use read,
// so configure has to run before the first row.
LogQueue::LogQueue(size_t capacity, Writer writer) : capacity_(capacity < 1 ? 1 : capacity), writer_(std::move(writer)) {
  // Started in the body, once the queue, mutex and flags exist, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

LogQueue::~LogQueue() {
  {
    // stop_ changes under the mutex so that the writer cannot test its wait condition, miss the
    // notify and sleep forever, which would hang the join.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void LogQueue::enqueue(LogRecord rec) {
  {
    std::lock_guard lk(mu_);
    if (q_.size() < capacity_) {
      q_.push_back(std::move(rec));
      cv_.notify_one();
      return;
    }
  }
  // Runs after the lock is released, so writer_ may execute here and on the writer thread at the
  // same time and must tolerate that. This row can also reach the table before older ones still
  // queued.
  writer_(rec);  // the queue is full: the caller pays for one database write
}

void LogQueue::run() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return !q_.empty() || stop_; });
    // stop_ alone does not end the loop: records still queued at destruction are written first.
    if (q_.empty()) return;  // stopping, nothing left
    LogRecord rec = std::move(q_.front());
    q_.pop_front();
    // Marks a record that has left q_ but is not written yet; without it flush() would see an
    // empty queue and return too early.
    busy_ = true;
    // The write runs unlocked so that enqueue() is not held up by a slow database.
    lk.unlock();
    writer_(rec);
    lk.lock();
    busy_ = false;
    if (q_.empty()) idle_.notify_all();
  }
}

// Covers queued records only, not an overflow write in progress on another caller's thread.
// Records added while it waits prolong the wait.
void LogQueue::flush() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return q_.empty() && !busy_; });
}

void write_log_record(const LogRecord& rec) {
  auto pool = db::shared_pool();
  // Without a pool the row is dropped silently.
  if (!pool) return;
  auto r = pool->exec(rec.query, rec.args);
  if (!r.ok()) log::printf("[logs] не удалось записать строку журнала: {}", r.error().message());
}

namespace {
std::atomic<bool> g_anonymize{false};
std::atomic<int64_t> g_queue_size{0};

LogQueue& process_queue() {
  // Never destroyed: the writer thread lives as long as the process.
  static LogQueue* q = [] {
    int64_t size = g_queue_size.load();
    return new LogQueue(size < 1 ? 1024 : static_cast<size_t>(size), write_log_record);
  }();
  return *q;
}
}  // namespace

void configure(const config::Settings::RequestLog& settings) {
  g_anonymize = settings.anonymize_logs;
  g_queue_size = settings.log_queue_size;
}

bool anonymize_logs() { return g_anonymize.load(); }

void enqueue_log(std::string query, std::vector<db::Value> args) {
  process_queue().enqueue(LogRecord{std::move(query), std::move(args)});
}

void flush_log_queue() { process_queue().flush(); }

// Repairs UTF-8 before measuring, since a replacement character takes three bytes and can lengthen
// the text. A 300-byte ASCII name with a bound of 255 gets a 75-byte marker, so 180 bytes of the
// name are kept and the result is exactly 255 bytes.
std::string stored_text(std::string_view text, size_t max_bytes) {
  std::string clean = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  if (clean.size() <= max_bytes) return clean;
  // The marker counts against the bound, so the stored text never exceeds it by more than the
  // marker's own length when the bound is smaller than the marker.
  const std::string marker = fmt::format("… [обрезано при сохранении: всего {} байт]", text.size());
  const size_t room = max_bytes > marker.size() ? max_bytes - marker.size() : 0;
  // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), so a character
  // straddling the bound is dropped whole. The index stays in range because room never exceeds
  // max_bytes, which is below clean.size() here.
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
  clean.resize(cut);
  return clean + marker;
}

std::string request_id_from_context(const http::Request& req) { return req.response_headers.value("X-Request-Id"); }

int64_t resolve_user_id_for_log(const http::Request& req) { return req.ctx.user_id.value_or(0); }

std::string raw_job_options(const http::Request& req) { return req.header("x-job-options"); }

// With anonymization on, address and user agent both come back empty, as they do for a null
// request.
std::pair<std::string, std::string> site_log_network_fields(const http::Request* req) {
  if (!req || anonymize_logs()) return {};
  return {http::client_address(*req), req->header("User-Agent")};
}

// With anonymization on, only an allowed extension survives: "q1.plan.xlsx" becomes "input.xlsx".
// Scanning from the end finds the last dot, and a separator met first means the base name has no
// extension, so "dir.v2/data" becomes "input".
std::string site_log_file_name(const std::string& name) {
  if (!anonymize_logs()) return stored_text(name, kMaxStoredNameBytes);
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '/' || c == '\\') return "input";
    if (c == '.') {
      std::string ext = name.substr(i);
      return stored_extension_allowed(ext) ? "input" + str::lower(ext) : "input";
    }
  }
  return "input";
}

namespace {
// The last element of a lexically cleaned slash path ("." for an empty path).
std::string clean_base(std::string p) {
  // Backslashes count as separators too, so a Windows client's path is also reduced to its last
  // element.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (const auto& part : str::split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it: "a/b/../c.xlsx" gives "c.xlsx" and "a/.." gives ".".
      // With nothing to remove it is kept in a relative path and ignored at the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  return parts.back();
}
}  // namespace

// The declared name wins unless blank, then the path, then "."; directories are removed even when
// anonymization is off.
std::string log_file_name_for(const std::string& declared, const std::string& path) {
  std::string name = str::trimmed(declared);
  if (name.empty()) name = path.empty() ? "." : path;
  return site_log_file_name(clean_base(name));
}

std::string token_digest(const std::string& token) { return token.empty() ? std::string() : crypto::sha256_hex(token); }

std::string presented_token(const http::Request& req) {
  if (req.ctx.api_token && !req.ctx.api_token->empty()) return *req.ctx.api_token;
  return str::trimmed(req.header("X-API-Token"));
}

// Uses binary megabytes: 1572864 bytes give 1.5, and zero or negative sizes give 0.
double size_mb(int64_t bytes) { return bytes > 0 ? static_cast<double>(bytes) / 1048576.0 : 0.0; }

std::string log_timestamp() { return timefmt::utc_now(); }

std::string rejection_message_for_storage(const std::string& stage, const std::string& message) {
  // Quoted parts are masked whatever the anonymize setting; only the length cut below depends on
  // it.
  std::string s = "[" + (str::is_blank(stage) ? std::string("unknown") : stage) + "] " + mask_quoted_for_log(message);
  if (anonymize_logs()) {
    size_t cps = 0, cut = s.size();
    for (size_t i = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
        // Counts characters by their lead bytes, the "[stage] " prefix included. The cut falls on
        // the lead byte of the 501st, so a text of exactly 500 stays whole and no character is
        // split.
        if (cps == 500) {
          cut = i;
          break;
        }
        ++cps;
      }
    }
    if (cut < s.size()) s = s.substr(0, cut) + "…";
  }
  return s;
}

std::string rejection_stage_from_message(const std::string& text) {
  struct Group {
    const char* stage;
    std::vector<const char*> fragments;
  };
  // Order matters, because the first group with a matching fragment wins: "uncompressed size
  // exceeds limit" is "archive", not "size". Fragments must be lower case, as the text is lowered
  // before the search.
  static const std::vector<Group> groups = {
      {"archive",
       {"uncompressed size", "zip entries", "invalid xlsx archive", "invalid ods archive", "nested archives",
        "zip entry"}},
      {"size",
       {"exceeds limit", "too large", "size limit", "превышает лимит", "превышает размер", "разрешено",
        "лимита пользователя", "лимит пользователя"}},
      {"type", {"not supported", "unsupported", "не является", "magic bytes"}},
      {"decompress", {"decompress", "распаков"}},
  };
  std::string t = str::lower_utf8(text);
  for (const auto& g : groups) {
    for (const char* f : g.fragments) {
      if (t.find(f) != std::string::npos) return g.stage;
    }
  }
  return "unknown";
}

std::optional<LogRecord> rejected_log_record(const http::Request* req, const std::string& stage,
                                             const std::string& file_name, int64_t size_bytes, int64_t limit_mb,
                                             const std::string& message) {
  if (!req) return std::nullopt;
  std::string rid = request_id_from_context(*req);
  // A rejection without a request id in its response headers gets no row.
  if (rid.empty()) return std::nullopt;
  std::string st = str::is_blank(stage) ? std::string("unknown") : stage;
  auto [ip, ua] = site_log_network_fields(req);
  LogRecord r;
  r.query =
      "INSERT INTO logs (request_id, timestamp, request_config, message, api_token, user_id, ip_address, "
      "user_agent, file_name, file_size_mb, status, reject_stage, reject_limit_mb, reject_file_size_bytes) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // Values bind by position, so this list must keep the order of the fourteen columns above.
  // Configuration and message are masked before stored_text cuts them, so the masking sees the
  // full text.
  r.args = {stored_text(rid, kMaxStoredFieldBytes),
            log_timestamp(),
            stored_text(anonymized_request_config_for_storage(raw_job_options(*req)), kMaxStoredConfigBytes),
            stored_text(rejection_message_for_storage(st, message), kMaxStoredReportBytes),
            token_digest(presented_token(*req)),
            resolve_user_id_for_log(*req),
            stored_text(ip, kMaxStoredFieldBytes),
            stored_text(ua, kMaxStoredFieldBytes),
            log_file_name_for(file_name, ""),
            size_mb(size_bytes),
            std::string("rejected"),
            stored_text(st, kMaxStoredFieldBytes),
            limit_mb < 0 ? int64_t{0} : limit_mb,
            size_bytes < 0 ? int64_t{0} : size_bytes};
  return r;
}

void write_rejected_log_limit(const http::Request& req, const std::string& stage, const std::string& file_name,
                              int64_t size_bytes, int64_t limit_mb, const std::string& message) {
  auto rec = rejected_log_record(&req, stage, file_name, size_bytes, limit_mb, message);
  if (rec) enqueue_log(std::move(rec->query), std::move(rec->args));
}

// Only repairs and bounds texts and masks nothing itself, so the caller must fill the row with
// values already fit for storage. The digest, user id and size are bound unchanged, in the order
// of the twelve columns.
LogRecord request_log_record(const RequestRow& row) {
  LogRecord r;
  r.query =
      "INSERT INTO logs (request_id, timestamp, request_config, message, api_key, api_token, user_id, ip_address, "
      "user_agent, file_name, file_size_mb, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  r.args = {stored_text(row.request_id, kMaxStoredFieldBytes),
            log_timestamp(),
            stored_text(row.request_config, kMaxStoredConfigBytes),
            stored_text(row.message, kMaxStoredReportBytes),
            stored_text(row.api_key, kMaxStoredFieldBytes),
            row.api_token_digest,
            row.user_id,
            stored_text(row.ip_address, kMaxStoredFieldBytes),
            stored_text(row.user_agent, kMaxStoredFieldBytes),
            stored_text(row.file_name, kMaxStoredNameBytes),
            row.file_size_mb,
            stored_text(row.status, kMaxStoredFieldBytes)};
  return r;
}

}  // namespace gw::requestlog
