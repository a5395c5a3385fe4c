/*
 * Polls the workers' presence record on a background thread and turns what it saw into a state
 * that decides whether synchronous jobs are blocked and health is degraded. Each probe stores the
 * newest record, the local time it was seen and the last error under mu_; status() derives the
 * state from these on every call, so it changes with time even between probes. Freshness is
 * measured on the steady clock, while the signal age needs wall time to compare with the worker's
 * own timestamp.
 */
#include "transport/worker_watch.h"
#include "base/text/strings.h"

#include <cstdio>
#include <ctime>

#include "util/log.h"

namespace gw::transport {
namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Leading zero units are left out but inner ones are kept: 90000 ms gives "1m30s", 3600000 gives
// "1h0m0s" and 1500 gives "1.5s".
std::string duration_text(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string out;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac) {
    char buf[8];
    // Three padded digits keep the place value: 50 ms becomes ".050" and, once trailing zeros are
    // cut, ".05". The fraction is not zero here, so the cutting stops at a digit.
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "s";
}

WorkerWatch::WorkerWatch(WatchSettings s, queue::WorkerHeartbeatReader* reader,
                         std::function<SteadyClock::time_point()> now, std::function<double()> wall_now)
    : s_(std::move(s)), reader_(reader), now_(std::move(now)), wall_now_(wall_now ? std::move(wall_now) : system_now) {
  using std::chrono::milliseconds;
  // A zero or negative timeout or grace gets its default, while a short interval is only raised to
  // one second, which keeps the loop from spinning.
  if (s_.timeout.count() < 1) s_.timeout = milliseconds(45000);
  if (s_.grace.count() < 1) s_.grace = milliseconds(90000);
  if (s_.interval < milliseconds(1000)) s_.interval = milliseconds(1000);
  // The grace period runs from construction, not from start().
  started_at_ = now_();
}

WorkerWatch::~WorkerWatch() {
  {
    // The flag is set under the mutex the waiting thread uses; otherwise the notification could
    // fall between its check and its sleep and be missed for a whole interval.
    std::lock_guard lk(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Call it at most once on an enabled watch: assigning to a std::thread that is still joinable
// terminates the process.
void WorkerWatch::start() {
  if (!s_.enabled) {
    log::printf("[worker-watch] слежение за воркером отключено (app.worker_watch_enabled=false)");
    return;
  }
  log::printf("[worker-watch] транспорт {}, канал присутствия {}, таймаут {}", s_.transport, s_.queue,
              duration_text(s_.timeout));
  thread_ = std::thread([this] { run(); });
}

void WorkerWatch::run() {
  for (;;) {
    probe();
    std::unique_lock lk(stop_mu_);
    // The interval is counted from the end of a probe, and the destructor can cut it short.
    if (stop_cv_.wait_for(lk, s_.interval, [this] { return stop_; })) return;
  }
}

void WorkerWatch::probe() {
  // The transport's own command limit bounds the read (a few seconds).
  auto r = reader_->read_worker_heartbeat();
  // The lock is taken only after the read, so a slow transport does not hold up status().
  std::unique_lock lk(mu_);
  checked_at_ = now_();
  if (!r.ok()) {
    last_err_ = r.error().message();
    return;
  }
  last_err_.clear();
  // A record older than the one held is ignored; one with the same timestamp still renews
  // last_seen_. When no record is found, the old one stays and simply ages past the timeout.
  if (r->has_value() && (!hb_ || (*r)->ts >= hb_->ts)) {
    hb_ = std::move(**r);
    last_seen_ = now_();
  }
}

WorkerWatchStatus WorkerWatch::status() const {
  std::shared_lock lk(mu_);
  WorkerWatchStatus st;
  st.transport = s_.transport;
  st.queue = s_.queue;
  st.last_error = last_err_;
  if (!s_.enabled) {
    st.state = "disabled";
    return st;
  }
  auto now = now_();
  if (hb_) {
    st.worker_id = hb_->worker_id;
    st.worker_transport = hb_->transport;
    st.host = hb_->host;
    st.version = hb_->version;
    st.last_seen_sec = seconds(now - last_seen_);
    st.signal_age_sec = hb_->age_seconds(wall_now_());
    if (now - last_seen_ <= s_.timeout) {
      st.state = "ok";
      return st;
    }
  }
  // Order matters: a worker silent for 50 s is still "starting" if the watch is 80 s old, and
  // "not_seen" at 100 s, with the default limits. If no worker was ever seen and the last read
  // failed, the answer is "unknown", so a transport error alone does not block jobs.
  if (now - started_at_ <= s_.grace) st.state = "starting";
  else if (hb_ || last_err_.empty()) st.state = "not_seen";
  else st.state = "unknown";
  return st;
}

WorkerWatchStatus watch_status(const WorkerWatch* w) {
  if (!w) {
    WorkerWatchStatus st;
    st.state = "unknown";
    return st;
  }
  return w->status();
}

// A missing watch reads as "unknown" and therefore does not block.
std::pair<bool, std::string> block_sync(const WorkerWatch* w) {
  WorkerWatchStatus st = watch_status(w);
  if (st.state != "not_seen") return {false, ""};
  return {true, "worker is not seen in transport " + str::quoted(st.transport) + " (heartbeat channel " + st.queue +
                    "): check that the worker is started with the same transport (TRANSPORT_TYPE=" + st.transport +
                    ") and the same queue; details in /health"};
}

std::pair<std::optional<nlohmann::json>, bool> health_fields(const WorkerWatch* w) {
  if (!w) return {std::nullopt, false};
  WorkerWatchStatus st = w->status();
  nlohmann::json j = {{"state", st.state}, {"transport", st.transport}};
  if (!st.worker_id.empty()) j["worker_id"] = st.worker_id;
  if (!st.worker_transport.empty() && st.worker_transport != st.transport) j["worker_transport"] = st.worker_transport;
  if (!st.version.empty()) j["version"] = st.version;
  // Ages of zero are left out, as they also stand for "no record yet".
  if (st.last_seen_sec > 0) j["last_seen_sec"] = st.last_seen_sec;
  if (st.signal_age_sec > 0) j["signal_age_sec"] = st.signal_age_sec;
  if (!st.last_error.empty()) j["error"] = st.last_error;
  bool degraded = st.state == "not_seen";
  if (degraded) {
    j["hint"] = "worker is not seen in transport " + str::quoted(st.transport) + ": start it with TRANSPORT_TYPE=" +
                st.transport;
  }
  return {j, degraded};
}

}  // namespace gw::transport
