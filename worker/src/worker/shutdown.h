// The one stop signal of the worker service: a boolean shared by every holder of a handle. Set once
// (from the signal handling), never cleared; read by the worker tasks, the poller and the health
// endpoint. Conversions never see it: a started conversion runs to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace gw::worker {

class ShutdownFlag {
 public:
  ShutdownFlag() : state_(std::make_shared<std::atomic<bool>>(false)) {}
  // Sets the flag and logs "🔄 Shutdown requested" (every call).
  void request_shutdown() const;
  bool is_shutdown_requested() const { return state_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

// Sleeps `d`, returning early (within 100 ms) when the flag is set.
void sleep_unless_stopped(std::chrono::milliseconds d, const ShutdownFlag& flag);

}  // namespace gw::worker
