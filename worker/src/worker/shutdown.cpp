/*
 * Raises the shared stop flag and provides a sleep that polls it.
 */
#include "worker/shutdown.h"

#include <algorithm>
#include <thread>

#include "logging/diag_log.h"

namespace gw::worker {

void ShutdownFlag::request_shutdown() const {
  state_->exchange(true);
  diag::info("gridwell_core::shutdown", "🔄 Shutdown requested");
}

void sleep_unless_stopped(std::chrono::milliseconds d, const ShutdownFlag& flag) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + d;
  // A 250 ms wait sleeps about 100, 100 and 50 ms, checking the flag before each slice.
  while (Clock::now() < until && !flag.is_shutdown_requested())
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
}

}  // namespace gw::worker
