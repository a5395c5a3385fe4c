/*
 * Builds the API description that is served to clients. build_open_api_spec parses the base
 * document, adds operations for routes it lacks, and then removes what should not appear. The
 * order counts: paths are settled first, because the schemas and tags worth keeping are worked out
 * from the paths that remain. The handler repeats this for each request and passes the result
 * through open_api_text, which makes it fit to be embedded in markup.
 */
#include "web/openapi.h"

#include <algorithm>
#include <set>

#include "web/templates.h"

namespace gw::web {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Walks the value depth-first and gathers schema names in the order met, repeats included.
// References to other component kinds are passed over, and a "$ref" entry itself is not descended
// into.
void collect_refs(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "$ref") {
        if (it->is_string()) {
          const std::string& r = it->get_ref<const std::string&>();
          static const std::string kPrefix = "#/components/schemas/";
          if (starts_with(r, kPrefix)) out.push_back(r.substr(kPrefix.size()));
        }
        continue;
      }
      collect_refs(*it, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collect_refs(e, out);
  }
}

}  // namespace

bool is_public_open_api_path(std::string_view p) {
  // These two have no closing slash, so they also cover names that merely begin this way, such as
  // "/administration". The prefixes on the next line end in a slash and match just what lies below
  // them.
  if (starts_with(p, "/internal") || starts_with(p, "/admin")) return false;
  if (starts_with(p, "/log/") || starts_with(p, "/api/v1/status/") || starts_with(p, "/api/v1/download/")) return false;
  return p != "/metrics";
}

// Rewrites segment by segment: "/jobs/:id/log" becomes "/jobs/{id}/log". Empty segments are kept,
// so leading, doubled and trailing slashes survive.
std::string echo_path_to_open_api(std::string_view route_path) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t slash = route_path.find('/', i);
    std::string_view seg = route_path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!seg.empty() && seg.front() == ':') {
      out += '{';
      out += seg.substr(1);
      out += '}';
    } else {
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    i = slash + 1;
  }
  return out;
}

// GET with "/jobs/{id}/raw-log" gives "get_jobs_id_raw_log": slashes and dashes become
// underscores, braces vanish, and outer underscores are trimmed. For "/" nothing is left of the
// path and the result is "get".
std::string auto_operation_id(std::string_view method, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string p;
  for (char c : path) {
    if (c == '/' || c == '-') p += '_';
    else if (c != '{' && c != '}') p += c;
  }
  std::string id = lower(std::string(method) + "_" + p);
  size_t b = id.find_first_not_of('_');
  if (b == std::string::npos) return lower(std::string(method));
  size_t e = id.find_last_not_of('_');
  id = id.substr(b, e - b + 1);
  return id.empty() ? lower(std::string(method)) : id;
}

std::vector<std::string> schema_refs(const nlohmann::json& value) {
  std::vector<std::string> out;
  collect_refs(value, out);
  return out;
}

// Marks the schemas reachable from the paths, directly or through other schemas, and then erases
// the rest. If A is used by a path and A refers to B, both stay. A document without a schemas
// object is left as it is.
void prune_unreferenced_schemas(nlohmann::json& doc) {
  if (!doc.is_object()) return;
  auto comp = doc.find("components");
  if (comp == doc.end() || !comp->is_object()) return;
  auto schemas = comp->find("schemas");
  if (schemas == comp->end() || !schemas->is_object() || schemas->empty()) return;
  std::set<std::string> keep;
  std::vector<std::string> work;
  if (auto paths = doc.find("paths"); paths != doc.end() && paths->is_object()) work = schema_refs(*paths);
  while (!work.empty()) {
    std::string name = work.back();
    work.pop_back();
    // Schemas may refer to themselves or to each other in a circle; a name already kept is not
    // expanded again, so the loop ends.
    if (!keep.insert(name).second) continue;
    auto s = schemas->find(name);
    if (s != schemas->end() && s->is_object()) {
      for (auto& r : schema_refs(*s)) {
        if (!keep.count(r)) work.push_back(r);
      }
    }
  }
  for (auto it = schemas->begin(); it != schemas->end();) {
    if (keep.count(it.key())) ++it;
    else it = schemas->erase(it);
  }
}

void brandize_spec(nlohmann::json& doc) {
  if (!doc.is_object()) return;
  auto info = doc.find("info");
  if (info == doc.end() || !info->is_object()) return;
  for (const char* key : {"title", "description"}) {
    auto v = info->find(key);
    if (v == info->end() || !v->is_string()) continue;
    std::string s = v->get<std::string>();
    size_t pos = 0;
    while ((pos = s.find("__BRAND__", pos)) != std::string::npos) {
      s.replace(pos, 9, kBrand);
      // Goes on behind the inserted text, so a brand that contained the placeholder could not
      // cause an endless loop.
      pos += std::char_traits<char>::length(kBrand);
    }
    *v = s;
  }
}

