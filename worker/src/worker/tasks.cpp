#include "worker/tasks.h"

#include <filesystem>
#include <system_error>

#include "base/path/confine.h"
#include "ffi/driver.h"
#include "logging/diag_log.h"
#include "pipeline/writer_pool.h"
#include "worker/metrics.h"

namespace gw::worker {
namespace {

constexpr std::string_view kTarget = "gridwell_core::modes::service::worker";
using Clock = std::chrono::steady_clock;
constexpr uint64_t kNoDeadlineSecs = 100ull * 366 * 86400;
using queue::QueueMessage;

struct Outcome {
  enum class Form { Report, ErrorAnswer, AbnormalEnd } form;
  std::string text;
};

void run_conversion_job(Sender<Outcome> tx, std::string config, std::string staging_dir, ZipResultMode zip_mode,
                        std::string input_path, std::string output_dir, std::shared_ptr<ComputePool> pool,
                        std::shared_ptr<WriterPool> writers) {
  Outcome out{Outcome::Form::AbnormalEnd, ""};
  pool->arena.execute([&] {
    try {
      ConvertOptions opts = ConvertOptions::make(std::move(config))
                                .set_storage(zip_mode, staging_dir.empty() ? std::string(kDefaultStagingDir)
                                                                           : staging_dir);
      CoreOutcome r = core_execute(opts, std::move(input_path), std::move(output_dir), writers.get());
      out = Outcome{r.kind == CoreOutcome::Kind::Report ? Outcome::Form::Report : Outcome::Form::ErrorAnswer,
                    std::move(r.json)};
    } catch (...) {
      out = Outcome{Outcome::Form::AbnormalEnd, ""};
    }
  });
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

void process_messages(const ServiceConfig& cfg, Receiver<Delivery> rx, std::shared_ptr<ComputePool> pool,
                      ShutdownFlag flag, Transport& transport, size_t worker_number) {
  std::shared_ptr<WriterPool> writers = WriterPool::from_config();
  diag::info(kTarget, "✅ Worker {}: writer pool ready ({} workers, queue size {})", worker_number,
             writers->worker_count(), writers->queue_capacity());
  for (;;) {
    auto got = rx.recv();
    if (!got.ok()) break;
    Delivery d = std::move(*got.value);
    const QueueMessage& m = d.message;
    if (flag.is_shutdown_requested()) {
      // Nobody works on it here any more: back to its queue for the next worker.
      give_back(transport, d, worker_number);
      continue;
    }
    auto claimed = transport.claim(m);
    if (!claimed.ok()) {
      diag::error(kTarget, "❌ Claim failed {}: {}", m.id, claimed.error->display());
      continue;
    }
    if (!*claimed.value) {
      diag::warn(kTarget, "⚠️ {} уже в обработке", m.id);
      continue;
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
      try {
        std::thread(run_conversion_job, std::move(otx), m.config, cfg.storage.staging_dir, cfg.storage.zip_result,
                    m.input_path, m.output_dir, pool, writers)
            .detach();
      } catch (const std::system_error& e) {
        // No thread to run it: the job fails like one whose thread ended without an answer.
        diag::error(kTarget, "💥 Не удалось запустить поток конвертации для {}: {}", m.id, e.what());
      }
      const auto wait_from = Clock::now();
      // A limit beyond any real run (over a century) is waited for without a deadline.
      Received<Outcome> r = limit_secs > kNoDeadlineSecs ? orx.recv()
                                                         : orx.recv_until(wait_from + std::chrono::seconds(limit_secs));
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
    const std::string target = queue::result_queue(m, cfg.queues.queue_out);

    if (auto rel = transport.release_claim(m); !rel.ok())
      diag::warn(kTarget, "⚠️ OBS-0002: не удалось снять заявку для {}: {} — возможно повторное получение задания",
                 m.id, rel.error->display());

    // A finished job is published even when a stop was asked for (only the pauses between attempts
    // are cut short): dropping it would lose a result that the sender is waiting for.
    bool published = false;
    // 0 attempts would drop the result without a trace: at least one attempt, then the dead letters.
    const uint32_t max = std::max<uint32_t>(1, cfg.performance.max_retries);
    for (uint32_t n = 0; n < max;) {
      auto p = transport.publish_result(target, finished);
      if (p.ok()) {
        published = true;
        diag::info(kTarget, "✅ {} опубликован", m.id);
        break;
      }
      ++n;
      if (n >= max) {
        diag::error(kTarget, "❌ Publish failed после {} попыток: {}", n, p.error->display());
        const std::string dlq = queue::dlq_queue(m, cfg.queues.queue_dlq);
        auto dl = transport.send_to_dlq(dlq, finished, "Publish: " + p.error->display());
        if (!dl.ok())
          diag::error(kTarget, "💀 OBS-0002: задание {} ПОТЕРЯНО — не опубликовано ни в out, ни в DLQ: {}", m.id,
                      dl.error->display());
        break;
      }
      const int secs = n >= 2 ? 4 : 2;
      diag::warn(kTarget, "⏳ Повтор публикации через {}s (попытка {}/{})", secs, n, max);
      sleep_unless_stopped(std::chrono::seconds(secs), flag);
    }
    if (!published) diag::error(kTarget, "❌ Не удалось опубликовать {}", m.id);
  }
  diag::info(kTarget, "🔧 Worker {} exit", worker_number);
}

SpawnedWorkers spawn_workers(std::shared_ptr<ComputePool> pool, const ServiceConfig& cfg, ShutdownFlag flag) {
  const size_t n = worker_count(cfg.performance);
  diag::info(kTarget, "🚀 Запуск {} воркеров", n);
  SpawnedWorkers out;
  out.tasks = std::make_unique<TaskGroup>();
  out.senders.reserve(n);
  const size_t capacity = std::max<size_t>(1, cfg.performance.channel_size / std::max<size_t>(1, n));
  for (size_t i = 0; i < n; ++i) {
    auto [tx, rx] = make_channel<Delivery>(capacity);
    out.tasks->add([cfg, rx = std::move(rx), pool, flag, i]() mutable {
      diag::set_thread_name("Worker " + std::to_string(i));
      diag::info(kTarget, "🔧 Worker {} запущен", i);
      auto transport = build_transport(cfg);
      if (!transport.ok()) {
        diag::error(kTarget, "❌ Worker {}: транспорт недоступен: {}", i, transport.error().message());
        rx.reset();
        return;
      }
      process_messages(cfg, std::move(rx), pool, flag, **transport, i);
      diag::info(kTarget, "🔧 Worker {} завершён", i);
    });
    out.senders.push_back(std::move(tx));
  }
  return out;
}

}  // namespace gw::worker
