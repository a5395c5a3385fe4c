// GET /openapi.json: the API description assembled per request from the hand-written base document
// (openapi.json of the asset tree) and the live route table: public routes the base leaves out get
// a minimal generated operation, non-public paths are removed, unused schemas and tags dropped, and
// the server list names the host the client used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "http/types.h"
#include "base/result.h"
#include "web/file_tree.h"

namespace gw::web {

bool isPublicOpenAPIPath(std::string_view path);
std::string echoPathToOpenAPI(std::string_view route_path);
std::string autoOperationID(std::string_view method, std::string_view path);
std::vector<std::string> schemaRefs(const nlohmann::json& value);
void pruneUnreferencedSchemas(nlohmann::json& doc);
void brandizeSpec(nlohmann::json& doc);
// True when `host` may stand in a URL as a host[:port] (no scheme, path, blanks or controls).
bool isPlainHost(std::string_view host);

Result<nlohmann::json> buildOpenAPISpec(const FileTree& root, const std::vector<http::Router::RouteInfo>& routes,
                                        const std::string& host);
// The document as served: compact, keys sorted, "<", ">" and "&" escaped, closing line break.
std::string openAPIText(const nlohmann::json& doc);

http::Handler openAPIHandler(const http::Router& router, std::shared_ptr<const FileTree> root);

}  // namespace gw::web
