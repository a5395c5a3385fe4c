// The request-log queue, its writer and the row value rules.
#include "api/request_log.h"

#include <algorithm>

#include "api/anonymizer.h"
#include "api/text_util.h"
#include "app/client_ip.h"
#include "config/config.h"
#include "util/crypto.h"
#include "util/log.h"
#include "base/text/strings.h"
#include "util/timefmt.h"

namespace gw::api {

// Takes log writes off the request path: one background thread runs the INSERTs, and a caller that
// finds the queue full writes its own row. rejectedLogRecord and requestLogRecord build records,
// enqueueLog passes a query with its arguments to one process-wide LogQueue, and writeLogRecord
// sends it to the database. The helpers between them settle what a column may hold: tokens become
// digests, file names lose their folders, and app.anonymize_logs drops the network fields and
// shortens names and messages. mu_ guards the queue together with stop_ and busy_.
LogQueue::LogQueue(size_t capacity, Writer writer) : capacity_(capacity < 1 ? 1 : capacity), writer_(std::move(writer)) {
  // Started in the body, once writer_ is set, because run() may call it right away.
  thread_ = std::thread([this] { run(); });
}

// stop_ changes under the lock so the worker cannot miss it between testing its condition and
// going to sleep. join() then waits while run() writes out what is still queued.
LogQueue::~LogQueue() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void LogQueue::enqueue(LogRecord rec) {
  {
    std::lock_guard lk(mu_);
    // The record being written has already left q_, so with capacity 2 there can be one in
    // progress and two waiting before a caller must write for itself.
    if (q_.size() < capacity_) {
      q_.push_back(std::move(rec));
      cv_.notify_one();
      return;
    }
  }
  // rec is still whole here, as it is moved only on the branch that returns. The lock is released
  // first, so the writer can run on several threads at once and must allow that.
  writer_(rec);  // the queue is full: the caller pays for one database write
}

void LogQueue::run() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return !q_.empty() || stop_; });
    if (q_.empty()) return;  // stopping, nothing left
    LogRecord rec = std::move(q_.front());
    q_.pop_front();
    // Set before unlocking: otherwise flush() could see an empty queue while the last record is
    // still being written.
    busy_ = true;
    lk.unlock();
    writer_(rec);
    lk.lock();
    busy_ = false;
    if (q_.empty()) idle_.notify_all();
  }
}

// Waits for a moment when nothing is queued or in progress. Rows that callers write themselves on
// a full queue are not covered.
void LogQueue::flush() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return q_.empty() && !busy_; });
}

// Callers get no error: without a pool the record is dropped, and a failed insert is reported to
// the process log and not retried.
void writeLogRecord(const LogRecord& rec) {
  auto pool = db::shared_pool();
  if (!pool) return;
  auto r = pool->exec(rec.query, rec.args);
  if (!r.ok()) log::printf("[logs] не удалось записать строку журнала: {}", r.error().message());
}

namespace {
LogQueue& processQueue() {
  // Never destroyed: the writer thread lives as long as the process.
  static LogQueue* q = [] {
    // Read once, on first use, so a later change of the setting does not resize the queue. Zero or
    // a negative size gives 1024.
    int64_t size = config::cfg().get_int("app.log_queue_size");
    return new LogQueue(size < 1 ? 1024 : static_cast<size_t>(size), writeLogRecord);
  }();
  return *q;
}
}  // namespace

void enqueueLog(std::string query, std::vector<db::Value> args) {
  processQueue().enqueue(LogRecord{std::move(query), std::move(args)});
}

void flushLogQueue() { processQueue().flush(); }

// Taken from the response headers, so the id must have been set there before a row is built.
std::string requestIDFromContext(const http::Request& req) { return req.response_headers.value("X-Request-Id"); }

int64_t resolveUserIDForLog(const http::Request& req) { return req.ctx.user_id.value_or(0); }

std::string rawJobOptions(const http::Request& req) { return req.header("x-job-options"); }

std::pair<std::string, std::string> siteLogNetworkFields(const http::Request* req) {
  if (!req || config::cfg().get_bool("app.anonymize_logs")) return {};
  return {app::clientAddress(*req), req->header("User-Agent")};
}

// With anonymization on, keeps at most the extension. Scanning from the end, "Q3.report.XLSX"
// stops at ".XLSX" and gives "input.xlsx" if that extension is allowed, while "dir.d/file" meets
// the slash first and gives "input".
std::string siteLogFileName(const std::string& name) {
  if (!config::cfg().get_bool("app.anonymize_logs")) return name;
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '/' || c == '\\') return "input";
    if (c == '.') {
      std::string ext = name.substr(i);
      return storedExtensionAllowed(ext) ? "input" + str::lower(ext) : "input";
    }
  }
  return "input";
}

