// GET /openapi.json: the API description assembled per request from the hand-written base document
// (openapi.json of the asset tree) and the live route table: public routes the base leaves out get
// a minimal generated operation, non-public paths are removed, unused schemas and tags dropped, and
// the server list names the host the client used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "http/router.h"
#include "http/types.h"
#include "web/file_tree.h"

namespace gw::web {

bool is_public_open_api_path(std::string_view path);
std::string echo_path_to_open_api(std::string_view route_path);
std::string auto_operation_id(std::string_view method, std::string_view path);
std::vector<std::string> schema_refs(const nlohmann::json& value);
void prune_unreferenced_schemas(nlohmann::json& doc);
void brandize_spec(nlohmann::json& doc);
// True when `host` may stand in a URL as a host[:port] (no scheme, path, blanks or controls).
bool is_plain_host(std::string_view host);

Result<nlohmann::json> build_open_api_spec(const FileTree& root, const std::vector<http::Router::RouteInfo>& routes,
                                        const std::string& host);
// The document as served: compact, keys sorted, "<", ">" and "&" escaped, closing line break.
std::string open_api_text(const nlohmann::json& doc);

http::Handler open_api_handler(const http::Router& router, std::shared_ptr<const FileTree> root);

}  // namespace gw::web
