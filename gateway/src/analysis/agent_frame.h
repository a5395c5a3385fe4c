// The frame shared by the analysis endpoints and the MCP endpoint: caller authentication (internal
// key or user token), the bounded read of a raw upload, the request id, the status of an analysis
// error, the request-log row of a successful analysis or sample, and the per-call work directory
// with the saved upload, removed when its owner goes away. Everything runs on the request's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/users.h"
#include "base/result.h"
#include "config/settings.h"
#include "http/types.h"
#include "intake/limits.h"
#include "intake/work_dir.h"
#include "jobopts/job_validate.h"

namespace gw::analysis {

inline constexpr int64_t kMB = 1048576;

// What the agent's endpoints and the MCP endpoint read of the gateway's settings, taken once when
// the routes are built.
struct AgentSettings {
  auth::CallerSettings callers;        // who must authenticate, the internal caller's key
  bool analyze_enabled = true;         // app.analyze_enabled
  bool mcp_enabled = false;            // mcp.enabled
  int64_t queue_wait_seconds = 3;      // app.queue_wait_seconds as convert::queue_wait_seconds gives it
  config::Settings::Agent agent;       // sizes and rows of the analyses, the MCP's files
  jobopts::ValidationSettings validation;  // the checks of a caller's job configuration
  intake::IntakeSettings intake;           // where uploads are kept, what an archive may unpack to

  static AgentSettings from(const config::Settings& s);
};

// nullopt when the caller is accepted (context values set), else the framework refusal.
std::optional<http::Response> require_agent_auth(const std::shared_ptr<auth::UserStore>& users,
                                                 const AgentSettings& settings, http::Request& req);
// 413 (framework form) when the declared length is over limit_mb MB.
std::optional<http::Response> check_agent_file_size(http::Request& req, int64_t limit_mb);
// The whole body within limit_mb MB, or the framework refusal (413, or 400 for an empty body).
Result<std::string> read_agent_body(http::Request& req, int64_t limit_mb, http::Response* refusal);
std::string request_id_of(const http::Request& req);
// 502 for worker failures and time-outs, else 422.
unsigned http_status_from_agent_err(const std::string& error_text);
void log_agent_request(const http::Request& req, const std::string& kind, const std::string& file_name,
                       int64_t size_bytes, const std::string& request_id);

// One call's work directory (removed when `dir` goes away) with the saved upload `input.<ext>`;
// the core writes into dir.data().
struct AgentFiles {
  intake::WorkDir dir;
  std::string input;
};
// Errors: "FS error: …", "save error: …" or the content check's text (the directory is gone then).
// The upload unpacks to at most settings.max_uncompressed_mb.
Result<AgentFiles> prepare_agent_work_dir(const intake::IntakeSettings& settings, const std::string& request_id,
                                          const std::string& bytes, const std::string& ext);

}  // namespace gw::analysis
