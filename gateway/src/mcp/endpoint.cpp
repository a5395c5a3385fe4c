/*
 * Answers Model Context Protocol calls, which are JSON-RPC 2.0 requests sent over HTTP. handle_mcp
 * wraps serve, which checks the enabled switch, the caller's authorisation and the body size, in
 * that order, before decode_rpc_request parses the body and the method name selects the reply.
 * Size, storage and parse failures carry a null id and an HTTP error status; once a request with
 * an id is decoded, its JSON-RPC errors travel inside a 200 response. No session is kept here, so
 * tools/call does not depend on an earlier initialize.
 */
#include "mcp/endpoint.h"

#include <sstream>

#include "analysis/agent_frame.h"
#include "base/text/json_text.h"
#include "config/settings.h"
#include "jobopts/client_json.h"
#include "util/log.h"
#include "base/build_info.h"

namespace gw::mcp {

namespace {

constexpr const char* kDefaultProtocol = "2025-03-26";

// With the replace handler, invalid UTF-8 in a string, for instance in a tool's output, becomes a
// replacement character instead of making dump throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Callers that have no decoded request yet pass nullptr as id, which turns into a JSON null.
Json rpc_error(const Json& id, int code, const std::string& message) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = Json{{"code", code}, {"message", message}};
  return r;
}

Json rpc_result(const Json& id, Json result) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

http::Response answer(unsigned status, const Json& body) {
  return http::Response::text(status, dump(body) + "\n", "application/json; charset=UTF-8");
}

// Echoes the protocol version the client asked for; a missing, empty or non-string version falls
// back to kDefaultProtocol.
Json initialize_result(const McpDeps& deps, const RpcRequest& rq) {
  std::string version;
  if (rq.params && rq.params->is_object()) {
    auto it = rq.params->find("protocolVersion");
    if (it != rq.params->end() && it->is_string()) version = it->get<std::string>();
  }
  Json r = Json::object();
  r["protocolVersion"] = version.empty() ? kDefaultProtocol : version;
  r["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  r["serverInfo"] = Json{{"name", "sheetmill-platform"}, {"version", build_info::kVersion}};
  r["instructions"] = mcp_instructions(deps.settings.agent);
  return r;
}

Json tools_list() {
  Json tools = Json::array();
  for (const auto& t : mcp_tools()) {
    Json e = Json::object();
    e["name"] = t.name;
    e["description"] = t.description;
    e["inputSchema"] = Json::parse(t.input_schema.dump());
    tools.push_back(std::move(e));
  }
  return Json{{"tools", std::move(tools)}};
}

// Failures take two forms. Malformed params or an unknown tool name give a JSON-RPC error, while a
// tool that ran and failed gives a normal result with isError set and the reason as its text.
Json tools_call(const McpDeps& deps, http::Request& req, const RpcRequest& rq) {
  if (!rq.params) return rpc_error(rq.id, -32602, "invalid params: unexpected end of JSON input");
  std::string name;
  Json args = Json::object();
  const Json& p = *rq.params;
  // Params that are present but null skip the checks and go on with an empty tool name and no
  // arguments.
  if (!p.is_null()) {
    if (!p.is_object()) {
      return rpc_error(rq.id, -32602,
                       "invalid params: json: cannot unmarshal " + std::string(p.type_name()) + " into params object");
    }
    if (auto it = p.find("name"); it != p.end() && !it->is_null()) {
      if (!it->is_string()) return rpc_error(rq.id, -32602, "invalid params: json: name must be a string");
      name = it->get<std::string>();
    }
    // Absent or null arguments leave args as the empty object, so a handler is always given an
    // object.
    if (auto it = p.find("arguments"); it != p.end() && !it->is_null()) {
      if (!it->is_object()) return rpc_error(rq.id, -32602, "invalid params: json: arguments must be an object");
      args = *it;
    }
  }
  const ToolDef* tool = nullptr;
  for (const auto& t : mcp_tools()) {
    if (t.name == name) {
      tool = &t;
      break;
    }
  }
  if (!tool) return rpc_error(rq.id, -32602, "unknown tool: " + name);
  std::string text;
  bool is_error = false;
  // Caught here rather than in handle_mcp so that the client still gets a reply with its own id.
  // The exception text goes to the log only, whereas an error returned by the tool is sent to the
  // client.
  try {
    auto r = tool->handle(deps, req, args);
    if (r.ok()) {
      text = dump(*r);
    } else {
      text = r.error().message();
      is_error = true;
    }
  } catch (const std::exception& e) {
    log::printf("[mcp] tool {} failed: {}", name, e.what());
    text = "internal error";
    is_error = true;
  }
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  Json result = Json::object();
  result["content"] = Json::array({item});
  result["isError"] = is_error;
  return rpc_result(rq.id, std::move(result));
}

http::Response serve(const McpDeps& deps, http::Request& req) {
  if (!deps.settings.mcp_enabled) return http::Response::message(404, "MCP endpoint is disabled");
  if (auto refusal = analysis::require_agent_auth(deps.users, deps.settings, req)) return *refusal;
  const int64_t limit = mcp_max_body_bytes(deps.settings.agent);
  // A declared length over the limit is refused before any of the body is read. A request without
  // a declared length is held to the same limit by read_body.
  if (req.content_length && *req.content_length > static_cast<uint64_t>(limit)) {
    return answer(413, rpc_error(nullptr, -32600, "request too large: more than " + std::to_string(limit) + " bytes"));
  }
  auto body = req.read_body(static_cast<size_t>(limit));
  // Has to come before the general failure branch, which would tell the client that the request
  // was too large.
  if (!body.ok() && body.error().is(ErrorCode::Io)) {
    // Our disk could not hold the request (a chunk of an upload, say): a server fault to retry
    // later, not a request to make smaller.
    log::printf("[mcp] request not stored: {}", body.error().message());
    return answer(500, rpc_error(nullptr, -32603, "save error: " + body.error().message()));
  }
  if (!body.ok()) {
    return answer(413, rpc_error(nullptr, -32600, "request too large: more than " + std::to_string(limit) + " bytes"));
  }
  auto rq = decode_rpc_request(*body);
  if (!rq.ok()) return answer(400, rpc_error(nullptr, -32700, "parse error: " + rq.error().message()));
  // A missing id and an explicit null are treated alike, as a notification: it gets an empty 202
  // and its method is not run.
  if (rq->id.is_null()) {
    http::Response r;
    r.status = 202;
    return r;
  }
  if (rq->method == "initialize") return answer(200, rpc_result(rq->id, initialize_result(deps, *rq)));
  if (rq->method == "ping") return answer(200, rpc_result(rq->id, Json::object()));
  if (rq->method == "tools/list") return answer(200, rpc_result(rq->id, tools_list()));
  if (rq->method == "tools/call") return answer(200, tools_call(deps, req, *rq));
  return answer(200, rpc_error(rq->id, -32601, "method not found: " + rq->method));
}

}  // namespace

// One request object: the first JSON value of the body, anything behind it ignored.
Result<RpcRequest> decode_rpc_request(const std::string& body) {
  // Nesting is checked on the raw text, before the parser builds any value from it.
  if (auto deep = jobopts::json_nesting_error(body)) return make_error(*deep);
  Json j;
  try {
    // Reading from a stream stops after the first value; Json::parse on the string would refuse
    // text that follows it.
    std::istringstream in(body);
    in >> j;
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
  if (!j.is_object()) return make_error("json: cannot unmarshal " + std::string(j.type_name()) + " into request object");
  RpcRequest r;
  // Only the type is checked: an absent or null member passes, and so does any version string.
  if (auto it = j.find("jsonrpc"); it != j.end() && !it->is_string() && !it->is_null()) {
    return make_error("json: jsonrpc must be a string");
  }
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return make_error("json: method must be a string");
    r.method = it->get<std::string>();
  }
  // The id may be of any JSON type and is returned unchanged in the reply.
  if (auto it = j.find("id"); it != j.end()) r.id = *it;
  if (auto it = j.find("params"); it != j.end()) r.params = *it;
  return r;
}

int64_t mcp_max_body_bytes(const config::Settings::Agent& a) {
  // The larger of the two file limits decides. With 30 and 10 the result is 30 * kMB / 3 * 4 +
  // kMB, which is 41 * kMB.
  int64_t mb = std::max(a.analyze_max_file_mb, a.sample_max_file_mb);
  // A whole file inline as Base64 (4/3 of its size) plus the rest of the request.
  return mb * analysis::kMB / 3 * 4 + analysis::kMB;
}

// Last resort for exceptions outside a tool's handler, which tools_call deals with itself. The
// client gets a plain 500 without the exception's text.
http::Response handle_mcp(const McpDeps& deps, http::Request& req) {
  try {
    return serve(deps, req);
  } catch (const std::exception& e) {
    log::printf("Panic in HandleMCP: {}", e.what());
  }
  return http::Response::message(500, "Internal Server Error");
}

}  // namespace gw::mcp
