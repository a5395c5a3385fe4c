// One conversion's own context: the work budget every stage charges as values materialise (cell
// texts, column texts, expression results, writer output), counted in bytes across all sheets of
// the file, the cancellation flag, and the executor every parallel step of the run uses
// (util/executor.h). Built once per run by the driver and made the current context of the calling
// thread; the threads and parallel loops a run starts take it over with RunScope, so a stage deep
// inside a reader charges the run it serves, and draws helpers from its executor, without either
// being passed through every call.
//
// A charge past a limit throws RunLimitExceeded, whose text names the limit; the pipeline's catch
// paths turn it into the run's error. Code outside any run (tests, tools) charges nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <utility>

namespace gw {

// A run exceeded one of its limits or was cancelled; what() is the message for the report.
class RunLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stop request shared by a run and whoever may end it early (a caller's time limit): setting it
// makes the run's next checkpoint or charge throw.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct RunLimits {
  uint64_t work_bytes = UINT64_MAX;    // values materialised by the whole run
  uint64_t output_bytes = UINT64_MAX;  // bytes of every output file together
};

class Executor;

class RunContext {
 public:
  // `stop` (null: a flag of its own) is the flag cancel() sets and every checkpoint reads;
  // `executor` (null: the process's default one) runs the run's parallel work.
  explicit RunContext(RunLimits limits, CancelFlag stop = nullptr, std::shared_ptr<Executor> executor = nullptr)
      : limits_(limits), stop_(stop ? std::move(stop) : std::make_shared<std::atomic<bool>>(false)),
        executor_(std::move(executor)) {}

  const RunLimits& limits() const { return limits_; }
  Executor* executor() const { return executor_.get(); }
  uint64_t work_used() const { return work_.load(std::memory_order_relaxed); }
  uint64_t output_used() const { return output_.load(std::memory_order_relaxed); }

  // Adds n bytes of materialised values; throws once the run's total passes its budget.
  void charge_work(uint64_t n);
  // Adds n bytes written to the output file `file`; throws once the run's output passes its limit.
  void charge_output(uint64_t n, const std::string& file);

  // Stops the run: every later charge throws, with the text of the limit that was passed if any.
  void cancel() { stop_->store(true, std::memory_order_release); }
  bool cancelled() const { return stop_->load(std::memory_order_acquire); }
  // Throws the run's stop text once it was cancelled; a checkpoint between blocks of work.
  void check_cancelled() const {
    if (cancelled()) fail_cancelled();
  }

 private:
  [[noreturn]] void fail(std::string message);
  [[noreturn]] void fail_cancelled() const;

  RunLimits limits_;
  mutable std::mutex mu_;
  std::string failure_;  // the first limit's message
  std::atomic<uint64_t> work_{0};
  std::atomic<uint64_t> output_{0};
  CancelFlag stop_;
  std::shared_ptr<Executor> executor_;
};

using RunContextPtr = std::shared_ptr<RunContext>;

// The current thread's run, or null outside a run.
RunContext* current_run();
RunContextPtr current_run_shared();

// Makes `ctx` the current run of this thread for the scope's lifetime (null: none), restoring the
// previous one after.
class RunScope {
 public:
  explicit RunScope(RunContextPtr ctx);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  RunContextPtr previous_;
};

// Charges the current run, if any.
inline void charge_work(uint64_t n) {
  if (RunContext* ctx = current_run()) ctx->charge_work(n);
}

// A checkpoint of the current run, if any: throws RunLimitExceeded once the run was cancelled.
inline void check_cancelled() {
  if (const RunContext* ctx = current_run()) ctx->check_cancelled();
}

// Collects small charges on one thread and passes them on in batches, so a loop over cells does not
// touch the shared counter per cell. What is left is charged when the meter goes out of scope (not
// while unwinding: the run is failing then anyway).
class WorkMeter {
 public:
  WorkMeter() : ctx_(current_run()) {}
  ~WorkMeter();
  WorkMeter(WorkMeter&& other) noexcept : ctx_(other.ctx_), pending_(other.pending_) { other.pending_ = 0; }
  WorkMeter(const WorkMeter&) = delete;
  WorkMeter& operator=(const WorkMeter&) = delete;
  // What this meter still held is dropped uncharged: less than one batch.
  WorkMeter& operator=(WorkMeter&& other) noexcept {
    ctx_ = other.ctx_;
    pending_ = std::exchange(other.pending_, 0);
    return *this;
  }

  void add(uint64_t n) {
    if (ctx_ == nullptr) return;
    pending_ += n;
    if (pending_ >= kBatch) flush();
  }
  // Charges what is pending now.
  void flush();

 private:
  static constexpr uint64_t kBatch = 1 << 20;
  RunContext* ctx_;
  uint64_t pending_ = 0;
};

}  // namespace gw
