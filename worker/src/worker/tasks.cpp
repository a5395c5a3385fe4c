#include "worker/tasks.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/path/confine.h"
#include "ffi/driver.h"
#include "logging/diag_log.h"
#include "pipeline/writer_pool.h"
#include "worker/metrics.h"
#include "worker/service.h"

namespace gw::worker {
namespace {

constexpr std::string_view kTarget = "gridwell_core::modes::service::worker";
constexpr std::string_view kLoopTarget = "gridwell_core::modes::service::redis_loop";
using Clock = std::chrono::steady_clock;
constexpr uint64_t kNoDeadlineSecs = 100ull * 366 * 86400;
using queue::QueueMessage;

struct Outcome {
  enum class Form { Report, ErrorAnswer, AbnormalEnd } form;
  std::string text;
};

void run_conversion_job(Sender<Outcome> tx, std::string config, std::string staging_dir, ZipResultMode zip_mode,
                        std::string input_path, std::string output_dir, std::shared_ptr<ComputePool> pool,
                        std::shared_ptr<WriterPool> writers, CancelFlag cancel) {
  Outcome out{Outcome::Form::AbnormalEnd, ""};
  try {
    ConvertOptions opts = ConvertOptions::make(std::move(config))
                              .set_storage(zip_mode, staging_dir.empty() ? std::string(kDefaultStagingDir)
                                                                         : staging_dir);
    opts.cancel = std::move(cancel);
    opts.executor = pool->executor;
    CoreOutcome r = core_execute(opts, std::move(input_path), std::move(output_dir), writers.get());
    out = Outcome{r.kind == CoreOutcome::Kind::Report ? Outcome::Form::Report : Outcome::Form::ErrorAnswer,
                  std::move(r.json)};
  } catch (...) {
    out = Outcome{Outcome::Form::AbnormalEnd, ""};
  }
  (void)tx.try_send(out);  // dropped when the loop no longer waits
}

void give_back(Transport& transport, const Delivery& d, size_t worker_number) {
  auto r = transport.give_back(d);
  if (r.ok())
    diag::info(kTarget, "↩️ Worker {}: {} возвращено в {}", worker_number, d.message.id, d.source_queue);
  else
    diag::error(kTarget, "💀 Worker {}: {} не удалось вернуть в {}: {}", worker_number, d.message.id, d.source_queue,
                r.error->display());
}

void finish(Transport& transport, const Delivery& d) {
  if (auto f = transport.finish(d); !f.ok())
    diag::warn(kTarget, "⚠️ {}: брокер не подтвердил завершение ({}), задание может прийти повторно", d.message.id,
               f.error->display());
}

QueueMessage failed_copy(const QueueMessage& m, std::string text) {
  QueueMessage finished = m;
  finished.status = queue::MessageStatus::Failed;
  finished.error = std::move(text);
  finished.result.reset();
  finished.processed_at = queue::Timestamp::now();
  return finished;
}

}  // namespace

TaskGroup::~TaskGroup() {
  for (auto& t : threads_)
    if (t.joinable()) t.detach();
}

void TaskGroup::add(std::function<void()> body) {
  std::lock_guard lk(state_->mu);
  ++state_->running;
  threads_.emplace_back([state = state_, body = std::move(body)] {
    body();
    std::lock_guard lk2(state->mu);
    --state->running;
    state->cv.notify_all();
  });
}

bool TaskGroup::wait_all(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  bool all = state_->cv.wait_for(lk, limit, [&] { return state_->running == 0; });
  lk.unlock();
  if (all)
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  return all;
}

size_t TaskGroup::running() {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

bool path_allowed(const std::string& path, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  for (const auto& root : allowed) {
    if (!root.empty() && paths::confine_path(root, path, paths::Confine::StrictlyBelow).ok()) return true;
  }
  return false;
}

std::string abandoned_job_text(uint64_t deliveries) {
  return "Job abandoned after " + std::to_string(deliveries) +
         " deliveries: every worker that took it stopped before answering";
}

std::string expired_job_text(uint64_t timeout_secs) {
  return "Job deadline of " + std::to_string(timeout_secs) + "s passed before a worker could start it";
}

bool deadline_passed(const QueueMessage& m, const queue::Timestamp& now) {
  // Only a waiting requester gives up at the deadline; an asynchronous job is wanted however long
  // it waited in the queue.
  if (m.processing_mode != queue::ProcessingMode::Sync) return false;
  if (m.timeout_secs == 0 || m.timeout_secs > kNoDeadlineSecs || m.created_at.secs == queue::Timestamp::kYearOne)
    return false;
  return queue::Timestamp{m.created_at.secs + static_cast<int64_t>(m.timeout_secs), m.created_at.nanos} < now;
}

bool publish_outcome(const ServiceConfig& cfg, Transport& transport, const Delivery& d, const std::string& target,
                     const QueueMessage& finished, const ShutdownFlag& flag) {
  const QueueMessage& m = d.message;
  // 0 attempts would drop the result without a trace: at least one attempt, then the dead letters.
  const uint32_t max = std::max<uint32_t>(1, cfg.performance.max_retries);
  uint32_t refused = 0;
  auto pause = std::chrono::milliseconds(1000);
  for (;;) {
    auto p = transport.publish_result(target, finished);
    if (p.ok()) {
      diag::info(kTarget, "✅ {} опубликован", m.id);
      return true;
    }
    if (p.error->kind == TransportError::Kind::Other) {
      // The broker answers but refuses this result: asking for ever would not help.
      ++refused;
      if (refused >= max) {
        diag::error(kTarget, "❌ Publish failed после {} попыток: {}", refused, p.error->display());
        const std::string dlq = queue::dlq_queue(m, cfg.queues.queue_dlq);
        auto dl = transport.send_to_dlq(dlq, finished, "Publish: " + p.error->display());
        if (dl.ok()) return true;
        diag::error(kTarget, "💀 {} не опубликован ни в out, ни в DLQ: {}; задание останется у брокера", m.id,
                    dl.error->display());
        return false;
      }
      const int secs = refused >= 2 ? 4 : 2;
      diag::warn(kTarget, "⏳ Повтор публикации через {}s (попытка {}/{})", secs, refused, max);
      sleep_unless_stopped(std::chrono::seconds(secs), flag);
      continue;
    }
    // The broker is away: the result is kept (the output is on disk) and offered again until it
    // is back. A stop ends the attempts; the job then stays with the broker and comes again.
    if (flag.is_shutdown_requested()) {
      diag::error(kTarget, "❌ {} не опубликован до остановки: {}; брокер выдаст задание повторно", m.id,
                  p.error->display());
      return false;
    }
    diag::warn(kTarget, "⏳ Брокер недоступен ({}), повтор публикации {} через {} ms", p.error->display(), m.id,
               pause.count());
    sleep_unless_stopped(pause, flag);
    (void)transport.keep(d);
    pause = std::min(pause * 2, std::chrono::milliseconds(10000));
  }
}

void process_delivery(const ServiceConfig& cfg, const Delivery& d, std::shared_ptr<ComputePool> pool,
                      const ShutdownFlag& flag, Transport& transport, size_t worker_number,
                      const std::shared_ptr<WriterPool>& writers) {
  const QueueMessage& m = d.message;
  const std::string target = queue::result_queue(m, cfg.queues.queue_out);
  const uint64_t max_deliveries = uint64_t{std::max<uint32_t>(1, cfg.performance.max_retries)} + 1;
  if (d.deliveries > max_deliveries || deadline_passed(m, queue::Timestamp::now())) {
    // No conversion: a job that took its workers down each time, or one whose requester was told
    // long ago that it timed out.
    const bool abandoned = d.deliveries > max_deliveries;
    std::string text = abandoned ? abandoned_job_text(d.deliveries - 1) : expired_job_text(m.timeout_secs);
    diag::error(kTarget, "⛔ {}: {}", m.id, text);
    QueueMessage failed = failed_copy(m, text);
    bool ok = publish_outcome(cfg, transport, d, target, failed, flag);
    if (abandoned) {
      if (auto dl = transport.send_to_dlq(queue::dlq_queue(m, cfg.queues.queue_dlq), m, text); !dl.ok())
        diag::error(kTarget, "💀 {}: не удалось отправить в DLQ: {}", m.id, dl.error->display());
    }
    if (ok) finish(transport, d);
    return;
  }
  auto claimed = transport.claim(m);
  if (!claimed.ok()) {
    // Taking the job already made it ours; the claim only guards against a copy of it.
    diag::error(kTarget, "❌ Claim failed {}: {}", m.id, claimed.error->display());
  } else if (!*claimed.value) {
    diag::warn(kTarget, "⚠️ {} уже в обработке", m.id);
    finish(transport, d);
    return;
  }
  diag::info(kTarget, "⚙️ Worker {}: Обработка {}", worker_number, m.id);
  const auto started = Clock::now();
  metrics::active_jobs.fetch_add(1);
  const uint64_t limit_secs = std::max<uint64_t>(1, cfg.performance.processing_timeout);

  bool success = false;
  std::string text;
  const auto& allowed = cfg.storage.allowed_dirs;
  if (!path_allowed(m.input_path, allowed) || !path_allowed(m.output_dir, allowed)) {
    diag::error(kTarget, "⛔ {}: путь вне разрешённых каталогов (input={}, output={})", m.id, m.input_path,
                m.output_dir);
    text = error_answer("Path outside the allowed directories");
  } else {
    auto [otx, orx] = make_channel<Outcome>(1);
    // Set when the time limit passes: the conversion stops at its next checkpoint instead of running on.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread(run_conversion_job, std::move(otx), m.config, cfg.storage.staging_dir, cfg.storage.zip_result,
                  m.input_path, m.output_dir, pool, writers, cancel)
          .detach();
    } catch (const std::system_error& e) {
      // No thread to run it: the job fails like one whose thread ended without an answer.
      diag::error(kTarget, "💥 Не удалось запустить поток конвертации для {}: {}", m.id, e.what());
    }
    const auto wait_from = Clock::now();
    // A limit beyond any real run (over a century) is waited for without a deadline.
    // The hold on the job is renewed while it converts, so that no clean-up hands it to another
    // worker; a worker that dies stops renewing it.
    const auto renew_every = std::chrono::milliseconds(
        std::max<uint64_t>(1000, std::min<uint64_t>(cfg.queues.visibility_timeout_secs, 86400) * 1000 / 3));
    const auto limit_at = limit_secs > kNoDeadlineSecs ? Clock::time_point::max()
                                                       : wait_from + std::chrono::seconds(limit_secs);
    Received<Outcome> r = orx.recv_until(std::min(limit_at, Clock::now() + renew_every));
    while (!r.ok() && r.status == RecvStatus::Empty && Clock::now() < limit_at) {
      if (auto k = transport.keep(d); !k.ok())
        diag::warn(kTarget, "⚠️ {}: не удалось продлить удержание: {}", m.id, k.error->display());
      r = orx.recv_until(std::min(limit_at, Clock::now() + renew_every));
    }
    if (r.ok()) {
      switch (r.value->form) {
        case Outcome::Form::Report:
          success = true;
          text = std::move(r.value->text);
          break;
        case Outcome::Form::ErrorAnswer:
          text = std::move(r.value->text);
          break;
        case Outcome::Form::AbnormalEnd:
          diag::error(kTarget, "💥 Паника в OneCEngine для сообщения {}", m.id);
          text = "Worker panic during core_execute";
          break;
      }
    } else if (r.status == RecvStatus::Empty) {
      cancel->store(true, std::memory_order_release);
      diag::error(kTarget, "⏳ Таймаут обработки сообщения {}", m.id);
      text = "Processing timed out after " + std::to_string(limit_secs) + "s";
    } else {
      diag::error(kTarget, "💥 Ошибка ожидания результата для {}: {}", m.id, "Disconnected");
      text = "Receive error: Disconnected";
    }
  }
  metrics::record_job_finished(success, std::chrono::duration<double>(Clock::now() - started).count());

