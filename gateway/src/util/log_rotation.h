// Rotation of the gateway's log file: the full file moves aside to a name carrying the local time
// of the rotation ("server-2025-01-31T14-05-09.123.log"), and the oldest such backups beyond the
// configured number are removed (0 keeps them all). Called with the logger's lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace gw::log {

// The backup name of `path` for a rotation at `when`.
std::string rotated_log_name(const std::string& path, std::chrono::system_clock::time_point when);
// Existing backups of `path`, oldest first.
std::vector<std::string> log_backups(const std::string& path);
// Moves `path` to its backup name and prunes backups beyond `max_backups` (0: keep all).
Status rotate_log_file(const std::string& path, int64_t max_backups, std::chrono::system_clock::time_point when);

}  // namespace gw::log
