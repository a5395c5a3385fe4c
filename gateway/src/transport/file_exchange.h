// The file exchange with a remote converter: the gateway drops the input and a small job file into
// an inbox directory and polls an outbox directory until the worker's result archive appears.
// Every path is built from the job id inside the two directories and checked to stay there: an id
// or extension that would leave them, and a symbolic link met where a file is written or read,
// are refused. Several requests share the directories, kept apart by their job ids.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/settings.h"

namespace gw::transport {

struct FileDispatcher {
  std::string in_dir;
  std::string out_dir;
  std::chrono::milliseconds poll_interval{500};  // must be positive
  std::chrono::milliseconds timeout{300000};

  // One job: copies the input into the inbox, writes "<id>.json" (mode 0600) and waits for
  // "<id>.zip" in the outbox, copied to result.zip two levels above `output_dir`. Gives up at
  // `timeout`, at `deadline` when that is nearer, or when `cancel` turns true.
  Status dispatch(const std::string& job_id, const std::string& input_path, const std::string& output_dir,
                  const std::string& config_json, int64_t size_mb,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                  const std::atomic<bool>* cancel = nullptr) const;
};

// Built when exchange.mode is "file"; nullopt otherwise.
std::optional<FileDispatcher> file_dispatcher_from_config(const config::Settings::Exchange& c);

// Copies `src` to `dst` (created or truncated, mode 0666 before the umask); a symbolic link at
// either end is refused.
Status copy_file(const std::string& src, const std::string& dst);

// The input path's extension with its dot ("" when none or when a separator follows the dot).
std::string exchange_extension(const std::string& path);

}  // namespace gw::transport