namespace {
// The last element of a lexically cleaned slash path ("." for an empty path).
std::string cleanBase(std::string p) {
  // Backslashes count as separators too, so "C:\docs\a.xlsx" yields "a.xlsx".
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (const auto& part : str::split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the folder before it. With none left it is kept in a relative path and
      // dropped in a rooted one: "a/.." ends as ".", "/.." as "/".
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

// The declared name wins unless it is blank, then the path is used. Folders are cut off here even
// when anonymization is off.
std::string logFileNameFor(const std::string& declared, const std::string& path) {
  std::string name = str::trimmed(declared);
  if (name.empty()) name = path.empty() ? "." : path;
  return siteLogFileName(cleanBase(name));
}

std::string tokenDigest(const std::string& token) { return token.empty() ? std::string() : crypto::sha256_hex(token); }

std::string presentedToken(const http::Request& req) {
  if (req.ctx.api_token && !req.ctx.api_token->empty()) return *req.ctx.api_token;
  return str::trimmed(req.header("X-API-Token"));
}

// Units of 1048576 bytes: 1572864 gives 1.5.
double sizeMB(int64_t bytes) { return bytes > 0 ? static_cast<double>(bytes) / 1048576.0 : 0.0; }

std::string logTimestamp() { return timefmt::utc_now(); }

std::string rejectionMessageForStorage(const std::string& stage, const std::string& message) {
  std::string s = "[" + (str::is_blank(stage) ? std::string("unknown") : stage) + "] " + maskQuotedForLog(message);
  if (config::cfg().get_bool("app.anonymize_logs")) {
    size_t cps = 0, cut = s.size();
    for (size_t i = 0; i < s.size(); ++i) {
      // Counts UTF-8 lead bytes, skipping continuation bytes, so the cut falls at the start of the
      // 501st character and splits none. The stage prefix counts towards the 500.
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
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

std::string rejectionStageFromMessage(const std::string& text) {
  struct Group {
    const char* stage;
    std::vector<const char*> fragments;
  };
  // Order matters, as the first group with a match wins: "zip entry too large" is "archive", not
  // "size". Fragments must be lower case because the text is lowered before the search.
  static const std::vector<Group> groups = {
      {"archive", {"uncompressed size", "zip entries", "invalid xlsx archive", "nested archives", "zip entry"}},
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

// Gives no record without a request or a request id; writeRejectedLogLimit then queues nothing.
std::optional<LogRecord> rejectedLogRecord(const http::Request* req, const std::string& stage,
                                           const std::string& file_name, int64_t size_bytes, int64_t limit_mb,
                                           const std::string& message) {
  if (!req) return std::nullopt;
  std::string rid = requestIDFromContext(*req);
  if (rid.empty()) return std::nullopt;
  std::string st = str::is_blank(stage) ? std::string("unknown") : stage;
  auto [ip, ua] = siteLogNetworkFields(req);
  LogRecord r;
  r.query =
      "INSERT INTO logs (request_id, timestamp, request_config, message, api_token, user_id, ip_address, "
      "user_agent, file_name, file_size_mb, status, reject_stage, reject_limit_mb, reject_file_size_bytes) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // The values must stay in the order of the column list above. The api_token column receives the
  // digest, not the token.
  r.args = {rid,
            logTimestamp(),
            anonymizedRequestConfigForStorage(rawJobOptions(*req)),
            rejectionMessageForStorage(st, message),
            tokenDigest(presentedToken(*req)),
            resolveUserIDForLog(*req),
            ip,
            ua,
            logFileNameFor(file_name, ""),
            sizeMB(size_bytes),
            std::string("rejected"),
            st,
            limit_mb < 0 ? int64_t{0} : limit_mb,
            size_bytes < 0 ? int64_t{0} : size_bytes};
  return r;
}

void writeRejectedLogLimit(const http::Request& req, const std::string& stage, const std::string& file_name,
                           int64_t size_bytes, int64_t limit_mb, const std::string& message) {
  auto rec = rejectedLogRecord(&req, stage, file_name, size_bytes, limit_mb, message);
  if (rec) enqueueLog(std::move(rec->query), std::move(rec->args));
}

// Stores the row's fields as given, so any masking or digesting has to be done before this call.
LogRecord requestLogRecord(const RequestRow& row) {
  LogRecord r;
  r.query =
      "INSERT INTO logs (request_id, timestamp, request_config, message, api_key, api_token, user_id, ip_address, "
      "user_agent, file_name, file_size_mb, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  r.args = {row.request_id, logTimestamp(), row.request_config, row.message,   row.api_key,      row.api_token_digest,
            row.user_id,    row.ip_address, row.user_agent,     row.file_name, row.file_size_mb, row.status};
  return r;
}

}  // namespace gw::api
