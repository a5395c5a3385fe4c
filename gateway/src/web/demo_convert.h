// POST /api/v1/demo/convert: a visitor's small file converted in demo mode. The core reads at most
// a hundred rows per sheet and renders them in memory in six formats; the answer holds those
// renderings, an order-keeping preview, the run's logs and warnings, timing figures and a Russian
// type label per preview column. The request's work directory is removed when it ends.
#pragma once

#include <optional>

#include "http/types.h"
#include "web/report_readers.h"
#include "web/web_deps.h"

namespace gw::web {

// 413 (framework form) when the declared length is over limit_mb MB; nullopt otherwise.
std::optional<http::Response> check_agent_file_size(http::Request& req, int64_t limit_mb);
// The demo answer's text from a decoded report (keys in ascending order, preview rows as written).
std::string demo_answer_text(const std::string& request_id, const Json& report, const std::string& narrow_to);

http::Response handle_demo_convert(const WebDeps& deps, http::Request& req);

}  // namespace gw::web
