// Removal of request work directories: at once after a failure, or after app.cleanup_delay_ms
// once the archive was sent. Delayed removals run on one background thread in deadline order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace gw::api {

// Schedules the removal of `dir` after `delay` (at once for zero or less) on the background thread.
void scheduleWorkDirRemoval(const std::string& request_id, const std::string& dir, std::chrono::milliseconds delay);
// Removes now, on the caller's thread, with the failure log lines.
void removeWorkDirAfterError(const std::string& request_id, const std::string& dir);
// Waits until every scheduled removal whose time has come is done (tests).
void drainScheduledRemovals();

}  // namespace gw::api
