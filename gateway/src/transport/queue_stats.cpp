/*
 * Estimates how long a new job will wait, as average job duration times jobs waiting divided by
 * workers. Durations fed in by record_job_duration move an exponential average, which
 * avg_job_duration reads back and queue_eta_for combines with llen or queue_load. The average sits
 * in Redis when a client is held, otherwise in local_avg_ms_ under mu_. A failed length read is
 * returned as an error, while a failed average read falls back to 10 s.
 */
#include "transport/queue_stats.h"

#include <cstdlib>

namespace gw::transport {
namespace {

// Weight of the newest job: after an average of 10000 ms, a 5000 ms job gives 10000 * 0.8 + 5000 *
// 0.2 = 9000 ms. The Redis call passes this and the fallback as literal text, so a change here
// must be made there too.
constexpr double kAlpha = 0.2;
constexpr double kFallbackMs = 10000;
// Seven days. Each recorded job renews the expiry, so after a week without one the key disappears
// and the estimate returns to the fallback.
constexpr int64_t kLifetimeSec = 604800;

// Reads, recomputes and writes the average in one step on the server.
constexpr const char* kAverageScript = R"lua(
local prev = tonumber(redis.call('GET', KEYS[1]) or '0')
if prev == nil or prev <= 0 then prev = tonumber(ARGV[3]) end
local alpha = tonumber(ARGV[2])
local nxt = prev * (1 - alpha) + tonumber(ARGV[1]) * alpha
redis.call('SET', KEYS[1], tostring(nxt), 'EX', tonumber(ARGV[4]))
return tostring(nxt)
)lua";

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

// `lengths` is a plain pointer that is not owned, so the transport behind it must outlive this
// object.
QueueStats::QueueStats(queue::QueueNames names, std::shared_ptr<queue::RedisClient> redis,
                       queue::JobTransport* lengths)
    : names_(std::move(names)), redis_(std::move(redis)), lengths_(lengths) {}

Status QueueStats::ping() {
  if (!redis_) return make_error("redis client is nil");
  return redis_->ping();
}

Result<int64_t> QueueStats::llen(const std::string& queue) {
  if (redis_) return redis_->llen(queue);
  if (lengths_) return lengths_->queue_length(queue);
  return make_error("redis client is nil");
}

Status QueueStats::record_job_duration(std::chrono::nanoseconds d) {
  if (d.count() < 0) return Status::success();
  double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
  if (!redis_) {
    std::lock_guard lk(mu_);
    double prev = local_avg_ms_ > 0 ? local_avg_ms_ : kFallbackMs;
    local_avg_ms_ = prev * (1 - kAlpha) + ms * kAlpha;
    return Status::success();
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  auto r = redis_->eval(kAverageScript, {kAvgDurationKey}, {buf, "0.2", "10000", std::to_string(kLifetimeSec)});
  if (!r.ok()) return r.error();
  return Status::success();
}

std::chrono::nanoseconds QueueStats::avg_job_duration() {
  const auto fallback = std::chrono::nanoseconds(static_cast<int64_t>(kFallbackMs * 1e6));
  double ms = 0;
  if (!redis_) {
    std::lock_guard lk(mu_);
    ms = local_avg_ms_;
  } else {
    auto v = redis_->get(kAvgDurationKey);
    // A Redis failure is treated like a missing key, so an estimate can still be made without the
    // average.
    if (!v.ok() || !v->has_value() || (*v)->empty()) return fallback;
    char* end = nullptr;
    ms = std::strtod((*v)->c_str(), &end);
    if (end == (*v)->c_str()) return fallback;
  }
  // Written as a negation so that NaN, which strtod accepts as text, also ends in the fallback.
  if (!(ms > 0)) return fallback;
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
}

Result<int64_t> QueueStats::queue_load() {
  if (!redis_ && !lengths_) return make_error("redis client is nil");
  std::vector<std::string> queues = {names_.queue_in};
  queues.insert(queues.end(), names_.priority_queues.begin(), names_.priority_queues.end());
  int64_t total = 0;
  for (const auto& q : queues) {
    if (q.empty()) continue;
    auto n = llen(q);
    // One unreadable queue fails the whole sum, so a partial total is not mistaken for a short
    // backlog.
    if (!n.ok()) return n.error();
    total += *n;
  }
  return total;
}

Result<std::chrono::nanoseconds> QueueStats::queue_eta_for(const std::string& queue, int64_t workers) {
  auto waiting = queue.empty() ? queue_load() : llen(queue);
  if (!waiting.ok()) return waiting.error();
  if (*waiting <= 0) return std::chrono::nanoseconds(0);
  // Keeps the division below defined when the caller has no worker count. With a 10 s average, 3
  // waiting jobs and 4 workers the result is 7.5 s.
  if (workers < 1) workers = 1;
  return avg_job_duration() * *waiting / workers;
}

std::map<std::string, int64_t> capacity_by_queue(const std::vector<queue::WorkerHeartbeat>& records) {
  std::map<std::string, int64_t> out;
  for (const auto& r : records) {
    // A worker that serves several queues adds its full capacity to each of them, so the values
    // must not be summed into a total.
    if (r.capacity == 0) continue;
    for (const auto& q : r.queues) {
      std::string name = trim(q);
      if (!name.empty()) out[name] += r.capacity;
    }
  }
  return out;
}

}  // namespace gw::transport