// Checks the characters one by one, not the shape of the host. Brackets and colons are allowed for
// a port or an IPv6 address such as "[::1]:8080".
bool is_plain_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<nlohmann::json> build_open_api_spec(const FileTree& root, const std::vector<http::Router::RouteInfo>& routes,
                                        const std::string& host) {
  GW_ASSIGN_OR_RETURN(std::string text, root.read("openapi.json"));
  // With exceptions turned off, a syntax error yields a discarded value, which is tested next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return make_error("openapi.json: invalid JSON");
  if (!doc.is_object()) return make_error("openapi.json: the document is not an object");
  brandize_spec(doc);
  if (!doc.contains("paths") || !doc["paths"].is_object()) doc["paths"] = nlohmann::json::object();
  nlohmann::json& paths = doc["paths"];
  for (const auto& r : routes) {
    const std::string& p = r.pattern;
    // Leaves out routes that are no API operations: the root page, the catch-all, the readiness
    // probe, and HEAD and OPTIONS. The next line does the same for static content.
    if (p.empty() || p == "/*" || r.method == "HEAD" || r.method == "OPTIONS" || p == "/" || p == "/ready") continue;
    if (starts_with(p, "/static/") || starts_with(p, "/docs-site/") || starts_with(p, "/legal/")) continue;
    std::string op_path = echo_path_to_open_api(p);
    if (!is_public_open_api_path(op_path)) continue;
    // Indexing creates a null entry for an unknown path, which the next line turns into an object.
    nlohmann::json& item = paths[op_path];
    if (!item.is_object()) item = nlohmann::json::object();
    std::string m = lower(r.method);
    // An operation already in the base document wins over the generated one.
    if (!item.contains(m)) {
      item[m] = {{"summary", "Auto-generated endpoint"},
                 {"operationId", auto_operation_id(r.method, op_path)},
                 {"responses", {{"200", {{"description", "OK"}}}}}};
    }
  }
  // The base document can itself list paths that are not public, so the filter runs again over the
  // whole set. Path items without content go too.
  for (auto it = paths.begin(); it != paths.end();) {
    if (!is_public_open_api_path(it.key()) || (it->is_object() && it->empty())) it = paths.erase(it);
    else ++it;
  }
  // Must follow the path removal, or schemas used by removed paths alone would be kept.
  prune_unreferenced_schemas(doc);
  // Collects the tag names the remaining operations use; the top-level list is then cut down to
  // these, in its original order.
  std::set<std::string> used;
  for (const auto& [path, item] : paths.items()) {
    if (!item.is_object()) continue;
    for (const char* m : {"get", "post", "put", "delete", "patch"}) {
      auto op = item.find(m);
      if (op == item.end() || !op->is_object()) continue;
      auto tags = op->find("tags");
      if (tags == op->end() || !tags->is_array()) continue;
      for (const auto& t : *tags) {
        if (t.is_string()) used.insert(t.get<std::string>());
      }
    }
  }
  if (auto tags = doc.find("tags"); tags != doc.end() && tags->is_array()) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& t : *tags) {
      if (!t.is_object()) continue;
      auto n = t.find("name");
      if (n != t.end() && n->is_string() && used.count(n->get<std::string>())) kept.push_back(t);
    }
    *tags = kept;
  }
  // The host comes from the client: only a plain host[:port] is echoed into the document, so no
  // scheme, path or markup can be planted in the viewer's "servers" list.
  if (!host.empty() && is_plain_host(host)) {
    doc["servers"] = nlohmann::json::array({{{"description", "Current host"}, {"url", "http://" + host}}});
  }
  return doc;
}

std::string open_api_text(const nlohmann::json& doc) {
  // The replace handler turns invalid UTF-8 into the replacement character; the default would
  // throw.
  std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 64);
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  out += '\n';
  return out;
}

// The router is captured by reference and must outlive the handler, while the tree is kept alive
// by the shared pointer. Because the routes are read on each request, those registered after this
// call appear as well.
http::Handler open_api_handler(const http::Router& router, std::shared_ptr<const FileTree> root) {
  return [&router, root = std::move(root)](http::Request& req) {
    auto doc = build_open_api_spec(*root, router.routes(), req.header("Host"));
    if (!doc.ok()) return http::Response::json(500, nlohmann::json{{"error", doc.error().message()}});
    return http::Response::text(200, open_api_text(*doc), "application/json");
  };
}

}  // namespace gw::web