  QueueMessage finished = m;
  finished.status = success ? queue::MessageStatus::Completed : queue::MessageStatus::Failed;
  if (success) {
    finished.result = text;
    finished.error.reset();
  } else {
    finished.error = text;
    finished.result.reset();
  }
  finished.processed_at = queue::Timestamp::now();

  // A finished job is published even when a stop was asked for: dropping it would lose a result
  // that the sender is waiting for. Only once the broker has it is the job let go.
  if (publish_outcome(cfg, transport, d, target, finished, flag)) finish(transport, d);
  else diag::error(kTarget, "❌ Не удалось опубликовать {}", m.id);
  if (auto rel = transport.release_claim(m); !rel.ok())
    diag::warn(kTarget, "⚠️ OBS-0002: не удалось снять заявку для {}: {} — возможно повторное получение задания",
               m.id, rel.error->display());
}

void process_messages(const ServiceConfig& cfg, std::shared_ptr<ComputePool> pool, ShutdownFlag flag,
                      Transport& transport, size_t worker_number, PollerStats& stats) {
  std::shared_ptr<WriterPool> writers = WriterPool::from_config();
  diag::info(kTarget, "✅ Worker {}: writer pool ready ({} workers, queue size {})", worker_number,
             writers->worker_count(), writers->queue_capacity());
  bool connected = true;
  metrics::connected_tasks.fetch_add(1);
  // Short waits keep a stop prompt; the transports poll within them.
  const auto wait = std::chrono::seconds(1);
  while (!flag.is_shutdown_requested()) {
    // Only a free task asks for a job, and it asks for one.
    auto r = transport.receive(wait);
    stats.total_polls.fetch_add(1);
    if (!r.ok()) {
      if (r.error->kind == TransportError::Kind::Parse) {
        stats.parse_errors.fetch_add(1);
        continue;
      }
      if (r.error->kind == TransportError::Kind::Unavailable && connected) {
        connected = false;
        metrics::connected_tasks.fetch_sub(1);
      }
      diag::warn(kLoopTarget, "⚠️ Worker {}: {}", worker_number, r.error->display());
      sleep_unless_stopped(std::chrono::seconds(1), flag);
      continue;
    }
    if (!connected) {
      connected = true;
      metrics::connected_tasks.fetch_add(1);
      diag::info(kLoopTarget, "✅ Worker {}: брокер снова доступен", worker_number);
    }
    if (!r.value->has_value()) continue;
    stats.messages_received.fetch_add(1);
    const Delivery& d = **r.value;
    if (flag.is_shutdown_requested()) {
      // Nobody works on it here any more: back to its queue for the next worker.
      give_back(transport, d, worker_number);
      break;
    }
    process_delivery(cfg, d, pool, flag, transport, worker_number, writers);
  }
  if (connected) metrics::connected_tasks.fetch_sub(1);
  diag::info(kTarget, "🔧 Worker {} exit", worker_number);
}

