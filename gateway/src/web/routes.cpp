/*
 * Binds the web front's addresses to handlers at start-up. Two file trees are chosen once, the
 * asset root and the documentation site, and the handlers keep shared ownership of them. The
 * documentation tree and the page templates must both load before a route is registered; if either
 * fails, the error is logged and the program exits.
 */
#include "web/routes.h"

#include <cstdlib>

#include "util/log.h"
#include "web/openapi.h"
#include "web/site_page.h"
#include "web/static_files.h"

namespace gw::web {

void setup_static_routes(http::Router& r, const WebDeps& deps) {
  const std::string& static_dir = deps.settings.static_dir;
  std::shared_ptr<const FileTree> root = static_root_fs(static_dir);
  auto docs = static_sub_fs(static_dir, "docs-site");
  if (!docs.ok()) {
    log::line(docs.error().message());
    std::exit(1);
  }
  if (auto t = gateway_page_set(); !t.ok()) {
    log::line(t.error().message());
    std::exit(1);
  }
  std::string disk = disk_static_dir(static_dir);
  if (!disk.empty()) log::printf("[server] static: using disk dir {} (override)", disk);
  else log::line("[server] static: using embedded assets from binary");

  r.get("/static/*", static_dir_handler("/static", root));
  r.get("/legal/license", [root](http::Request& req) { return serve_fs_file_with_tokens(req, *root, "legal/license.html"); });
  r.get("/", [root](http::Request& req) { return serve_fs_file_with_tokens(req, *root, "index.html"); });
  r.get("/docs", [root](http::Request& req) { return serve_fs_file_with_tokens(req, *root, "docs/index.html"); });
  r.get("/openapi.json", open_api_handler(r, root));
  r.get("/test-page", [deps](http::Request& req) { return handle_test_page(deps, req); });
  // The wildcard route below serves the pages; this redirect adds the final slash, so that
  // relative links on the index page resolve inside /docs-site/ and not against the root.
  r.get("/docs-site", [](http::Request&) {
    http::Response res;
    res.status = 307;
    res.headers.set("Location", "/docs-site/");
    return res;
  });
  r.get("/docs-site/*", static_dir_handler("/docs-site", *docs));
}

}  // namespace gw::web
