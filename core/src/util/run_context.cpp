// The run context's counters and the thread's current run.
#include "util/run_context.h"

#include <exception>
#include <string_view>

namespace gw {

namespace {

// Counts a run's work and output bytes and stops the run at its first exceeded limit. A charge
// that passes a limit stores its message under the mutex, sets the stop flag and throws; later
// charges find the flag set and throw the same text. The thread-local pointer names the run being
// served, and RunScope swaps it in and out around a scope.
thread_local RunContextPtr t_current;

constexpr std::string_view kCancelledText = "conversion cancelled: its caller stopped it before it finished";
constexpr uint64_t kMiB = 1024 * 1024;

std::string mib_text(uint64_t bytes) {
  if (bytes == UINT64_MAX) return "unlimited";
  // Rounds up, so 1048577 bytes reads as 2 MiB.
  return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

// A sum past UINT64_MAX comes back as UINT64_MAX, which still exceeds any smaller limit.
uint64_t add_saturating(std::atomic<uint64_t>& counter, uint64_t n) {
  const uint64_t before = counter.fetch_add(n, std::memory_order_relaxed);
  return before > UINT64_MAX - n ? UINT64_MAX : before + n;
}

}  // namespace

void RunContext::fail(std::string message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.empty()) failure_ = std::move(message);
  }
  // The lock is released by now: fail_cancelled() takes the same non-recursive mutex.
  cancel();
  fail_cancelled();
}

void RunContext::fail_cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  throw RunLimitExceeded(failure_.empty() ? std::string(kCancelledText) : failure_);
}

void RunContext::charge_work(uint64_t n) {
  if (cancelled()) fail_cancelled();
  if (add_saturating(work_, n) > limits_.work_bytes) {
    fail("the conversion needs more than its work budget of " + mib_text(limits_.work_bytes) +
         " (core settings limits.work_budget_*): the input expands too much");
  }
}

void RunContext::charge_output(uint64_t n, const std::string& file) {
  if (cancelled()) fail_cancelled();
  if (add_saturating(output_, n) > limits_.output_bytes) {
    fail("output file " + file + " takes the conversion past its output limit of " + mib_text(limits_.output_bytes) +
         " (core setting limits.max_output_mb)");
  }
}

RunContext* current_run() { return t_current.get(); }
RunContextPtr current_run_shared() { return t_current; }

RunScope::RunScope(RunContextPtr ctx) : previous_(std::move(t_current)) { t_current = std::move(ctx); }
RunScope::~RunScope() { t_current = std::move(previous_); }

WorkMeter::~WorkMeter() {
  if (ctx_ == nullptr || pending_ == 0 || std::uncaught_exceptions() > 0) return;
  try {
    // Destructors are noexcept by default, so a throw from here must not get out.
    flush();
  } catch (const RunLimitExceeded&) {
    // Already past the budget: the run notices at its next charge.
  }
}

void WorkMeter::flush() {
  if (ctx_ == nullptr) return;
  const uint64_t n = pending_;
  // Cleared before the charge, which may throw, so the destructor cannot charge this batch again.
  pending_ = 0;
  ctx_->charge_work(n);
}

}  // namespace gw
