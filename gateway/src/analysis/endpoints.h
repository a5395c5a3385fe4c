// The HTTP endpoints of the analysis agent: POST /api/v1/analyze (a sample analysed, a job
// configuration proposed), POST /api/v1/sample (the caller's configuration run on a sample),
// POST /api/v1/demo/analyze (the public analysis, which also unpacks a zipped or gzipped sample)
// and GET /api/v1/config/default (the configuration reference). The upload is the raw body, named
// by X-File-Name. Analyses and samples each hold a slot of their semaphore while they work.
#pragma once

#include <memory>

#include "analysis/agent_frame.h"
#include "auth/users.h"
#include "util/semaphore.h"
#include "http/types.h"

namespace gw::analysis {

struct AgentDeps {
  std::shared_ptr<auth::UserStore> users;  // null when accounts are not available
  std::shared_ptr<util::CountingSemaphore> analyze_slots;
  std::shared_ptr<util::CountingSemaphore> sample_slots;
  AgentSettings settings;
};

http::Response handle_analyze(const AgentDeps& deps, http::Request& req);
http::Response handle_sample(const AgentDeps& deps, http::Request& req);
http::Response handle_demo_analyze(const AgentDeps& deps, http::Request& req);
http::Response handle_config_default(const AgentDeps& deps, http::Request& req);

// URL-query decoding of the hints header ("+" a blank, "%XY" one byte); nullopt on a bad escape.
std::optional<std::string> query_unescape(std::string_view s);

}  // namespace gw::analysis
