// Batching between ended spans and an exporter. on_end only appends to a bounded queue under a
// short lock and never waits: when the queue is full (the collector is down or slow) the span is
// dropped and counted, so requests are never slowed or failed by export. One background thread
// exports batches when a batch is full or the schedule delay has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tracing/span.h"
#include "base/result.h"

namespace gw::tracing {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch, giving up at `deadline`.
  virtual Status export_spans(const std::vector<SpanData>& batch, std::chrono::steady_clock::time_point deadline) = 0;
  // Makes a running export_spans return soon (shutdown).
  virtual void cancel() {}
};

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};

  // The defaults, replaced by OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_MAX_EXPORT_BATCH_SIZE,
  // OTEL_BSP_SCHEDULE_DELAY and OTEL_BSP_EXPORT_TIMEOUT (milliseconds) when they hold positive numbers.
  static BatchOptions FromEnv();
};

class BatchSpanProcessor : public SpanSink {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts);
  ~BatchSpanProcessor() override;

  void on_end(SpanData&& span) override;
  // Exports what is queued and stops the thread, within `timeout`. Spans that end afterwards are
  // dropped. An error when the deadline passed first ("context deadline exceeded").
  Status shutdown(std::chrono::milliseconds timeout);

  uint64_t dropped() const { return dropped_.load(); }
  uint64_t exported() const { return exported_.load(); }
  uint64_t failed_exports() const { return failed_.load(); }

 private:
  void run();

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<SpanData> queue_;
  bool stopping_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point stop_deadline_{};
  std::atomic<uint64_t> dropped_{0}, exported_{0}, failed_{0};
  std::chrono::steady_clock::time_point last_failure_log_{};
  std::thread thread_;
};

}  // namespace gw::tracing
