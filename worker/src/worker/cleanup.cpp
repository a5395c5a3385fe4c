/*
 * Recovers jobs whose lease ran out and closes those delivered too often. run_pending_cleanup owns
 * a Redis connection and calls cleanup_pending_once at intervals; a pass lets RedisJobs sweep the
 * pending list, then sends every abandoned payload through fail_abandoned. A payload is forgotten
 * only after that function returns true, so a worker dying in between leaves a repeat rather than
 * a lost job.
 */
#include "worker/cleanup.h"

#include <thread>

#include "logging/diag_log.h"
#include "worker/tasks.h"
#include "worker/transport.h"

namespace gw::worker {
namespace {

constexpr std::string_view kTarget = "gridwell_core::cleanup";
using Clock = std::chrono::steady_clock;

// The failed result and the dead letter of an abandoned job; true when both are stored.
bool fail_abandoned(const ServiceConfig& cfg, queue::RedisClient& client, const std::string& payload,
                    uint64_t deliveries) {
  auto parsed = queue::parse_message(payload);
  const std::string text = abandoned_job_text(deliveries);
  // An unreadable payload names no requester, so no result is published; the raw text goes to the
  // default dead-letter queue.
  if (!parsed.ok()) {
    auto r = client.command({"LPUSH", cfg.queues.queue_dlq, payload});
    return r.ok();
  }
  const queue::QueueMessage& m = *parsed;
  queue::QueueMessage failed = dead_letter_copy(m, text);
  // The result goes out before the dead letter: if it cannot be published, nothing has been stored
  // yet and the job is not forgotten.
  auto out = client.command({"LPUSH", queue::result_queue(m, cfg.queues.queue_out), queue::to_worker_json(failed)});
  if (!out.ok()) {
    diag::warn(kTarget, "⚠️ {}: результат об отказе не опубликован: {}", m.id, out.error().message());
    return false;
  }
  auto dl = client.command({"LPUSH", queue::dlq_queue(m, cfg.queues.queue_dlq), queue::to_worker_json(failed)});
  // Still counts as done, since the requester already has the result and a repeat would publish it
  // twice.
  if (!dl.ok()) diag::warn(kTarget, "⚠️ {}: не удалось отправить в DLQ: {}", m.id, dl.error().message());
  diag::error(kTarget, "💀 {}: {}", m.id, text);
  return true;
}

}  // namespace

Result<CleanupPass> cleanup_pending_once(const ServiceConfig& cfg, queue::RedisClient& client,
                                         queue::RedisJobs& jobs, bool leftovers) {
  // With max_retries = 3 the limit is 4 deliveries; 0 counts as 1 and gives 2. Widening to 64 bits
  // first keeps the + 1 from wrapping.
  const uint64_t max_deliveries = uint64_t{std::max<uint32_t>(1, cfg.performance.max_retries)} + 1;
  const size_t batch = std::max<size_t>(1, cfg.queues.cleanup_batch_size);
  CleanupPass pass;
  std::vector<std::string> abandoned;
  if (leftovers) {
    // Jobs another sweeper took off the pending list but did not get to fail (it died).
    auto left = jobs.abandoned(batch);
    if (!left.ok()) return left.error();
    abandoned = std::move(left.value());
  }
  std::vector<std::string> sources = input_queues(cfg.queues);
  // The default settings give "excel:in"; with use_fallback_queue off it is the last of the input
  // queues, or empty when there are none.
  const std::string fallback = cfg.queues.use_fallback_queue && !cfg.queues.queue_in.empty()
                                   ? cfg.queues.queue_in
                                   : (sources.empty() ? std::string() : sources.back());
  // The bounds of one second and one year keep 0 out and let the unsigned setting fit the signed
  // seconds count.
  auto orphan = std::chrono::seconds(std::clamp<uint64_t>(cfg.queues.pending_message_ttl_secs, 1, 86400 * 365));
  auto swept = jobs.sweep(max_deliveries, batch, orphan, fallback);
  if (!swept.ok()) return swept.error();
  pass.returned = swept->returned;
  for (auto& p : swept->abandoned) abandoned.push_back(std::move(p));
  for (const auto& p : abandoned) {
    if (!fail_abandoned(cfg, client, p, max_deliveries)) continue;  // the next pass tries it again
    (void)jobs.forget_abandoned(p);
    ++pass.failed;
  }
  if (pass.returned > 0)
    diag::warn(kTarget, "↩️ {} заданий с истёкшей арендой возвращено в очередь", pass.returned);
  return pass;
}

void run_pending_cleanup(const ServiceConfig& cfg, const RedisConfig& r, ShutdownFlag flag) {
  if (cfg.queues.cleanup_interval_secs == 0) {
    diag::warn(kTarget, "⚠️ cleanup_interval_secs = 0: задания упавших воркеров не возвращаются в очередь");
    return;
  }
  const queue::RedisAddress addr = redis_address(r);
  queue::ConnectOptions opts;
  opts.connect_timeout = std::chrono::seconds(std::clamp<uint64_t>(r.connection_timeout, 1, 60));
  opts.command_timeout = opts.connect_timeout;
  opts.max_idle_connections = 1;
  queue::RedisClient client(addr, opts);
  queue::RedisJobs jobs(client, cfg.queues.queue_pending);
  const auto interval = std::chrono::seconds(std::min<uint64_t>(cfg.queues.cleanup_interval_secs, 86400));
  bool leftovers = true;
  while (!flag.is_shutdown_requested()) {
    auto pass = cleanup_pending_once(cfg, client, jobs, leftovers);
    // Leftovers are asked for until one pass succeeds, so an unreachable Redis at start does not
    // skip them.
    if (pass.ok()) leftovers = false;
    else diag::warn(kTarget, "⚠️ Очистка pending: {}", pass.error().message());
    // The wait is cut into slices of at most 100 ms so that a shutdown does not have to sit out
    // the whole interval.
    auto until = Clock::now() + interval;
    while (Clock::now() < until && !flag.is_shutdown_requested())
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
  }
}

}  // namespace gw::worker
