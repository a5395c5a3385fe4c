// The batching processor's queue and export thread.
#include "tracing/batch_processor.h"

#include <cstdlib>

#include "util/log.h"

namespace gw::tracing {

namespace {
// Buffers finished spans in a bounded queue and exports them in batches from one thread, either
// when a full batch is waiting or when the schedule delay runs out. on_end, run and shutdown share
// the queue and stop state under one mutex, which is released during an export so that ending a
// span does not wait for the collector. Shutdown sets a deadline, lets the thread drain until
// then, and cancels the exporter if the thread has not finished.
int64_t env_positive(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // The whole value must be a positive number: "512" is used, while "5s", "0" and "-1" fall back
  // to the default.
  return (end && *end == '\0' && n > 0) ? n : def;
}
}  // namespace

BatchOptions BatchOptions::FromEnv() {
  BatchOptions o;
  o.max_queue = static_cast<size_t>(env_positive("OTEL_BSP_MAX_QUEUE_SIZE", static_cast<int64_t>(o.max_queue)));
  o.max_batch = static_cast<size_t>(env_positive("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", static_cast<int64_t>(o.max_batch)));
  // A batch larger than the queue could never fill, leaving the timer as the only trigger for an
  // export.
  if (o.max_batch > o.max_queue) o.max_batch = o.max_queue;
  o.schedule_delay = std::chrono::milliseconds(env_positive("OTEL_BSP_SCHEDULE_DELAY", o.schedule_delay.count()));
  o.export_timeout = std::chrono::milliseconds(env_positive("OTEL_BSP_EXPORT_TIMEOUT", o.export_timeout.count()));
  return o;
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : exporter_(std::move(exporter)), opts_(opts) {
  if (opts_.max_queue == 0) opts_.max_queue = 1;
  // With a zero batch size the wait condition would always hold and each pass would take no spans,
  // so the thread would spin.
  if (opts_.max_batch == 0) opts_.max_batch = 1;
  thread_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  (void)shutdown(std::chrono::milliseconds(0));
  if (thread_.joinable()) thread_.join();
}

// Never waits for room: when the queue is full or shutdown has begun, the new span is dropped and
// counted.
void BatchSpanProcessor::on_end(SpanData&& span) {
  std::lock_guard lk(mu_);
  if (stopping_ || queue_.size() >= opts_.max_queue) {
    dropped_.fetch_add(1);
    return;
  }
  queue_.push_back(std::move(span));
  // Smaller amounts wait for the timer, so the thread is not woken for each span.
  if (queue_.size() >= opts_.max_batch) cv_.notify_one();
}

void BatchSpanProcessor::run() {
  std::unique_lock lk(mu_);
  auto next_flush = std::chrono::steady_clock::now() + opts_.schedule_delay;
  while (true) {
    cv_.wait_until(lk, next_flush, [&] { return stopping_ || queue_.size() >= opts_.max_batch; });
    const auto now = std::chrono::steady_clock::now();
    if (stopping_ && (queue_.empty() || now >= stop_deadline_)) break;
    if (queue_.empty() || (!stopping_ && queue_.size() < opts_.max_batch && now < next_flush)) {
      // An idle timeout must move the timer on, or wait_until would return at once on every pass.
      if (now >= next_flush) next_flush = now + opts_.schedule_delay;
      continue;
    }
    std::vector<SpanData> batch;
    size_t n = std::min(queue_.size(), opts_.max_batch);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    auto deadline = now + opts_.export_timeout;
    // An export during shutdown gets whichever deadline comes first, its own or the stop deadline.
    if (stopping_ && stop_deadline_ < deadline) deadline = stop_deadline_;
    lk.unlock();
    Status st = exporter_->export_spans(batch, deadline);
    lk.lock();
    if (st.ok()) {
      exported_.fetch_add(batch.size());
    } else {
      // failed_ counts batches, while dropped_ counts spans; a failed batch is not queued again.
      failed_.fetch_add(1);
      dropped_.fetch_add(batch.size());
      // One line a minute at most: a collector that is down must not flood the log.
      auto t = std::chrono::steady_clock::now();
      if (last_failure_log_ == std::chrono::steady_clock::time_point{} || t - last_failure_log_ >= std::chrono::minutes(1)) {
        last_failure_log_ = t;
        log::printf("[tracing] export failed: {} ({} spans dropped so far)", st.error().message(), dropped_.load());
      }
    }
    next_flush = std::chrono::steady_clock::now() + opts_.schedule_delay;
  }
  // Spans still queued at the stop deadline are counted as dropped.
  dropped_.fetch_add(queue_.size());
  queue_.clear();
  finished_ = true;
  done_cv_.notify_all();
}

// The first call fixes the deadline; a later call ignores its own timeout and waits for the same
// end. The destructor passes 0, so spans still queued are dropped unless an earlier shutdown
// drained them.
Status BatchSpanProcessor::shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!stopping_) {
    stopping_ = true;
    stop_deadline_ = std::chrono::steady_clock::now() + timeout;
    cv_.notify_all();
  }
  bool in_time = done_cv_.wait_until(lk, stop_deadline_, [&] { return finished_; });
  if (!in_time) {
    // The exporter is stuck past the deadline: make it give up so the thread can end.
    exporter_->cancel();
    // Waits without a limit, because the thread still uses this object's members until it
    // finishes.
    done_cv_.wait(lk, [&] { return finished_; });
  }
  lk.unlock();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (!in_time) return make_error("context deadline exceeded");
  return {};
}

}  // namespace gw::tracing
