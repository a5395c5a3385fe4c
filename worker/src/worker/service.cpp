/*
 * Runs the worker process: one loop takes jobs from the broker and deals them out to worker tasks,
 * while side threads serve health requests and send heartbeats with queue lengths. The calling
 * thread does the polling itself, and the threads share a shutdown flag that ends their loops.
 * Jobs pass from the transport through the senders to a task, or back to their queue if no task
 * takes them. On a stop, polling ends first, then the tasks get a limited time, and last the side
 * threads are joined.
 */
#include "worker/service.h"

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging/diag_log.h"
#include "worker/health.h"
#include "worker/metrics.h"
#include "worker/tasks.h"

namespace gw::worker {
namespace {

constexpr std::string_view kTarget = "gridwell_core::modes::service";
constexpr std::string_view kLoopTarget = "gridwell_core::modes::service::redis_loop";
using Clock = std::chrono::steady_clock;

// Builds a transport, trying again every 5 s until it works or the flag is set.
std::unique_ptr<Transport> build_until_ready(const ServiceConfig& cfg, const ShutdownFlag& flag, std::string_view who) {
  while (!flag.is_shutdown_requested()) {
    auto t = build_transport(cfg);
    if (t.ok()) return std::move(t.value());
    diag::error(kTarget, "❌ {}: транспорт недоступен: {} (повтор через 5s)", who, t.error().message());
    sleep_unless_stopped(std::chrono::seconds(5), flag);
  }
  // Reached only when a stop was requested, so the caller takes null as the sign to quit.
  return nullptr;
}

uint64_t heartbeat_interval(const ServiceConfig& cfg) {
  // The variable wins only if the whole text is a positive number: "30" is used, while "30s", "0"
  // and an empty value fall back to the configuration. The fallback is at least 1, so the
  // heartbeat loop cannot run without a pause.
  if (const char* v = std::getenv("HEARTBEAT_INTERVAL_SECS")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) return n;
  }
  return std::max<uint64_t>(1, cfg.performance.heartbeat_interval_secs);
}

// Hands a delivery to a task, in turn, waiting for room; false when no task takes it.
bool dispatch(std::vector<Sender<Delivery>>& senders, size_t& next, Delivery& d, const ShutdownFlag& flag) {
  while (!flag.is_shutdown_requested()) {
    bool any_open = false;
    for (size_t k = 0; k < senders.size(); ++k) {
      // The search starts at next and moves it past the task that accepted. With three tasks and
      // next = 2 the order is 2, 0, 1; if 0 accepts, next becomes 1.
      auto& s = senders[(next + k) % senders.size()];
      // This relies on a refused send leaving d intact, because the same object is offered to the
      // next task and may be given back to its queue.
      SendStatus st = s.try_send(d);
      if (st == SendStatus::Ok) {
        next = (next + k + 1) % senders.size();
        return true;
      }
      // Full may pass, so it is worth waiting for. If no task reports Full, or there are no
      // senders, waiting cannot help and the job is refused at once.
      if (st == SendStatus::Full) any_open = true;
    }
    if (!any_open) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

QueuePoller::QueuePoller(std::unique_ptr<Transport> transport, uint64_t wait_secs)
    : transport_(std::move(transport)), stats_(std::make_shared<PollerStats>()), wait_secs_(std::max<uint64_t>(1, wait_secs)) {}

QueuePoller::~QueuePoller() { diag::info(kLoopTarget, "📊 Poller shutdown stats: {}", stats_json()); }

std::string QueuePoller::stats_json() const {
  nlohmann::ordered_json j;
  j["total_polls"] = stats_->total_polls.load();
  j["messages_received"] = stats_->messages_received.load();
  j["parse_errors"] = stats_->parse_errors.load();
  return j.dump();
}

std::string heartbeat_json(const std::string& transport_name, const ServiceConfig& cfg) {
  queue::WorkerHeartbeat hb = queue::WorkerHeartbeat::make(transport_name);
  hb.queues = input_queues(cfg.queues);
  // Limited before the cast, so a huge configured count does not wrap to a small one.
  hb.capacity = static_cast<uint32_t>(std::min<size_t>(worker_count(cfg.performance), UINT32_MAX));
  return queue::to_json(hb);
}

// Blocks until the service stops. Returns 0 after a requested stop and 1 when no worker task was
// left running.
int run_service(const ServiceConfig& cfg, ShutdownFlag flag) {
  if (auto t = resolve_transport_config(cfg); t.ok())
    diag::info(kTarget, "🚀 gridwell-core service: transport {} ({})", t->type, describe_transport(*t));

  std::thread health;
  if (cfg.health.enabled) {
    std::string address = cfg.health.host + ":" + std::to_string(cfg.health.port);
    health = std::thread([address, flag] {
      diag::set_thread_name("health");
      if (Status st = run_health_server(address, flag); !st.ok())
        diag::error(kTarget, "❌ Health server: {}", st.error().message());
    });
  }

  auto pool = std::make_shared<ComputePool>(cfg.performance.compute_threads);
  SpawnedWorkers workers = spawn_workers(pool, cfg, flag);

  // Heartbeat and queue lengths, on a transport of their own.
  std::thread beats([&cfg, flag] {
    // cfg is captured by reference, which holds because run_service joins this thread before
    // returning.
    diag::set_thread_name("heartbeat");
    auto transport = build_until_ready(cfg, flag, "Heartbeat");
    if (!transport) return;
    const std::string key = queue::heartbeat_key(cfg.queues.queue_sync);
    std::vector<std::string> sampled = input_queues(cfg.queues);
    // The output and dead-letter queues are added unless unnamed or already listed, so one queue
    // in two roles is asked for once per round.
    for (const auto* q : {&cfg.queues.queue_out, &cfg.queues.queue_dlq})
      if (!q->empty() && std::find(sampled.begin(), sampled.end(), *q) == sampled.end()) sampled.push_back(*q);
    const auto interval = std::chrono::seconds(heartbeat_interval(cfg));
    while (!flag.is_shutdown_requested()) {
      if (auto r = transport->heartbeat(key, heartbeat_json(transport->name(), cfg)); !r.ok())
        diag::warn(kTarget, "⚠️ Heartbeat: {}", r.error->display());
      for (const auto& q : sampled) {
        auto n = transport->queue_length(q);
        // When the length is unknown or the query failed, the gauge keeps its previous value.
        if (n.ok() && n.value->has_value()) metrics::set_queue_length(q, **n.value);
      }
      sleep_unless_stopped(interval, flag);
    }
  });

  // The poller. Without a running worker task nothing could convert what it takes, while the
  // heartbeat would still announce capacity: the service then ends with an error instead, so that a
  // supervisor restarts it (tasks whose broker was unreachable at start never come back).
  int exit_status = 0;
  {
    std::unique_ptr<QueuePoller> poller;
    size_t next = 0;
    while (!flag.is_shutdown_requested()) {
      // Checked again on every turn and before receive(), so the service also stops when its last
      // task ends later, without first taking a job.
      if (workers.tasks->running() == 0) {
        diag::error(kTarget, "❌ Нет работающих воркеров (max_concurrent_files = {}): сервис останавливается",
                    worker_count(cfg.performance));
        exit_status = 1;
        // The side threads hold copies of the flag and must see this request through them, or the
        // joins below would not return.
        flag.request_shutdown();
        break;
      }
      if (!poller) {
        auto t = build_transport(cfg);
        if (!t.ok()) {
          diag::error(kTarget, "❌ Poller: транспорт недоступен: {} (повтор через 5s)", t.error().message());
          sleep_unless_stopped(std::chrono::seconds(5), flag);
          continue;
        }
        // Built once and kept after receive errors; reconnecting is left to the transport.
        poller = std::make_unique<QueuePoller>(std::move(t.value()), cfg.queues.blpop_timeout);
      }
      auto r = poller->transport().receive(std::chrono::seconds(poller->wait_secs()));
      poller->stats().total_polls.fetch_add(1);
      if (!r.ok()) {
        if (r.error->kind == TransportError::Kind::Parse) {
          poller->stats().parse_errors.fetch_add(1);
        } else {
          diag::warn(kLoopTarget, "⚠️ Poller: {}", r.error->display());
          // A pause, so that a broker that is down does not turn this into a busy loop.
          sleep_unless_stopped(std::chrono::seconds(1), flag);
        }
        continue;
      }
      if (!r.value->has_value()) continue;
      // Counts jobs taken, including those given back below.
      poller->stats().messages_received.fetch_add(1);
      Delivery d = std::move(**r.value);
      if (!flag.is_shutdown_requested() && dispatch(workers.senders, next, d, flag)) continue;
      // Taken during the stop, or no task accepts it: back to its queue.
      if (auto g = poller->transport().give_back(d); !g.ok())
        diag::error(kLoopTarget, "💀 {} не удалось вернуть в {}: {}", d.message.id, d.source_queue, g.error->display());
    }
  }

  // The poller is already gone, and dropping the senders means no further job can be handed over
  // while the tasks are awaited.
  workers.senders.clear();
  const auto limit = std::chrono::seconds(std::min<uint64_t>(cfg.performance.graceful_shutdown_timeout, 86400));
  bool all = workers.tasks->wait_all(limit);
  // Tasks still busy after the limit do not change the exit status.
  if (!all)
    diag::warn(kTarget, "⚠️ {} воркеров не завершились за {}s; выхожу без них", workers.tasks->running(),
               limit.count());
  // A std::thread destroyed while joinable ends the process, so both are joined. The health thread
  // exists only if it was enabled, hence the check.
  beats.join();
  if (health.joinable()) health.join();
  diag::info(kTarget, "👋 gridwell-core service stopped");
  return exit_status;
}

}  // namespace gw::worker