std::unique_ptr<TaskGroup> spawn_workers(std::shared_ptr<ComputePool> pool, const ServiceConfig& cfg, ShutdownFlag flag,
                                         std::shared_ptr<PollerStats> stats) {
  const size_t n = worker_count(cfg.performance);
  diag::info(kTarget, "🚀 Запуск {} воркеров", n);
  auto tasks = std::make_unique<TaskGroup>();
  for (size_t i = 0; i < n; ++i) {
    tasks->add([cfg, pool, flag, stats, i]() mutable {
      diag::set_thread_name("Worker " + std::to_string(i));
      diag::info(kTarget, "🔧 Worker {} запущен", i);
      auto pause = std::chrono::milliseconds(500);
      while (!flag.is_shutdown_requested()) {
        auto transport = build_transport(cfg);
        if (transport.ok()) {
          process_messages(cfg, pool, flag, **transport, i, *stats);
          break;
        }
        if (is_configuration_error(transport.error().message())) {
          // Waiting will not mend it: the task ends, and with no task left the service stops.
          diag::error(kTarget, "❌ Worker {}: {}", i, transport.error().message());
          break;
        }
        diag::error(kTarget, "❌ Worker {}: транспорт недоступен: {} (повтор через {} ms)", i,
                    transport.error().message(), pause.count());
        sleep_unless_stopped(pause, flag);
        pause = std::min(pause * 2, std::chrono::milliseconds(5000));
      }
      diag::info(kTarget, "🔧 Worker {} завершён", i);
    });
  }
  return tasks;
}

}  // namespace gw::worker
