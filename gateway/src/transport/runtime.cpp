/*
 * Turns the transport settings into a JobRuntime and answers the questions the gateway asks of it:
 * which queue a job goes to, how much live capacity serves it, and whether the wait is too long to
 * accept more. The builder creates the transport first, because the statistics and the worker
 * watch both keep plain pointers to it. Overload checks combine worker presence records with the
 * queue statistics and let the job through when no estimate can be had. A separate consumer thread
 * delivers asynchronous results and periodically fails stale jobs.
 */
#include "transport/runtime.h"

#include <algorithm>
#include <cctype>

#include "config/settings.h"
#include "db/db.h"
#include "housekeeping/async_jobs.h"
#include "intake/limits.h"
#include "metrics/metrics.h"
#include "transport/dispatch.h"
#include "util/log.h"

namespace gw::transport {
namespace {

std::string trim_lower(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An empty setting leaves the default name of QueueNames in place; the thresholds are copied as
// they are.
queue::QueueNames names_from_config(const config::Settings::Transport& c) {
  queue::QueueNames n;
  auto text = [](const std::string& value, std::string& field) {
    if (!value.empty()) field = value;
  };
  text(c.queue_sync, n.queue_sync);
  text(c.queue_in, n.queue_in);
  text(c.queue_out, n.queue_out);
  text(c.queue_dlq, n.queue_dlq);
  text(c.queue_pending, n.queue_pending);
  text(c.reply_prefix, n.reply_prefix);
  // A list that is present replaces the default one entirely, so an empty text leaves no priority
  // queues. Blank items are dropped: "a, ,b" gives "a" and "b".
  if (c.priority_queues) {
    // Lists arrive as comma-separated text (the file's sequences and the environment alike).
    n.priority_queues.clear();
    const std::string& all = *c.priority_queues;
    size_t pos = 0;
    // The bound includes all.size() so that the text after the last comma is handled; pos then
    // becomes size + 1 and ends the loop.
    while (pos <= all.size()) {
      size_t comma = all.find(',', pos);
      if (comma == std::string::npos) comma = all.size();
      std::string item = all.substr(pos, comma - pos);
      auto b = item.find_first_not_of(" \t");
      if (b != std::string::npos) n.priority_queues.push_back(item.substr(b, item.find_last_not_of(" \t") - b + 1));
      pos = comma + 1;
    }
  }
  n.threshold_high_mb = c.threshold_high_mb;
  n.threshold_medium_mb = c.threshold_medium_mb;
  n.threshold_low_mb = c.threshold_low_mb;
  return n;
}

}  // namespace

Result<std::shared_ptr<JobRuntime>> build_job_runtime(const config::Settings::Transport& c) {
  std::string type = trim_lower(c.type);
  std::string redis_url = c.redis_url;
  std::string rabbit_url = c.rabbitmq_url;
  // With no type given, a Redis URL alone selects redis. A RabbitMQ URL alone selects nothing, and
  // the null runtime returned next is a success, not an error.
  if (type.empty()) type = redis_url.empty() ? "" : "redis";
  if (type.empty()) return std::shared_ptr<JobRuntime>();
  auto rt = std::make_shared<JobRuntime>();
  rt->names = names_from_config(c);
  rt->overload.enabled = c.overload_check_enabled;
  rt->overload.slots = c.overload_slots;
  rt->overload.eta_seconds = c.overload_eta_seconds;
  rt->transport_type = type;
  rt->sync_timeout_sec = c.sync_timeout_sec;
  // A negative timeout becomes zero, since the consumer derives its stale-job limit from this
  // value.
  if (rt->sync_timeout_sec < 0) rt->sync_timeout_sec = 0;
  queue::ConnectOptions opts;
  if (type == "redis") {
    if (redis_url.empty()) return make_error("transport.type=redis, but redis.url (REDIS_URL) is not set");
    auto t = queue::make_redis_transport(redis_url, rt->names, opts);
    if (!t.ok()) return t.error();
    rt->transport = std::move(t.value());
    log::printf("[transport] job transport redis at {}", queue::mask_url_password(redis_url));
  } else if (type == "rabbitmq") {
    if (rabbit_url.empty())
      return make_error("transport.type=rabbitmq, but transport.rabbitmq.url (RABBITMQ_URL) is not set");
    // A job is accepted only once the broker confirms it holds it; the first publish to a quorum
    // queue waits for its leader, which takes seconds on a busy host. The worker waits as long.
    opts.command_timeout = std::chrono::seconds(30);
    auto t = queue::make_rabbitmq_transport(rabbit_url, rt->names, opts);
    if (!t.ok()) return t.error();
    rt->transport = std::move(t.value());
    log::printf("[transport] job transport rabbitmq at {}", queue::mask_url_password(rabbit_url));
  } else {
    return make_error("transport.type " + type + " is not supported; use redis or rabbitmq");
  }
  // Redis is also connected when RabbitMQ carries the jobs, so that the duration average can be
  // kept there. The client takes the same opts, including the longer command timeout set in the
  // RabbitMQ branch.
  if (!redis_url.empty()) {
    auto addr = queue::parse_redis_url(redis_url);
    if (!addr.ok()) return addr.error();
    rt->redis = std::make_shared<queue::RedisClient>(addr.value(), opts);
  }
  // Stats holds the transport by plain pointer. JobRuntime declares transport before stats and
  // watch, so both are destroyed before it.
  rt->stats = std::make_unique<QueueStats>(rt->names, rt->redis, rt->transport.get());

  // The worker watch, when the transport can read presence records.
  if (auto* reader = dynamic_cast<queue::WorkerHeartbeatReader*>(rt->transport.get())) {
    WatchSettings ws;
    ws.enabled = c.worker_watch_enabled;
    ws.transport = type;
    // The presence key is derived from the synchronous queue's name, so a worker is seen only if
    // it uses the same name.
    ws.queue = queue::heartbeat_key(rt->names.queue_sync);
    ws.timeout = std::chrono::seconds(c.worker_watch_timeout_sec);
    ws.grace = std::chrono::seconds(c.worker_watch_grace_sec);
    ws.interval = std::chrono::seconds(c.worker_watch_interval_sec);
    // The watch is only built here; probing begins when its start() is called.
    rt->watch = std::make_unique<WorkerWatch>(ws, reader);
  }
  return rt;
}

// Routes a dummy message through the same QueueNames the transport was given. Any mode other than
// "async" counts as synchronous.
std::string conversion_target_queue(const JobRuntime* rt, int64_t size_mb, bool demo, const std::string& mode) {
  if (!rt || !rt->stats) return "";
  queue::QueueMessage m;
  m.demo = demo;
  m.processing_mode = mode == "async" ? queue::ProcessingMode::Async : queue::ProcessingMode::Sync;
  return queue::queue_for_message(rt->names, &m, size_mb);
}

// The flag is false when the transport cannot list workers, the listing fails or nobody announces
// this queue. Callers must then use a configured number instead of reading the zero as "no
// workers".
std::pair<int64_t, bool> live_worker_capacity(JobRuntime* rt, const std::string& queue) {
  if (!rt || queue.empty()) return {0, false};
  auto* lister = dynamic_cast<queue::WorkerHeartbeatLister*>(rt->transport.get());
  if (!lister) return {0, false};
  auto all = lister->list_worker_heartbeats();
  if (!all.ok()) return {0, false};
  auto caps = capacity_by_queue(*all);
  auto it = caps.find(queue);
  if (it == caps.end() || it->second <= 0) return {0, false};
  return {it->second, true};
}

std::optional<http::Response> overload_reject(JobRuntime* rt, http::Request& req, const std::string& queue) {
  if (!rt || !rt->stats || !rt->overload.enabled) return std::nullopt;
  const JobRuntime::Overload& c = rt->overload;
  auto [capacity, known] = live_worker_capacity(rt, queue);
  // Known capacity is set against this queue's own length. Otherwise the configured slots are set
  // against the load of queue_in and the priority queues together.
  auto eta = known ? rt->stats->queue_eta_for(queue, capacity)
                   : rt->stats->queue_eta(c.slots);
  if (!eta.ok() || eta->count() <= 0) return std::nullopt;  // the check fails open
  int64_t limit = c.eta_seconds;
  // A wait equal to the limit still passes. With a 10 s average, 4 slots and a limit of 60 s, 24
  // waiting jobs give exactly 60 s and are accepted; 25 give 62.5 s and are refused, with
  // queue_eta_sec truncated to 62.
  if (*eta <= std::chrono::seconds(limit)) return std::nullopt;
  metrics::rejection_counter("overload")++;
  intake::set_retry_after(req, limit);
  int64_t eta_sec = std::chrono::duration_cast<std::chrono::seconds>(*eta).count();
  http::Response res = http::Response::json(
      503, nlohmann::json{{"error", "очередь конвертации перегружена, повторите позже"},
                          {"queue_eta_sec", eta_sec},
                          {"retry_after", limit}});
  res.headers.set("Retry-After", std::to_string(limit));
  return res;
}

std::optional<nlohmann::json> worker_capacity_summary(JobRuntime* rt) {
  if (!rt) return std::nullopt;
  auto* lister = dynamic_cast<queue::WorkerHeartbeatLister*>(rt->transport.get());
  if (!lister) return std::nullopt;
  auto all = lister->list_worker_heartbeats();
  // A failed listing is reported inside the member, while nullopt means the transport has no such
  // listing at all.
  if (!all.ok()) return nlohmann::json{{"error", all.error().message()}};
  nlohmann::json caps = nlohmann::json::object();
  for (const auto& [q, n] : capacity_by_queue(*all)) caps[q] = n;
  return nlohmann::json{{"capacity_by_queue", caps}, {"count", all->size()}};
}

// Does nothing if the thread is already running; after stop_consumer it can be started again. Set
// on_async_result before calling, because the thread reads it without a lock.
void JobRuntime::start_consumer() {
  if (consumer_.joinable() || !transport) return;
  stop_ = false;
  consumer_ = std::thread([this] {
    // A job that no worker answered long after its deadline (its worker and every redelivery
    // lost) is marked failed, so that nobody waits on it for ever. A waiting job's deadline is
    // its wait; an asynchronous job may wait behind a long backlog, so it is given a day.
    const auto sync_stale = std::chrono::seconds(std::max<int64_t>(sync_timeout_sec, 0)) * 2 + std::chrono::seconds(60);
    // The synchronous limit above is twice the timeout plus a minute: 190 s for the default of 65
    // s.
    const auto async_stale = std::chrono::seconds(std::chrono::hours(24));
    auto next_check = std::chrono::steady_clock::now();
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next_check) {
        // Set before the sweep, so a failing database is also tried only about once a minute. The
        // first sweep runs as soon as the thread starts.
        next_check = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (auto pool = db::shared_pool()) {
          if (auto n = housekeeping::fail_stale_jobs(*pool, db::shared_driver(), sync_stale, async_stale); !n.ok())
            log::printf("[transport] stale jobs: {}", n.error().message());
        }
      }
      // The one-second wait lets the loop look at stop_ and the sweep time regularly even when no
      // results arrive.
      auto r = transport->read_result(std::chrono::seconds(1));
      if (!r.ok()) {
        log::printf("[transport] async results: {}", r.error().message());
        // Pauses about a second after an error to avoid a busy loop, in 50 ms slices so that a
        // stop is noticed quickly.
        for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (r->has_value() && on_async_result) on_async_result(**r);
    }
  });
}

// May be called repeatedly or without a start. It must not be called from on_async_result, since
// the consumer thread would then join itself.
void JobRuntime::stop_consumer() {
  stop_ = true;
  if (consumer_.joinable()) consumer_.join();
}

// The thread uses the transport and the callback, so it has to end before the members are
// destroyed; destroying a joinable std::thread would also terminate the process.
JobRuntime::~JobRuntime() { stop_consumer(); }

}  // namespace gw::transport
