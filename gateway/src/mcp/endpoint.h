// POST /mcp: the analysis and conversion functions offered to AI agents as MCP tools over
// JSON-RPC 2.0, one request object per HTTP request (no batches, no stream, no state between
// requests). Methods initialize, ping, tools/list and tools/call; a request without an id is a
// notification answered 202 with nothing run. Bodies are bounded in size and nesting depth before
// they are parsed; every malformed request gets a JSON-RPC error. A tool's failure is a normal
// result marked isError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/agent_frame.h"
#include "auth/users.h"
#include "base/result.h"
#include "convert/slots.h"
#include "http/types.h"
#include "mcp/file_store.h"

namespace gw::mcp {

using Json = nlohmann::ordered_json;

struct McpDeps {
  std::shared_ptr<auth::UserStore> users;  // null when accounts are not available
  std::string mode;                        // the gateway's mode, reported by the stats tool
  std::shared_ptr<FileStore> store;        // the upload store (never null)
  // The conversion slots the tools that run the core take, shared with the convert endpoints
  // (none taken when null).
  std::shared_ptr<convert::ConversionSlots> slots;
  analysis::AgentSettings settings;  // mcp.enabled, the callers' authentication, the tools' bounds
};

struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  std::function<Result<Json>(const McpDeps&, http::Request&, const Json& args)> handle;
};

// One JSON-RPC request object: the first JSON value of a body, anything behind it ignored.
struct RpcRequest {
  Json id;  // null: a notification
  std::string method;
  std::optional<Json> params;  // nullopt when the member is absent
};
// Bodies nested deeper than the options' bound are refused before they are parsed; the error is
// the parser's text (answered with -32700).
Result<RpcRequest> decode_rpc_request(const std::string& body);

const std::vector<ToolDef>& mcp_tools();
std::string mcp_instructions(const config::Settings::Agent& a);
// " AND user_id = ?" with the caller's id for a caller authenticated by a user token.
std::pair<std::string, std::vector<int64_t>> mcp_owner_clause(const http::Request& req, bool auth_enabled);

// Largest request body read, in bytes.
int64_t mcp_max_body_bytes(const config::Settings::Agent& a);

http::Response handle_mcp(const McpDeps& deps, http::Request& req);

}  // namespace gw::mcp
