#include "worker/shutdown.h"

#include "logging/diag_log.h"

namespace gw::worker {

void ShutdownFlag::request_shutdown() const {
  state_->exchange(true);
  diag::info("gridwell_core::shutdown", "🔄 Shutdown requested");
}

}  // namespace gw::worker
