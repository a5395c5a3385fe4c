/*
 * Counts finished jobs in process-wide atomics and formats them as Prometheus text. A finished job
 * updates several atomics one after another, so a render running at the same moment can show it in
 * one series and not yet in the next. Queue lengths are keyed by name and therefore sit in a map
 * behind a mutex, which the per-job path does not take.
 */
#include "worker/metrics.h"

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace gw::worker::metrics {
namespace {

// Upper bounds in seconds, ascending. kBucketLabels and bucket_counts use the same index, so a new
// bound needs a change in all three.
constexpr std::array<double, 10> kBuckets = {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
constexpr std::array<const char*, 10> kBucketLabels = {"0.1", "0.5", "1", "2.5", "5", "10", "30", "60", "120", "300"};

std::atomic<uint64_t> processed_jobs{0};
std::atomic<uint64_t> failed_jobs{0};
// Whole milliseconds, so a plain integer fetch_add is enough; 0.0129 s adds 12.
std::atomic<uint64_t> duration_sum_ms{0};
std::array<std::atomic<uint64_t>, 10> bucket_counts{};

struct QueueLengths {
  std::mutex mu;
  std::unordered_map<std::string, uint64_t> lengths;
};
QueueLengths& queue_lengths() {
  // Built on first use, which the language makes thread-safe.
  static QueueLengths q;
  return q;
}

}  // namespace

std::atomic<uint64_t> active_jobs{0};
std::atomic<uint64_t> connected_tasks{0};
std::atomic<uint64_t> expected_tasks{0};

// The caller must have added the job to active_jobs before; the counter is unsigned and would wrap
// below zero.
void record_job_finished(bool success, double seconds) {
  active_jobs.fetch_sub(1);
  (success ? processed_jobs : failed_jobs).fetch_add(1);
  double ms = seconds * 1000.0;
  uint64_t add = 0;
  // Casting NaN, a negative or a too large double to uint64_t is undefined, so these are sorted
  // out first.
  if (std::isnan(ms) || ms <= 0) add = 0;
  else if (ms >= 18446744073709551616.0) add = UINT64_MAX;
  else add = static_cast<uint64_t>(ms);
  duration_sum_ms.fetch_add(add);
  // Buckets are cumulative: 7 s counts under 10, 30, 60, 120 and 300, while 400 s shows up only in
  // +Inf.
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) bucket_counts[i].fetch_add(1);
}

void set_queue_length(const std::string& queue, uint64_t length) {
  auto& q = queue_lengths();
  std::lock_guard lk(q.mu);
  q.lengths[queue] = length;
}

std::string render_prometheus() {
  std::string out;
  out.reserve(2048);
  // Read once, so that the +Inf bucket and _count agree with both job totals in the same output.
  const uint64_t processed = processed_jobs.load();
  const uint64_t failed = failed_jobs.load();
  out += "# HELP gridwell_core_active_jobs Number of files currently being processed\n";
  out += "# TYPE gridwell_core_active_jobs gauge\n";
  out += fmt::format("gridwell_core_active_jobs {}\n\n", active_jobs.load());
  out += "# HELP gridwell_core_processed_jobs_total Total number of successfully processed jobs\n";
  out += "# TYPE gridwell_core_processed_jobs_total counter\n";
  out += fmt::format("gridwell_core_processed_jobs_total {}\n\n", processed);
  out += "# HELP gridwell_core_failed_jobs_total Total number of failed jobs\n";
  out += "# TYPE gridwell_core_failed_jobs_total counter\n";
  out += fmt::format("gridwell_core_failed_jobs_total {}\n\n", failed);
  out += "# HELP gridwell_core_processing_duration_seconds Time spent processing files\n";
  out += "# TYPE gridwell_core_processing_duration_seconds histogram\n";
  for (size_t i = 0; i < kBuckets.size(); ++i)
    out += fmt::format("gridwell_core_processing_duration_seconds_bucket{{le=\"{}\"}} {}\n", kBucketLabels[i],
                       bucket_counts[i].load());
  out += fmt::format("gridwell_core_processing_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", processed + failed);
  out += fmt::format("gridwell_core_processing_duration_seconds_sum {:.3f}\n",
                     static_cast<double>(duration_sum_ms.load()) / 1000.0);
  out += fmt::format("gridwell_core_processing_duration_seconds_count {}\n\n", processed + failed);
  out += "# HELP gridwell_core_queue_length Current number of messages in Redis queue\n";
  out += "# TYPE gridwell_core_queue_length gauge\n";
  {
    auto& q = queue_lengths();
    std::lock_guard lk(q.mu);
    if (q.lengths.empty()) out += "# (queue lengths not yet collected)\n";
    for (const auto& [name, n] : q.lengths) out += fmt::format("gridwell_core_queue_length{{queue=\"{}\"}} {}\n", name, n);
  }
  out += "\n";
  return out;
}

double unix_timestamp_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  double s = std::chrono::duration<double>(d).count();
  return s < 0 ? 0 : s;
}

}  // namespace gw::worker::metrics
